/*
 * Runs the dual-channel measurement: Process stores both chosen channels in one ring, cuts each
 * source frame and its delayed response frame out once the response is complete, and
 * ComputeTransfer folds their spectra into decaying sums and publishes H and coherence. Setters on
 * main build a State under the rebuild mutex and hand it over through mPending; the audio thread
 * swaps it in at its next call and pushes the old one onto mRetired, which ReclaimRetired frees
 * off the audio thread. Restarts and resets travel as counters that the audio thread compares with
 * the last ones it saw.
 */
#include "engine/KOTransferAnalyzer.h"

#include "engine/KOComplexBuffer.h"
#include "engine/KOFFTBox.h"
#include "engine/KOFloatBuffer.h"
#include "engine/KOTransferResults.h"
#include "engine/SampleTimeRing.h"
#include "zotools/ZOAudioInput.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

// Everything the audio thread works on for one FFT size and window.
struct KOTransferAnalyzer::State {
    // With N = 8192: hop 2048 and 4096 bins; every buffer is sized here, on the building thread,
    // so the audio thread only reuses them.
    State(std::uint32_t size, std::uint32_t windowType)
        : fftSize(size), hop(size / 4), bins(size / 2), sourceBox(size, windowType),
          responseBox(size, windowType), ring(2, kRingFrames), sourceFrame(size),
          responseFrame(size), gaa(bins, 0.0), gbb(bins, 0.0), gabRe(bins, 0.0), gabIm(bins, 0.0) {}

    const std::uint32_t fftSize;
    const std::uint32_t hop;
    const std::uint32_t bins;
    KOFFTBox sourceBox;
    KOFFTBox responseBox;
    koru::SampleTimeRing ring; // channel 0 source, channel 1 response
    KOFloatBuffer sourceFrame;
    KOFloatBuffer responseFrame;
    std::vector<double> gaa;
    std::vector<double> gbb;
    std::vector<double> gabRe;
    std::vector<double> gabIm;

    // Sample time of the next frame the ring stores; 0 after a restart, which is how Process tells
    // that nothing was stored yet.
    std::int64_t writeTime = 0;
    std::int64_t nextFrame = 0; // index k of the next frame pair
    // Copied from mDelay at each restart, so all pairs between two restarts use one delay.
    std::int64_t delay = 0;
    std::uint64_t steps = 0;
    // Compared with mRestartRequests and mResetRequests; a difference means a restart or reset was
    // asked for since this state last checked.
    std::uint32_t restartsSeen = 0;
    std::uint32_t resetsSeen = 0;
    // Link of the lock-free list of states the audio thread has left; ReclaimRetired walks and
    // frees it.
    State* nextRetired = nullptr;
};

KOTransferAnalyzer::KOTransferAnalyzer(std::uint32_t fftSize, std::uint32_t windowType)
    : mResults([] {
          Published initial;
          // Each vector holds 32768 values, the bin count of the largest size, so the bins of
          // every allowed size fit.
          initial.real.assign(kMaximumFFTSize / 2, 0.0f);
          initial.imag.assign(kMaximumFFTSize / 2, 0.0f);
          initial.coherence.assign(kMaximumFFTSize / 2, 0.0f);
          return initial;
      }()) {
    if (!IsValidSize(fftSize))
        throw std::invalid_argument("transfer analyser: FFT size must be a power of two from "
                                    "8192 to 65536");
    SetChannelA(0);
    // With a single input channel both sides read channel 0.
    SetChannelB(NumberOfChannels() == 1 ? 0 : 1);
    // Stored before SetFFTSize so the first State is built with this window.
    mWindowType.store(windowType);
    // Hands over the first State; Process returns at once until it has taken it.
    SetFFTSize(fftSize);
}

KOTransferAnalyzer::~KOTransferAnalyzer() {
    if (ZOAudioInput* host = Host())
        host->RemoveClient(this);
    // No Process runs any more; a collection or a rebuild still running finishes first.
    const std::lock_guard rebuild(mRebuildMutex);
    // Same order as the rebuilds, rebuild mutex first, so a rebuild or collection still running
    // completes before anything is freed.
    const std::lock_guard lock(InstrumentMutex());
    // The two unique_ptrs delete the active and the untaken pending state at scope end;
    // ReclaimRetired frees the retired list now.
    std::unique_ptr<State> active(mActive);
    std::unique_ptr<State> pending(mPending.exchange(nullptr));
    ReclaimRetired();
}

bool KOTransferAnalyzer::IsValidSize(std::uint32_t size) {
    // has_single_bit means exactly one bit set: 8192 passes, 12288 and 4096 fail.
    return std::has_single_bit(size) && size >= kMinimumFFTSize && size <= kMaximumFFTSize;
}

