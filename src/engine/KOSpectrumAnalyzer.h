#pragma once

#include "engine/KOFloatBuffer.h"
#include "engine/KOOneChannelInstrument.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// The windowed-FFT instrument of one channel. The audio thread keeps the newest N frames of the
// selected channel and computes one spectrum every N/8 frames; the collector copies the newest
// spectrum out, scaled by 1/(N/2), so a collected value is 4·|X[k]|/N of the windowed block
// (the window's own gain stays in: a bin-centred full-scale sine reads 1.633 with Hann).
//
// The audio thread never waits and never drops a block. Each spectrum goes out through a triple
// buffer, so a reader always finds the newest complete one. A new size or window is built by the
// caller (allocation, FFT planning) and handed over through an atomic pointer; Process takes it
// at the start of its next call and every frame from then on goes into the new state. The state
// it leaves is put on a lock-free list and freed by the next rebuild or collection, never on the
// audio thread.
//
// An owner that folds every spectrum into running results (averages, peak holds) but collects
// less often than spectra come asks for a queue: the audio thread then also copies each spectrum
// into a ring made with the stream, and CollectEach hands them all over in publication order (a
// subclass may take them one at a time, each with its audio end, through TakeNextSpectrum).
// When the ring is full the audio thread leaves the spectrum out of it (counted as missed) and
// goes on; the reader still gets the newest one after the queued ones, so a late collector never
// folds fewer spectra than one without a queue did.
//
// After a break in the input (an outage of the channel, a new stream) the audio thread drops
// what it kept: the first spectrum after it is made wholly of frames that followed the break,
// and CollectEach marks it, so an owner's running results start again there too.
//
// Threads: Process on the audio thread; Collect and CollectEach on the collector; SetFFTSize and
// SetWindowType on main (a subclass may rebuild from SetHost, under the engine mutex). The
// instrument mutex serialises the readers, the rebuild mutex the rebuilds; Process takes neither.
// Lock order: engine mutex, rebuild mutex, instrument mutex.
class KOSpectrumAnalyzer : public KOOneChannelInstrument {
public:
    static constexpr std::uint32_t kMinimumFFTSize = 8192;
    static constexpr std::uint32_t kMaximumFFTSize = 65536;

    // Frames of spectra the queue holds; its slots follow from the hop of each size.
    struct QueueSpan {
        std::uint32_t frames;
    };
    // Bounds the queue's memory: 4 bytes for each bin of each slot, about 16 bytes per frame.
    static constexpr std::uint32_t kMaximumQueuedFrames = 1u << 18;

    // fftSize: a power of two from 8192 to 65536 (std::invalid_argument otherwise).
    KOSpectrumAnalyzer(std::uint32_t fftSize, std::uint32_t windowType);
    // With a queue of spectra spanning `span` frames (clamped to kMaximumQueuedFrames).
    KOSpectrumAnalyzer(std::uint32_t fftSize, std::uint32_t windowType, QueueSpan span);
    ~KOSpectrumAnalyzer() override;

    void Process(const AudioBufferList* buffers, std::uint32_t frames) override;
    bool IsPauseable() const override { return true; }
    // Its windows redraw ten times a second; its spectra and averages come from every block
    // whenever the engine runs.
    static constexpr double kDrawnEverySeconds = 0.1;
    double DrawnEverySeconds() const override { return kDrawnEverySeconds; }

    // Ignores anything but a power of two within the allowed sizes. Restarts the block timing
    // (the first N frames after it are never analysed) and clears the spectrum at once; the
    // audio thread switches at its next call.
    void SetFFTSize(std::uint32_t size);
    // Keeps the size, the block timing and the spectrum.
    void SetWindowType(std::uint32_t type);
    std::uint32_t WindowType() const { return mWindowType.load(std::memory_order_relaxed); }

    // destination[k] = spectrum[k] / (N/2) for the first min(N/2, its length) bins; clears its
    // decibel flag and the new-data flag. The spectrum stays, so collecting twice gives the same.
    // It leaves a queue as it is: an owner that asked for one reads with CollectEach.
    void Collect(KOFloatBuffer& destination);
    // For every spectrum published since the last call, oldest first: scales it into
    // `destination` as Collect does and calls `each` with its number (1 for the first after the
    // size change) and whether it is the first one handed over since a break in the input
    // (running results kept from before must not join it). Without a queue that is the newest
    // only. Afterwards `destination` holds the newest spectrum even when nothing new came;
    // clears the new-data flag. Answers how many spectra went to `each`.
    std::uint32_t
    CollectEach(KOFloatBuffer& destination,
                const std::function<void(std::uint32_t number, bool startsAfresh)>& each);
    // Slots of the queue at the current size (0: no queue), and spectra the audio thread could
    // not queue because the collector had not emptied it.
    std::uint32_t QueueCapacity() const { return QueueCapacityFor(FFTSize()); }
    std::uint64_t MissedSpectra() const { return mMissedSpectra.load(std::memory_order_relaxed); }

