#include "engine/KOSpectrumAnalyzer.h"

#include "engine/KOFFTBox.h"
#include "engine/SampleTimeRing.h"
#include "engine/TripleBuffer.h"
#include "zotools/ZOAudioInput.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>
#include <stdexcept>
#include <vector>

namespace {

// A published spectrum, its number since the size change (0: none yet), the run it belongs
// to (the breaks in the input, outages and new streams, counted since the size change) and when
// its last frame was captured (0: not known).
struct NumberedSpectrum {
    KOFloatBuffer bins;
    std::uint32_t number = 0;
    std::uint32_t run = 0;
    std::uint64_t audioEnd = 0;
};

// Spectra from the audio thread to the collector, in order, without either waiting: one writer,
// one reader. Slots below `read` are free; the writer fills slot `written` only while it is.
struct SpectrumQueue {
    SpectrumQueue(std::uint32_t slotCount, std::uint32_t binsPerSlot)
        : capacity(slotCount), bins(binsPerSlot), values(std::size_t(slotCount) * binsPerSlot),
          numbers(slotCount), runs(slotCount), audioEnds(slotCount) {}

    float* slot(std::uint64_t index) { return values.data() + (index % capacity) * bins; }

    const std::uint32_t capacity;
    const std::uint32_t bins;
    std::vector<float> values;
    std::vector<std::uint32_t> numbers;
    std::vector<std::uint32_t> runs;
    std::vector<std::uint64_t> audioEnds;
    std::atomic<std::uint64_t> written{0}; // audio thread
    std::atomic<std::uint64_t> read{0};    // collector
};

} // namespace

// Everything whose size follows N, from one size change to the next: the ring and block timing
// the audio thread works with, and the spectra it publishes. A window change keeps it.
struct KOSpectrumAnalyzer::Stream {
    Stream(std::uint32_t n, std::uint32_t queueSlots)
        : size(n), ring(1, n), spectra(NumberedSpectrum{KOFloatBuffer(n), 0}),
          readEnd(2 * std::int64_t(n)), readPosition(n) {
        if (queueSlots > 0)
            queue = std::make_unique<SpectrumQueue>(queueSlots, n / 2);
    }

    const std::uint32_t size;
    koru::SampleTimeRing ring;
    koru::TripleBuffer<NumberedSpectrum> spectra; // N values each; the upper N/2 stay 0
    std::unique_ptr<SpectrumQueue> queue;         // only for owners that asked for one
    std::uint32_t lastHandedOver = 0;             // reader: the newest number CollectEach gave
    std::uint32_t lastHandedRun = 0;              // reader: the run of that spectrum
    std::uint32_t run = 0;                        // audio thread
    std::int64_t writeTime = 0;
    std::int64_t readEnd;
    // Written by the audio thread only; readers see them through Analyses and ReadPosition.
    std::atomic<std::int64_t> readPosition;
    std::atomic<std::uint32_t> analyses{0};
    // Spectra numbered up to this one came before the latest restart of the analysis.
    std::atomic<std::uint32_t> staleUpTo{0};
};

// What the audio thread works with: a transform with its window, over a stream.
struct KOSpectrumAnalyzer::State {
    std::unique_ptr<KOFFTBox> box;
    std::shared_ptr<Stream> stream;
    State* nextRetired = nullptr;
};

KOSpectrumAnalyzer::KOSpectrumAnalyzer(std::uint32_t fftSize, std::uint32_t windowType)
    : KOSpectrumAnalyzer(fftSize, windowType, kMaximumFFTSize) {}

KOSpectrumAnalyzer::KOSpectrumAnalyzer(std::uint32_t fftSize, std::uint32_t windowType,
                                       QueueSpan span)
    : KOSpectrumAnalyzer(fftSize, windowType, kMaximumFFTSize, span) {}

KOSpectrumAnalyzer::KOSpectrumAnalyzer(std::uint32_t fftSize, std::uint32_t windowType,
                                       std::uint32_t maximumFFTSize, QueueSpan span)
    : mMaximumFFTSize(maximumFFTSize), mQueuedFrames(std::min(span.frames, kMaximumQueuedFrames)) {
    // An analyser without a valid size would have no blocks to work on.
    if (!IsValidSize(fftSize))
        throw std::invalid_argument("KOSpectrumAnalyzer: FFT size out of range");
    mWindowType.store(windowType, std::memory_order_relaxed);
    SetFFTSize(fftSize);
}

KOSpectrumAnalyzer::~KOSpectrumAnalyzer() {
    if (ZOAudioInput* host = Host())
        host->RemoveClient(this);
    // No Process runs any more; a collection or a rebuild that is still running finishes first.
    const std::lock_guard rebuild(mRebuildMutex);
    const std::lock_guard lock(InstrumentMutex());
    std::unique_ptr<State> active(mActive);
    std::unique_ptr<State> pending(mPending.exchange(nullptr));
    ReclaimRetired();
}