bool KOTransferAnalyzer::SetFFTSize(std::uint32_t size) {
    if (!IsValidSize(size))
        return false;
    const std::lock_guard rebuild(mRebuildMutex);
    // Built here, never on the audio thread: the boxes plan their transforms.
    auto state = std::make_unique<State>(size, mWindowType.load());
    // Stored before the handover, so FFTSize and AveragingFactor report the new size before the
    // audio thread switches.
    mFFTSize.store(size);
    HandOver(std::move(state));
    return true;
}

void KOTransferAnalyzer::SetWindowType(std::uint32_t type) {
    const std::lock_guard rebuild(mRebuildMutex);
    mWindowType.store(type);
    // Rebuilt at the current size; Process restarts the fresh state, so its sums start empty under
    // the new window.
    auto state = std::make_unique<State>(FFTSize(), type);
    HandOver(std::move(state));
}

void KOTransferAnalyzer::HandOver(std::unique_ptr<State> state) {
    // Frees the states the audio thread left at earlier switches, here rather than on the audio
    // thread.
    ReclaimRetired();
    // A state the audio thread has not taken yet is replaced; it was never used.
    std::unique_ptr<State> unused(mPending.exchange(state.release()));
}

void KOTransferAnalyzer::ReclaimRetired() {
    // One exchange takes the whole list; states pushed by the audio thread after it start a new
    // list and are freed next time.
    State* retired = mRetired.exchange(nullptr);
    while (retired != nullptr) {
        State* next = retired->nextRetired;
        delete retired;
        retired = next;
    }
}

void KOTransferAnalyzer::TakePendingState() {
    State* incoming = mPending.exchange(nullptr);
    if (incoming == nullptr)
        return;
    // Pushes the old state with a compare-exchange loop: on failure head is reloaded and the link
    // rewritten, so a concurrent take of the list by ReclaimRetired never loses a state.
    if (mActive != nullptr) {
        State* head = mRetired.load();
        do {
            mActive->nextRetired = head;
        } while (!mRetired.compare_exchange_weak(head, mActive));
    }
    mActive = incoming;
    // A fresh state starts at the current delay with empty sums.
    mActive->restartsSeen = mRestartRequests.load() - 1;
}

void KOTransferAnalyzer::SetAveragingRate(float rate) {
    // !(rate > 0) also catches NaN: NaN, 0 and -0.5 become 0.001, 1.5 becomes 1.0, and 0.9 stays.
    mRate.store(!(rate > 0.0f) ? 1e-3f : std::min(rate, 1.0f));
}

float KOTransferAnalyzer::AveragingFactor() const {
    // Same λ the audio thread applies: r = 0.9 gives 0.9^0.5 ≈ 0.949 at N = 8192 and 0.9^4 =
    // 0.6561 at N = 65536.
    return std::pow(AveragingRate(), float(FFTSize()) * (1.0f / kRateReferenceSize));
}

void KOTransferAnalyzer::SetSourceChannel(std::uint32_t ch) {
    SetChannelA(ch);
    // The delay found for the old pair of channels is dropped; the increment makes Process restart
    // at its next buffer.
    mDelay.store(0);
    mRestartRequests.fetch_add(1);
}

void KOTransferAnalyzer::SetResponseChannel(std::uint32_t ch) {
    SetChannelB(ch);
    mDelay.store(0);
    mRestartRequests.fetch_add(1);
}

void KOTransferAnalyzer::SetDelay(std::int64_t delay) {
    // A delay of -5 becomes 0 and 200000 becomes 131072.
    mDelay.store(std::clamp<std::int64_t>(delay, 0, kMaximumDelay));
    mRestartRequests.fetch_add(1);
}

void KOTransferAnalyzer::ResetSpectra() {
    // Only a counter: Process clears the sums when it sees it change, and a paused analyser keeps
    // it until it runs again.
    mResetRequests.fetch_add(1);
}

// Drops the stored audio and the sums and starts both clocks at 0 with the delay asked for now;
// each caller then publishes the cleared result.
void KOTransferAnalyzer::Restart(State& state) {
    state.ring.reset();
    state.writeTime = 0;
    state.nextFrame = 0;
    state.delay = mDelay.load();
    std::fill(state.gaa.begin(), state.gaa.end(), 0.0);
    std::fill(state.gbb.begin(), state.gbb.end(), 0.0);
    std::fill(state.gabRe.begin(), state.gabRe.end(), 0.0);
    std::fill(state.gabIm.begin(), state.gabIm.end(), 0.0);
    state.steps = 0;
}