    std::uint32_t FFTSize() const { return mFFTSize.load(std::memory_order_relaxed); }
    // Frames between two analyses.
    std::uint32_t HopFrames() const { return FFTSize() / 8; }

    // The power instruments want re² + im² instead of magnitudes.
    void SetSquaredMagnitudes(bool squared) {
        mSquaredMagnitudes.store(squared, std::memory_order_relaxed);
    }
    bool SquaredMagnitudes() const { return mSquaredMagnitudes.load(std::memory_order_relaxed); }

    // Spectra computed since the last size change, and the sample time the next one starts at.
    std::uint32_t Analyses();
    std::int64_t ReadPosition();

protected:
    // For instruments that allow larger transforms than the plain analyser.
    KOSpectrumAnalyzer(std::uint32_t fftSize, std::uint32_t windowType,
                       std::uint32_t maximumFFTSize, QueueSpan span = {});

    // Audio thread, after the analysis dropped what it kept for a block that does not continue
    // the last one (KOInstrument::StartsAfresh): the next spectrum is made of N frames from here
    // on, and the spectra published before are no longer handed to TakeNewestSpectrum. A subclass
    // notes what its own results need to start again.
    virtual void BrokeOff() {}

    // Reader side, under the instrument mutex. Takes the newest published spectrum when one came
    // since the last take (false when none did, or when it came before the latest
    // break); NewestSpectrum then holds it, unscaled, in N values of which the lower
    // N/2 are the bins, or zeros of the current size before the first.
    bool TakeNewestSpectrum();
    const KOFloatBuffer& NewestSpectrum() const;
    // When the last frame of that spectrum was captured, in nanoseconds on the engine's block
    // clock (ZOAudioInput::BlockHostTime); 0 when not known (no host, none taken yet).
    std::uint64_t NewestSpectrumAudioEnd() const;
    // One spectrum as TakeNextSpectrum hands it over: `size` is N, of which `bins` holds the
    // lower N/2, unscaled; `number` counts from the size change; `audioEnd` as above.
    struct SpectrumView {
        const float* bins;
        std::uint32_t size;
        std::uint32_t number;
        std::uint64_t audioEnd;
    };
    // Reader side, under the instrument mutex, for an owner that takes every spectrum one at a
    // time: hands `use` the oldest spectrum published after the last one it handed over (from
    // the queue, or the newest without one) and answers true; false when none came since, or
    // only ones from before the latest break. The view is valid only within `use`.
    bool TakeNextSpectrum(const std::function<void(const SpectrumView&)>& use);
    // Clears the new-data flag unless a spectrum is waiting to be taken.
    void SettleNewData();

private:
    struct Stream;
    struct State;

    bool IsValidSize(std::uint32_t size) const;
    std::uint32_t QueueCapacityFor(std::uint32_t size) const;
    void Queue(const float* bins, std::uint32_t number, std::uint32_t run, std::uint64_t audioEnd);
    void HandOver(std::unique_ptr<State> state);
    void ReclaimRetired();
    void TakePendingState();
    void DropHistory();
    // The host time of a block's first frame (0: not known) and its rate.
    struct BlockTime {
        std::uint64_t hostTime;
        double rate;
    };
    void StoreAndAnalyse(const float* samples, std::uint32_t frames, BlockTime time);
    void Analyse(std::uint64_t audioEnd);

    const std::uint32_t mMaximumFFTSize;
    const std::uint32_t mQueuedFrames = 0;
    std::atomic<std::uint64_t> mMissedSpectra{0};
    std::mutex mRebuildMutex;
    std::shared_ptr<Stream> mReaderStream; // changed under both mutexes, read under either
    State* mActive = nullptr;              // audio thread
    std::atomic<State*> mPending{nullptr}; // built, not yet taken by the audio thread
    std::atomic<State*> mRetired{nullptr}; // left by the audio thread, linked by nextRetired
    std::atomic<std::uint32_t> mFFTSize{0};
    std::atomic<std::uint32_t> mWindowType{0};
    std::atomic<bool> mSquaredMagnitudes{false};
};