bool KOSpectrumAnalyzer::IsValidSize(std::uint32_t size) const {
    return std::has_single_bit(size) && size >= kMinimumFFTSize && size <= mMaximumFFTSize;
}

// Every spectrum whose hop ends within the span, plus one for a span that starts mid-hop.
std::uint32_t KOSpectrumAnalyzer::QueueCapacityFor(std::uint32_t size) const {
    if (mQueuedFrames == 0 || size == 0)
        return 0;
    const std::uint32_t hop = size / 8;
    return (mQueuedFrames + hop - 1) / hop + 1;
}

void KOSpectrumAnalyzer::SetFFTSize(std::uint32_t size) {
    if (!IsValidSize(size))
        return;
    const std::lock_guard rebuild(mRebuildMutex);
    auto stream = std::make_shared<Stream>(size, QueueCapacityFor(size));
    auto state =
        std::make_unique<State>(State{std::make_unique<KOFFTBox>(size, WindowType()), stream});
    {
        // Readers see the new size's empty spectrum from now on, even before the audio thread
        // takes the state over.
        const std::lock_guard lock(InstrumentMutex());
        std::swap(mReaderStream, stream);
        mFFTSize.store(size, std::memory_order_relaxed);
        mWindowType.store(state->box->WindowType(), std::memory_order_relaxed);
    }
    HandOver(std::move(state));
    // The readers' old stream is released here, outside the mutex.
}

void KOSpectrumAnalyzer::SetWindowType(std::uint32_t type) {
    const std::lock_guard rebuild(mRebuildMutex);
    // Only rebuilds change the readers' stream, so the rebuild mutex is enough to read it.
    auto box = std::make_unique<KOFFTBox>(mReaderStream->size, type);
    mWindowType.store(box->WindowType(), std::memory_order_relaxed);
    HandOver(std::make_unique<State>(State{std::move(box), mReaderStream}));
}

// A state the audio thread has not taken yet is simply replaced: it never saw it.
void KOSpectrumAnalyzer::HandOver(std::unique_ptr<State> state) {
    const std::unique_ptr<State> replaced(
        mPending.exchange(state.release(), std::memory_order_acq_rel));
    ReclaimRetired();
}

void KOSpectrumAnalyzer::ReclaimRetired() {
    State* state = mRetired.exchange(nullptr, std::memory_order_acquire);
    while (state != nullptr) {
        const std::unique_ptr<State> gone(state);
        state = state->nextRetired;
    }
}

bool KOSpectrumAnalyzer::TakeNewestSpectrum() {
    Stream& stream = *mReaderStream;
    if (!stream.spectra.TakeNewest())
        return false;
    return stream.spectra.Front().number > stream.staleUpTo.load(std::memory_order_acquire);
}

const KOFloatBuffer& KOSpectrumAnalyzer::NewestSpectrum() const {
    return mReaderStream->spectra.Front().bins;
}

std::uint64_t KOSpectrumAnalyzer::NewestSpectrumAudioEnd() const {
    return mReaderStream->spectra.Front().audioEnd;
}

// Queued spectra first, in order; the newest after them when the queue could not hold it (or
// there is no queue). A spectrum is handed over at most once, and none from before the latest
// break: one number stands for both, as numbers only grow within a stream.
bool KOSpectrumAnalyzer::TakeNextSpectrum(const std::function<void(const SpectrumView&)>& use) {
    Stream& stream = *mReaderStream;
    const std::uint32_t staleUpTo = stream.staleUpTo.load(std::memory_order_acquire);
    const auto wanted = [&](std::uint32_t number) {
        return number > stream.lastHandedOver && number > staleUpTo;
    };
    if (SpectrumQueue* queue = stream.queue.get()) {
        const std::uint64_t written = queue->written.load(std::memory_order_acquire);
        for (std::uint64_t index = queue->read.load(std::memory_order_relaxed); index < written;
             ++index) {
            const std::uint32_t slot = std::uint32_t(index % queue->capacity);
            const std::uint32_t number = queue->numbers[slot];
            const bool handed = wanted(number);
            if (handed) {
                stream.lastHandedOver = number;
                use(SpectrumView{queue->slot(index), stream.size, number, queue->audioEnds[slot]});
            }
            // Only now may the audio thread write the slot again.
            queue->read.store(index + 1, std::memory_order_release);
            if (handed)
                return true;
        }
    }
    stream.spectra.TakeNewest();
    const NumberedSpectrum& newest = stream.spectra.Front();
    if (!wanted(newest.number))
        return false;
    stream.lastHandedOver = newest.number;
    use(SpectrumView{newest.bins.Data(), stream.size, newest.number, newest.audioEnd});
    return true;
}