void KOTransferAnalyzer::Process(const AudioBufferList* buffers, std::uint32_t frames) {
    // Taken before the pause check, so a rebuild is picked up even while paused.
    TakePendingState();
    // Received frames are counted before any early return, paused or not.
    CountReceived(frames);
    State* state = mActive;
    if (state == nullptr || mAnalyzerPaused.load(std::memory_order_relaxed))
        return;
    const std::uint32_t restarts = mRestartRequests.load();
    const std::uint32_t resets = mResetRequests.load();
    // A restart clears the sums too, so it takes up any reset asked for along with it.
    if (restarts != state->restartsSeen) {
        state->restartsSeen = restarts;
        state->resetsSeen = resets;
        Restart(*state);
        PublishCleared();
    } else if (resets != state->resetsSeen) {
        state->resetsSeen = resets;
        std::fill(state->gaa.begin(), state->gaa.end(), 0.0);
        std::fill(state->gbb.begin(), state->gbb.end(), 0.0);
        std::fill(state->gabRe.begin(), state->gabRe.end(), 0.0);
        std::fill(state->gabIm.begin(), state->gabIm.end(), 0.0);
        state->steps = 0;
    }

    const KOChannelChoice::Value sourceChoice = ChoiceA();
    const KOChannelChoice::Value responseChoice = ChoiceB();
    const std::uint32_t source = sourceChoice.index;
    const std::uint32_t response = responseChoice.index;
    if (buffers == nullptr || buffers->mBuffers == nullptr)
        return;
    // Made-up silence would pull the averages towards a transfer of nothing; a choice whose
    // source left is away whether or not something sits at its old index.
    if (NoteAway(OutageOf(sourceChoice) | OutageOf(responseChoice)) ||
        std::max(source, response) >= buffers->mNumberBuffers)
        return;
    // After a break the frames no longer continue the ones stored: the sums start again with
    // the first frame pair made wholly of frames after it. A state that stored nothing yet has
    // nothing to drop.
    if (StartsAfresh() && state->writeTime != 0) {
        Restart(*state);
        PublishCleared();
    }
    const AudioBuffer& a = buffers->mBuffers[source];
    const AudioBuffer& b = buffers->mBuffers[response];
    if (a.mData == nullptr || b.mData == nullptr)
        return;
    // The last bound is 262144 - 65536 - 131072 = 65536 frames per call, the room the ring leaves
    // beyond the largest delay and the largest frame.
    const std::uint32_t count =
        std::min({frames, a.mDataByteSize / std::uint32_t(sizeof(float)),
                  b.mDataByteSize / std::uint32_t(sizeof(float)),
                  kRingFrames - kMaximumFFTSize - std::uint32_t(kMaximumDelay)});
    const float* channels[2] = {static_cast<const float*>(a.mData),
                                static_cast<const float*>(b.mData)};
    // Both channels go in at the same sample time, so source and response stay aligned in the
    // ring.
    state->ring.store(std::span<const float* const>(channels, 2), count, state->writeTime);
    state->writeTime += count;
    CountAnalysed(count);

    // Every pair whose response frame is complete, oldest first.
    const auto responseEnd = [state](std::int64_t k) {
        // Pair k is complete once its response frame, starting at delay + k·hop, has all N frames:
        // with delay 1000, hop 2048 and N 8192, pair 0 needs writeTime ≥ 9192 and pair 1 needs
        // 11240.
        return state->delay + k * std::int64_t(state->hop) + std::int64_t(state->fftSize);
    };
    // One buffer may complete several pairs or none.
    while (responseEnd(state->nextFrame) <= state->writeTime) {
        const std::int64_t start = state->nextFrame * std::int64_t(state->hop);
        state->ring.fetchChannel(0, state->sourceFrame.Data(), state->fftSize, start);
        state->ring.fetchChannel(1, state->responseFrame.Data(), state->fftSize,
                                 start + state->delay);
        ++state->nextFrame;
        // Only the last pair this buffer completes publishes; the earlier ones still join the sums
        // and the step count.
        ComputeTransfer(*state, responseEnd(state->nextFrame) > state->writeTime);
    }
}

// Nothing computed since the restart yet: readers see zeros, not the old curve.
void KOTransferAnalyzer::PublishCleared() {
    // fftSize 0 tells CopyResults and Steps that nothing was computed; the vectors keep their old
    // values but are not read.
    Published& cleared = mResults.Back();
    cleared.fftSize = 0;
    cleared.steps = 0;
    mResults.Publish();
    SetNewData(true);
}

