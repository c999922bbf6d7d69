#pragma once

#include "engine/KOTwoChannelInstrument.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class KOComplexBuffer;
class KOFFTBox;
class KOFloatBuffer;

// Measures the delay between a source and a response channel once: it waits until both carry
// signal, records one frame of each from that buffer on, and on request turns the frame pair into
// an impulse response (the inverse of H = Gab / Gaa) whose largest magnitude sits at the delay.
//
// Process only copies samples (audio thread, no lock, no allocation); everything spectral runs in
// ComputeDelay on the thread that asks, once the frame pair is complete. A finder measures once:
// a new measurement needs a new finder.
class KODelayFinder : public KOTwoChannelInstrument {
public:
    enum State : std::uint32_t {
        Waiting = 0,   // buffers are dropped until both channels carry signal
        Recording = 1, // buffers go into the frame pair
        Complete = 2,  // the frame pair is whole; buffers are dropped
        Computing = 3,
        Done = 4, // the impulse response exists
    };

    static constexpr std::uint32_t kDefaultFFTSize = 65536;
    // Both channels' largest sample in one buffer must exceed this to start the recording.
    static constexpr float kTriggerLevel = 0.05f;
    // A found delay is believed only when the impulse response's peak stands this far above the
    // rest of the response (its peak magnitude over the RMS of everything but the samples within
    // kPeakNeighbourhood of the peak). Measured on one frame of noise through a delay with
    // independent noise as loud as the signal added, the ratio is about 70 (15 at the lowest in
    // 200 tries); with the noise 10 dB down about 190 (40 at the lowest). Two unrelated noises
    // give about 4.3 and never above 5.4: the largest of N random samples seldom reaches five
    // times their RMS.
    static constexpr float kMinimumPeakToRMS = 10.0f;
    // Samples either side of the peak that belong to it: a delay of a fraction of a sample or a
    // band-limited path spreads the peak over its neighbours.
    static constexpr std::uint32_t kPeakNeighbourhood = 32;
    // A response that repeats (a periodic source: a sine, a sum of harmonics) has several peaks
    // of near-equal height; any of them could be the delay. The largest local peak outside the
    // main peak's neighbourhood must stay at or below this share of the main one. Pink noise
    // through a loop with a reflection 3 dB down stands at 0.7, with as much unrelated noise
    // added too; a sine, a sum of harmonics or a pulse train at 0.99 and above.
    static constexpr float kMaximumSecondPeakRatio = 0.85f;
    // A source bin whose power (Hann window, so a sine's leakage does not count) is below this
    // share of the mean bin power holds no energy: the transfer function is not asked there, and
    // the bin does not count as occupied.
    static constexpr float kQuietBinLevel = 1e-3f;
    // The share of the source's bins that must hold energy. Pink and white noise occupy nearly
    // all of them (pink noise low-passed at 3 kHz still a quarter), a sine a few dozen, a sum of
    // harmonics a few per harmonic, a 100 Hz sawtooth 3 %: a narrow-band source cannot tell one
    // period of the delay from the next, even where a little noise gives its response one peak.
    static constexpr float kMinimumSourceOccupancy = 0.1f;

    // fftSize: a power of two of at least 2 (std::invalid_argument otherwise).
    explicit KODelayFinder(std::uint32_t fftSize = kDefaultFFTSize);
    ~KODelayFinder() override;

    void Process(const AudioBufferList* buffers, std::uint32_t frames) override;
    bool IsPauseable() const override { return true; }

    std::uint32_t SourceChannel() const { return ChannelA(); }
    std::uint32_t ResponseChannel() const { return ChannelB(); }
    void SetSourceChannel(std::uint32_t ch) { SetChannelA(ch); }
    void SetResponseChannel(std::uint32_t ch) { SetChannelB(ch); }

    std::uint32_t FFTSize() const { return mSize; }
    State GetState() const { return State(mState.load(std::memory_order_acquire)); }

    // Computes the impulse response and returns the index of its largest magnitude (the first on
    // ties), 0..N-1; a response leading the source peaks near N. Only in state Complete: in any
    // other state it returns 0 and changes nothing. Not on the audio thread (it allocates).
    std::uint32_t ComputeDelay();
    // The impulse response of N samples, computed first when the frame pair is complete; null
    // before that. The finder keeps it; callers copy the samples.
    const KOFloatBuffer* ImpulseResponse();

    // The peak-to-RMS ratio of an impulse response of `count` samples whose largest magnitude is
    // at `peak`: the peak's magnitude over the RMS of the samples outside kPeakNeighbourhood of
    // it, counted round the end (the response is circular). 0 for a silent response or a peak
    // outside it; infinite for a lone impulse.
    static float PeakToRMS(const float* samples, std::uint32_t count, std::uint32_t peak);
    static bool IsUsablePeakToRMS(float ratio) { return ratio >= kMinimumPeakToRMS; }
    // The largest local peak magnitude outside kPeakNeighbourhood of `peak` (counted round the
    // end) over the magnitude at `peak`. 0 for a lone impulse; 1 for a silent response or a peak
    // outside it, which has no single peak.
    static float SecondPeakRatio(const float* samples, std::uint32_t count, std::uint32_t peak);
    static bool IsSinglePeak(float secondPeakRatio) {
        return secondPeakRatio <= kMaximumSecondPeakRatio;
    }
    static bool IsBroadband(float occupancy) { return occupancy >= kMinimumSourceOccupancy; }
    // A peak index as a delay in samples: an index in the upper half of the response stands for
    // a response that leads the source, by count - index samples (a negative delay).
    static std::int64_t SignedDelay(std::uint32_t peak, std::uint32_t count);

    // Once the impulse response exists: its peak-to-RMS ratio, its second-peak ratio, the share
    // of the source's bins that held energy, whether the peak is a delay worth believing, and
    // that delay with its sign. Before: 0, 1, 0, false and 0.
    float PeakToRMS() const { return mPeakToRMS; }
    float SecondPeakRatio() const { return mSecondPeakRatio; }
    float SourceOccupancy() const { return mSourceOccupancy; }
    bool SourceIsBroadband() const { return IsBroadband(mSourceOccupancy); }
    bool FoundUsableDelay() const {
        return SourceIsBroadband() && IsUsablePeakToRMS(mPeakToRMS) &&
               IsSinglePeak(mSecondPeakRatio);
    }
    std::int64_t FoundDelay() const { return mFoundDelay; }

private:
    void Record(const float* source, const float* response, std::uint32_t frames);
    // Marks the source bins that hold energy (quiet[k] set where not) and answers the share
    // that do.
    float JudgeSource(std::vector<bool>& quiet) const;

    const std::uint32_t mSize;
    std::unique_ptr<KOFFTBox> mBox;
    // The frame pair: written by the audio thread while recording, read by ComputeDelay once
    // the state says Complete (release/acquire on mState orders the two).
    std::unique_ptr<KOFloatBuffer> mSourceFrame;
    std::unique_ptr<KOFloatBuffer> mResponseFrame;
    std::uint32_t mRecorded = 0; // audio thread only
    std::unique_ptr<KOFloatBuffer> mImpulseResponse;
    float mPeakToRMS = 0.0f;
    float mSecondPeakRatio = 1.0f;
    float mSourceOccupancy = 0.0f;
    std::int64_t mFoundDelay = 0;
    std::atomic<std::uint32_t> mState{Waiting};
};