// The audio thread publishes first and raises the flag second; clearing it and then looking again
// (all four in one total order) means a spectrum published meanwhile is never left unannounced.
// A queued spectrum not yet handed over keeps the flag up too: it was published after the newest
// one taken, and TakeNextSpectrum takes the newest only once the queue is empty.
void KOSpectrumAnalyzer::SettleNewData() {
    SetNewData(false);
    if (mReaderStream->spectra.HasFresh())
        SetNewData(true);
}

namespace {

// A destination still sized for an earlier FFT size receives what fits.
void scaleInto(KOFloatBuffer& destination, const float* bins, std::uint32_t half) {
    destination.SetDecibel(false);
    const std::uint32_t count = std::min(destination.Length(), half);
    const float halfSize = float(half);
    float* out = destination.Data();
    for (std::uint32_t k = 0; k < count; ++k)
        out[k] = bins[k] / halfSize;
}

} // namespace

void KOSpectrumAnalyzer::Collect(KOFloatBuffer& destination) {
    ReclaimRetired();
    const std::lock_guard lock(InstrumentMutex());
    TakeNewestSpectrum();
    const KOFloatBuffer& spectrum = NewestSpectrum();
    scaleInto(destination, spectrum.Data(), spectrum.Length() / 2);
    SettleNewData();
}

std::uint32_t KOSpectrumAnalyzer::CollectEach(
    KOFloatBuffer& destination,
    const std::function<void(std::uint32_t number, bool startsAfresh)>& each) {
    ReclaimRetired();
    const std::lock_guard lock(InstrumentMutex());
    Stream& stream = *mReaderStream;
    const std::uint32_t half = stream.size / 2;
    std::uint32_t handed = 0;
    // Compared by run rather than marked on one spectrum, so a break is seen even when the
    // spectrum right after it was missed.
    const auto handOver = [&](const float* bins, std::uint32_t number, std::uint32_t run) {
        scaleInto(destination, bins, half);
        const bool afresh = run != stream.lastHandedRun;
        stream.lastHandedOver = number;
        stream.lastHandedRun = run;
        ++handed;
        each(number, afresh);
    };
    if (SpectrumQueue* queue = stream.queue.get()) {
        const std::uint64_t written = queue->written.load(std::memory_order_acquire);
        for (std::uint64_t index = queue->read.load(std::memory_order_relaxed); index < written;
             ++index) {
            // A spectrum the newest one already stood for (after an overflow) is not folded again.
            const std::uint32_t number = queue->numbers[index % queue->capacity];
            if (number > stream.lastHandedOver)
                handOver(queue->slot(index), number, queue->runs[index % queue->capacity]);
            queue->read.store(index + 1, std::memory_order_release);
        }
    }
    stream.spectra.TakeNewest();
    const NumberedSpectrum& newest = stream.spectra.Front();
    if (newest.number > stream.lastHandedOver)
        handOver(newest.bins.Data(), newest.number, newest.run);
    else if (handed == 0)
        scaleInto(destination, newest.bins.Data(), half);
    SettleNewData();
    return handed;
}

std::uint32_t KOSpectrumAnalyzer::Analyses() {
    const std::lock_guard lock(InstrumentMutex());
    return mReaderStream->analyses.load(std::memory_order_relaxed);
}

std::int64_t KOSpectrumAnalyzer::ReadPosition() {
    const std::lock_guard lock(InstrumentMutex());
    return mReaderStream->readPosition.load(std::memory_order_relaxed);
}

void KOSpectrumAnalyzer::Process(const AudioBufferList* buffers, std::uint32_t frames) {
    TakePendingState();
    CountReceived(frames);
    const KOChannelChoice::Value choice = Choice();
    const std::uint32_t channel = choice.index;
    if (mActive == nullptr || buffers == nullptr || buffers->mBuffers == nullptr)
        return;
    // A choice whose source left is away whatever now sits at its old index, or none does.
    if (NoteAway(OutageOf(choice)) || channel >= buffers->mNumberBuffers)
        return;
    if (StartsAfresh()) {
        DropHistory();
        BrokeOff();
    }
    const AudioBuffer& buffer = buffers->mBuffers[channel];
    if (buffer.mData == nullptr)
        return;
    const std::uint32_t available = buffer.mDataByteSize / std::uint32_t(sizeof(float));
    const std::uint32_t count = std::min(frames, available);
    // The engine's format is stable for the whole pass: Process runs under its mutex.
    const ZOAudioInput* host = Host();
    const BlockTime time{host ? host->BlockHostTime() : 0,
                         host ? host->ClientFormat().mSampleRate : 0.0};
    StoreAndAnalyse(static_cast<const float*>(buffer.mData), count, time);
    CountAnalysed(count);
}

