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
    // A peak stands out when it is this many times the response's noise floor (the RMS a
    // Gaussian floor with the response's median magnitude would have: a median ignores the peak,
    // its spread and any reflections). Two unrelated noises give 4 to 5.5, the largest of 65536
    // random samples; a loop of pink noise stays above 80 with noise as loud as the signal
    // added, one of pink noise low-passed at 120 Hz above 12 with noise 10 dB down.
    static constexpr float kMinimumPeakToFloor = 10.0f;
    // A separate peak (a local peak outside the main one's lobe, which runs to the first sign
    // change on either side, so that a low-passed source's broad peak is one peak) at or above
    // this share of the main one is a rival: it could as well be the delay. A reflection 3 dB
    // down stands at 0.7; a periodic source's response repeats its peak at 0.99 and above.
    static constexpr float kMaximumNextPeakRatio = 0.85f;
    // Rivals at the nearest rival's distance on the other side and at twice it (within a sample
    // and this share of the distance) are a repetition: the source is periodic.
    static constexpr float kPeriodTolerance = 0.002f;
    // A source bin whose power (Hann window, so a sine's leakage does not count) is below this
    // share of the mean bin power holds no energy: the transfer function is not asked there.
    static constexpr float kQuietBinLevel = 1e-3f;
    // Nor where the source's own power is below what its stronger bins spread there when the
    // response is delayed: a group of kSpreadGroup bins is left out when its mean power is below
    // another group's times (kSpreadWidth / distance in bins)², at most kSpreadCeiling.
    static constexpr std::uint32_t kSpreadGroup = 32;
    static constexpr float kSpreadWidth = 16.0f;
    static constexpr float kSpreadCeiling = 1.0f / 16.0f;
    // Elsewhere the ratio divides by the plain source power, but by no less than this share of
    // its mean over kLocalSpan bins either side: one bin a noise source leaves nearly empty by
    // chance (about one in a thousand) would swamp a narrow band's response.
    static constexpr float kEmptyBinShare = 1e-3f;
    static constexpr std::uint32_t kLocalSpan = 16;
    // A channel whose typical block (the median RMS of blocks of kLevelBlock samples) is below
    // this carries too little energy to measure with: -60 dB full scale.
    static constexpr float kQuietChannelLevel = 1e-3f;
    static constexpr std::uint32_t kLevelBlock = 1024;
    // A source with energy in fewer than this share of the bins is narrow-band: when its
    // response shows no peak, that is why (pink noise low-passed below about 200 Hz).
    static constexpr float kNarrowBandOccupancy = 0.01f;

    // What an impulse response shows by itself.
    struct Shape {
        enum Kind : std::uint8_t {
            Silent,         // all zero: nothing came through
            NoStandingPeak, // the largest peak is not clear of the noise floor
            Repeats,        // rivals on a comb round the peak: a periodic source
            Rivals,         // another separate peak nearly as high
            OnePeak,        // one peak clear of the floor and of every other peak
        };
        Kind kind = Silent;
        std::uint32_t peak = 0;   // the largest magnitude (the first on ties)
        std::uint32_t centre = 0; // the middle of the main peak's top, to the sample
        float peakToFloor = 0.0f; // infinite for a response without a floor
        float nextPeakRatio = 1.0f;
        std::uint32_t period = 0; // of a repetition
    };
    // Why a delay was found or not, for the user.
    enum class Verdict : std::uint8_t {
        Found,
        Repeats,
        Rivals,
        NarrowBand,
        LittleEnergy,
        Unrelated,
        // The loop between the channels was re-timed while the frames were recorded: only
        // whoever ran the finder can tell (Decide never answers it).
        Unsteady,
    };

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

    // Judges an impulse response of `count` samples, circular (a peak near the end spreads into
    // the start). Allocates.
    static Shape JudgeResponse(const float* samples, std::uint32_t count);
    // The verdict on a response of `shape`, given what the source and response frames held: one
    // clear peak is a delay; any other response is blamed on a quiet channel first, then on its
    // repetition or rival peaks, then on a narrow source band, else on unrelated channels.
    static Verdict Decide(const Shape& shape, bool quietChannel, bool narrowBand);
    static bool IsStandingPeak(float peakToFloor) { return peakToFloor >= kMinimumPeakToFloor; }
    // A peak index as a delay in samples: an index in the upper half of the response stands for
    // a response that leads the source, by count - index samples (a negative delay).
    static std::int64_t SignedDelay(std::uint32_t peak, std::uint32_t count);

    // Once the impulse response exists: its shape, the share of the source's bins that held
    // energy, whether a channel was too quiet, the verdict and the found delay with its sign
    // (the peak's centre). Before: a silent shape, 0, false, LittleEnergy and 0.
    const Shape& ResponseShape() const { return mShape; }
    float PeakToFloor() const { return mShape.peakToFloor; }
    float SourceOccupancy() const { return mSourceOccupancy; }
    bool SourceIsNarrowBand() const { return mSourceOccupancy < kNarrowBandOccupancy; }
    bool QuietChannel() const { return mQuietChannel; }
    Verdict GetVerdict() const { return Decide(mShape, mQuietChannel, SourceIsNarrowBand()); }
    bool FoundUsableDelay() const { return GetVerdict() == Verdict::Found; }
    std::int64_t FoundDelay() const { return mFoundDelay; }

private:
    void Record(const float* source, const float* response, std::uint32_t frames);
    // Marks the source bins that hold energy of their own (quiet[k] set where not) and answers
    // the share that do.
    float JudgeSource(std::vector<bool>& quiet) const;
    // Whether the typical block of a frame is below kQuietChannelLevel.
    static bool IsQuiet(const float* samples, std::uint32_t count);

    const std::uint32_t mSize;
    std::unique_ptr<KOFFTBox> mBox;
    // The frame pair: written by the audio thread while recording, read by ComputeDelay once
    // the state says Complete (release/acquire on mState orders the two).
    std::unique_ptr<KOFloatBuffer> mSourceFrame;
    std::unique_ptr<KOFloatBuffer> mResponseFrame;
    std::uint32_t mRecorded = 0; // audio thread only
    std::unique_ptr<KOFloatBuffer> mImpulseResponse;
    Shape mShape;
    float mSourceOccupancy = 0.0f;
    bool mQuietChannel = false;
    std::int64_t mFoundDelay = 0;
    std::atomic<std::uint32_t> mState{Waiting};
};