void KOTransferAnalyzer::ComputeTransfer(State& state, bool publish) {
    const KOComplexBuffer& sourceSpectrum = state.sourceBox.Forward(state.sourceFrame);
    const float* aRe = sourceSpectrum.Real().Data();
    const float* aIm = sourceSpectrum.Imag().Data();
    const KOComplexBuffer& responseSpectrum = state.responseBox.Forward(state.responseFrame);
    const float* bRe = responseSpectrum.Real().Data();
    const float* bIm = responseSpectrum.Imag().Data();
    const std::uint32_t bins = state.bins;
    double* gaa = state.gaa.data();
    double* gbb = state.gbb.data();
    double* gabRe = state.gabRe.data();
    double* gabIm = state.gabIm.data();
    for (std::uint32_t k = 0; k < bins; ++k) {
        const double ar = aRe[k], ai = aIm[k], br = bRe[k], bi = bIm[k];
        // conj(A)·B
        gabRe[k] += ar * br + ai * bi;
        gabIm[k] += ar * bi - ai * br;
        // Auto spectra |A|² and |B|², summed alongside the cross spectrum.
        gaa[k] += ar * ar + ai * ai;
        gbb[k] += br * br + bi * bi;
    }
    ++state.steps;
    // Published from the sums before the decay below, so the newest step counts with full weight.
    if (publish) {
        Published& out = mResults.Back();
        float* hRe = out.real.data();
        float* hIm = out.imag.data();
        float* coherence = out.coherence.data();
        for (std::uint32_t k = 0; k < bins; ++k) {
            // The product is checked as well: it can overflow to infinity when both sums are
            // large.
            const double autoProduct = gaa[k] * gbb[k];
            // A silent side (or a bin the window nulls) has no transfer function: 0, not NaN.
            if (!(gaa[k] > 0.0) || !(gbb[k] > 0.0) || !std::isfinite(autoProduct)) {
                hRe[k] = 0.0f;
                hIm[k] = 0.0f;
                coherence[k] = 0.0f;
                continue;
            }
            hRe[k] = float(gabRe[k] / gaa[k]);
            hIm[k] = float(gabIm[k] / gaa[k]);
            const double c = (gabRe[k] * gabRe[k] + gabIm[k] * gabIm[k]) / autoProduct;
            // !(c > 0) maps NaN and negatives to 0, and a value a few ulp above 1 is clamped to 1.
            coherence[k] = !(c > 0.0) ? 0.0f : float(std::min(c, 1.0));
        }
        out.fftSize = state.fftSize;
        out.steps = state.steps;
        mResults.Publish();
        SetNewData(true);
    }
    // Recomputed each step, so a new rate acts at once; at r = 1 the scaling is skipped and the
    // sums are plain totals. Scaling all four sums by one factor leaves H and coherence unchanged
    // and only weights older steps less.
    const double lambda = std::pow(double(mRate.load(std::memory_order_relaxed)),
                                   double(state.fftSize) / double(kRateReferenceSize));
    if (lambda != 1.0) {
        for (std::uint32_t k = 0; k < bins; ++k) {
            gaa[k] *= lambda;
            gbb[k] *= lambda;
            gabRe[k] *= lambda;
            gabIm[k] *= lambda;
        }
    }
}

void KOTransferAnalyzer::CopyResults(KOTransferResults& results, bool withPhase) {
    const std::lock_guard lock(InstrumentMutex());
    // Cleared before the take, so a result published after it is announced again through HasFresh
    // below.
    SetNewData(false);
    mResults.TakeNewest();
    const Published& in = mResults.Front();
    // Without buffers the newest result is still taken, but nothing is written.
    if (!results.HasBuffers())
        return;
    KOFloatBuffer& magnitude = *results.magnitude();
    KOFloatBuffer& phase = *results.phase();
    KOFloatBuffer& coherence = *results.coherence();
    const std::uint32_t length = magnitude.Length();
    // Results of length 16384 while 8192 is published are unusable: magnitude and coherence are
    // cleared, phase only when withPhase.
    const bool usable = in.fftSize != 0 && in.fftSize == length && phase.Length() == length &&
                        coherence.Length() == length;
    if (!usable) {
        magnitude.Clear();
        coherence.Clear();
        if (withPhase)
            phase.Clear();
    } else {
        const std::uint32_t bins = length / 2;
        float* m = magnitude.Data();
        float* p = phase.Data();
        float* c = coherence.Data();
        for (std::uint32_t k = 0; k < bins; ++k) {
            // |H|² = re² + im² over bins 0..N/2-1; the upper half of each buffer is left as it
            // was.
            m[k] = in.real[k] * in.real[k] + in.imag[k] * in.imag[k];
            c[k] = in.coherence[k];
        }
        if (withPhase)
            for (std::uint32_t k = 0; k < bins; ++k)
                p[k] = std::atan2(in.imag[k], in.real[k]);
    }
    magnitude.SetDecibel(false);
    phase.SetDecibel(true);
    coherence.SetDecibel(true);
    // A result published while we copied stays announced.
    if (mResults.HasFresh())
        SetNewData(true);
}

std::uint64_t KOTransferAnalyzer::Steps() {
    const std::lock_guard lock(InstrumentMutex());
    // Takes the newest first, so the count matches what CopyResults would show; 0 after a restart
    // until the first step.
    mResults.TakeNewest();
    return mResults.Front().fftSize != 0 ? mResults.Front().steps : 0;
}