// The state left behind goes onto the retired list (one writer: a plain push needs no ABA care,
// the reclaimer takes the whole list at once).
void KOSpectrumAnalyzer::TakePendingState() {
    if (mPending.load(std::memory_order_relaxed) == nullptr)
        return;
    State* next = mPending.exchange(nullptr, std::memory_order_acquire);
    if (next == nullptr)
        return;
    if (mActive != nullptr) {
        mActive->nextRetired = mRetired.load(std::memory_order_relaxed);
        while (!mRetired.compare_exchange_weak(
            mActive->nextRetired, mActive, std::memory_order_release, std::memory_order_relaxed)) {
        }
    }
    mActive = next;
}

// The next block starts at the first frame after the break, so no spectrum joins frames from
// both sides of it; the spectra from then on carry the next run, and those published before it
// are no longer taken as the newest. A stream that has stored nothing yet has nothing to drop.
void KOSpectrumAnalyzer::DropHistory() {
    Stream& stream = *mActive->stream;
    if (stream.writeTime == 0)
        return;
    stream.readPosition.store(stream.writeTime, std::memory_order_relaxed);
    stream.readEnd = stream.writeTime + stream.size;
    ++stream.run;
    stream.staleUpTo.store(stream.analyses.load(std::memory_order_relaxed),
                           std::memory_order_release);
}

// Stores up to the end of the pending block, analyses it, and goes on with the rest, so a call
// of any length analyses every whole block it completes and the timing never falls behind the
// ring (a ring of N frames is enough).
void KOSpectrumAnalyzer::StoreAndAnalyse(const float* samples, std::uint32_t frames,
                                         BlockTime time) {
    Stream& stream = *mActive->stream;
    std::uint32_t done = 0;
    while (done < frames) {
        const std::int64_t toBlockEnd = stream.readEnd - stream.writeTime;
        const std::uint32_t remaining = frames - done;
        const std::uint32_t chunk =
            toBlockEnd > 0 ? std::uint32_t(std::min<std::int64_t>(remaining, toBlockEnd))
                           : remaining;
        const float* source = samples + done;
        stream.ring.store(std::span<const float* const>(&source, 1), chunk, stream.writeTime);
        stream.writeTime += chunk;
        done += chunk;
        if (stream.writeTime >= stream.readEnd)
            Analyse(time.hostTime != 0 && time.rate > 0.0
                        ? time.hostTime +
                              std::uint64_t(std::llround(double(done) * 1e9 / time.rate))
                        : 0);
    }
}

void KOSpectrumAnalyzer::Analyse(std::uint64_t audioEnd) {
    Stream& stream = *mActive->stream;
    const std::int64_t start = stream.readPosition.load(std::memory_order_relaxed);
    KOFFTBox& box = *mActive->box;
    stream.ring.fetchChannelWeighted(0, box.WindowedInput(), box.Window().Data(), stream.size,
                                     start);
    // The bins are the lower half of every spectrum; the upper half was made 0 and stays so.
    NumberedSpectrum& published = stream.spectra.Back();
    box.ForwardWindowedMagnitudes(published.bins, box.HalfSize(), SquaredMagnitudes());
    const std::int64_t next = start + stream.size / 8;
    stream.readPosition.store(next, std::memory_order_relaxed);
    stream.readEnd = next + stream.size;
    const std::uint32_t number = stream.analyses.load(std::memory_order_relaxed) + 1;
    stream.analyses.store(number, std::memory_order_relaxed);
    published.number = number;
    published.run = stream.run;
    published.audioEnd = audioEnd;
    Queue(published.bins.Data(), number, stream.run, audioEnd);
    stream.spectra.Publish();
    SetNewData(true);
}

// A full queue keeps what it has: the reader may be folding those slots right now.
void KOSpectrumAnalyzer::Queue(const float* bins, std::uint32_t number, std::uint32_t run,
                               std::uint64_t audioEnd) {
    SpectrumQueue* queue = mActive->stream->queue.get();
    if (queue == nullptr)
        return;
    const std::uint64_t index = queue->written.load(std::memory_order_relaxed);
    if (index - queue->read.load(std::memory_order_acquire) >= queue->capacity) {
        mMissedSpectra.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::copy_n(bins, queue->bins, queue->slot(index));
    queue->numbers[index % queue->capacity] = number;
    queue->runs[index % queue->capacity] = run;
    queue->audioEnds[index % queue->capacity] = audioEnd;
    queue->written.store(index + 1, std::memory_order_release);
}
