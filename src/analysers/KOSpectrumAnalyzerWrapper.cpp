/*
 * Drives a live spectrum measurement around one KOSpectrumAnalyzer, created by the first
 * setFFTSize call and added to the audio device as an input client. A wrapper is set up either by
 * createWithFFTSize then initWithFFTSize, or by initWithCoder from an archive; both end with a
 * reset of peak and average. On each collector cycle shouldCollect gates collectEach, which pulls
 * every queued spectrum into the instantaneous buffer under the model lock and folds it into the
 * average and peak-hold buffers. The peak fall rate is kept in decibels by the base and as a
 * linear factor in an atomic that collection reads.
 */
#include "analysers/KOSpectrumAnalyzerWrapper.h"

#include "analysers/KOSpectrumAnalyzerSnapshot.h"
#include "engine/KOFloatBuffer.h"
#include "engine/KOSpectrumAnalyzer.h"
#include "framework/ChannelSourceArchive.h"
#include "framework/InstrumentAudioDevice.h"
#include "platform/exceptions/InternalInconsistencyException.h"
#include "platform/fourcc/FourCC.h"
#include "platform/log/Log.h"

#include <algorithm>
#include <cmath>
#include <mutex>

using koru::platform::KeyedArchiver;
namespace ChannelSourceArchive = koru::framework::ChannelSourceArchive;
using koru::platform::KeyedUnarchiver;

namespace {

// Archives of both classes are readable whether or not this program made a wrapper yet.
const bool registeredAtStart = (KOSpectrumAnalyzerWrapper::registerArchiveClasses(), true);

// Counts wrappers titled by initWithFFTSize across the process. It is never decremented, so
// numbers are not reused.
std::atomic<int> gWrappersMade{0};

// The engine never has more channels than this; an index from a file beyond it is damage.
constexpr qint64 kMaximumChannels = 256;

} // namespace

// call_once lets the static initialiser and any later caller use this without registering twice.
void KOSpectrumAnalyzerWrapper::registerArchiveClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerArchiveClass<KOSpectrumAnalyzerWrapper>(QString::fromLatin1(kClassName));
        registerArchiveClass<KOSpectrumAnalyzerSnapshot>(
            QString::fromLatin1(KOSpectrumAnalyzerSnapshot::kClassName));
    });
}

std::unique_ptr<KOSpectrumAnalyzerWrapper>
KOSpectrumAnalyzerWrapper::createWithFFTSize(std::uint32_t size,
                                             koru::framework::InstrumentAudioDevice* device) {
    auto wrapper = std::make_unique<KOSpectrumAnalyzerWrapper>();
    if (device)
        wrapper->setAudioDevice(*device);
    wrapper->initWithFFTSize(size);
    return wrapper;
}

KOSpectrumAnalyzerWrapper::KOSpectrumAnalyzerWrapper() {
    (void)registeredAtStart;
}

KOSpectrumAnalyzerWrapper::~KOSpectrumAnalyzerWrapper() = default;

void KOSpectrumAnalyzerWrapper::initWithFFTSize(std::uint32_t size) {
    // fetch_add returns the old count, so the first wrapper is "Analyzer 1".
    const int number = gWrappersMade.fetch_add(1) + 1;
    initWithName(QString::fromLatin1(kTitleFormat).arg(number), size);
    setAvgRate(kDefaultAverageRate);
    setPeakFallRate(kDefaultPeakFallRate);
    resetPeak();
}

// The base decoding runs first; setInputChannel below throws if no analyser exists after it.
void KOSpectrumAnalyzerWrapper::initWithCoder(KeyedUnarchiver& coder) {
    KOSpectrumAnaWrapperBase::initWithCoder(coder);
    // The stored index applies first (0 when absent), so a channel is chosen even when the saved
    // source is missing or cannot be resolved.
    setInputChannel(coder.decodeInt(QString::fromLatin1(kInputChannelKey), 0));
    // Where the saved source is now; without it the number stands.
    if (const auto choice =
            ChannelSourceArchive::restore(audioDevice(),
                                          coder.decodeValue(ChannelSourceArchive::sourceKey(
                                              QString::fromLatin1(kInputChannelKey))),
                                          title())) {
        // A gone choice's index names no channel (a waiting one's is its ticket).
        if (!choice->gone)
            setInputChannel(choice->index);
        else if (mAnalyzer)
            mAnalyzer->MarkChannelGone(*choice);
    }
    // An absent key reads 0, which passes the check and means no averaging: the weight is 1, so
    // each fold takes the instantaneous spectrum as it is.
    const double rate = coder.decodeDouble(QString::fromLatin1(kAverageRateKey), 0.0);
    // A negative or non-finite weight would divide by zero or poison every bin for good.
    if (!(rate >= 0.0 && std::isfinite(rate))) {
        koru::log::warn("Spectrum: the archived averaging rate {} is unusable; using {}", rate,
                        kDefaultAverageRate);
        setAvgRate(kDefaultAverageRate);
    } else {
        setAvgRate(float(rate));
    }
    // There is no check here because setPeakFallRate clamps; an absent key's 0 means no fall.
    setPeakFallRate(float(coder.decodeDouble(QString::fromLatin1(kPeakFallRateKey), 0.0)));
    // Levels start from the floor, as they do after initWithFFTSize.
    resetPeak();
}

void KOSpectrumAnalyzerWrapper::encodeWithCoder(KeyedArchiver& coder) const {
    KOSpectrumAnaWrapperBase::encodeWithCoder(coder);
    coder.encodeDouble(QString::fromLatin1(kAverageRateKey), avgRate());
    coder.encodeDouble(QString::fromLatin1(kPeakFallRateKey), peakFallRate());
    coder.encodeInt(QString::fromLatin1(kInputChannelKey), inputChannel());
    if (mAnalyzer) {
        const QVariant source = ChannelSourceArchive::describe(audioDevice(), mAnalyzer->Choice());
        if (source.isValid())
            coder.encodeValue(
                ChannelSourceArchive::sourceKey(QString::fromLatin1(kInputChannelKey)), source);
    }
}

void KOSpectrumAnalyzerWrapper::setFFTSize(std::uint32_t requested) {
    bool created = false;
    {
        const std::lock_guard lock(modelLock());
        // acceptedFFTSize may refuse the request and keep the current size.
        const std::uint32_t size = acceptedFFTSize(requested, FFTSize());
        // Only the first call builds the analyser; later calls resize it in place, so its
        // registration with the device stays.
        if (!mAnalyzer) {
            mAnalyzer = std::make_unique<KOSpectrumAnalyzer>(
                size, koru::platform::fourCC("hann"), KOSpectrumAnalyzer::QueueSpan{kQueuedFrames});
            created = true;
        } else {
            mAnalyzer->SetFFTSize(size);
        }
        // What the analyser really computes decides the buffers, never the request.
        resizeSpectraLocked(mAnalyzer->FFTSize());
    }
    // Outside the model lock: registration may wait for the engine, or show the safe-mode alert.
    if (created)
        registerAnalyzer();
    // Sent even when the size was refused, so listeners re-read the size actually in use.
    notifyFFTSizeChanged();
}

void KOSpectrumAnalyzerWrapper::registerAnalyzer() {
    audioDevice().addInputClient(mAnalyzer.get());
}

std::uint32_t KOSpectrumAnalyzerWrapper::FFTSize() const {
    // Until the analyser exists, the base's stored size stands in.
    return mAnalyzer ? mAnalyzer->FFTSize() : KOSpectrumAnaWrapperBase::FFTSize();
}

std::uint32_t KOSpectrumAnalyzerWrapper::windowType() const {
    return mAnalyzer ? mAnalyzer->WindowType() : koru::platform::fourCC("hann");
}

void KOSpectrumAnalyzerWrapper::setWindowType(std::uint32_t type) {
    {
        const std::lock_guard lock(modelLock());
        if (mAnalyzer)
            mAnalyzer->SetWindowType(type);
    }
    KOSpectrumAnaWrapperBase::setWindowType(type);
}

qint64 KOSpectrumAnalyzerWrapper::inputChannel() const {
    // -1 marks that no analyser exists yet.
    return mAnalyzer ? qint64(mAnalyzer->Channel()) : -1;
}

void KOSpectrumAnalyzerWrapper::setInputChannel(qint64 channel) {
    koru::platform::InternalInconsistencyException::check(mAnalyzer != nullptr, kAnalyzerIsNull);
    // Out-of-range input is clamped and logged rather than refused: -4 becomes 0 and 300 becomes
    // 255.
    if (channel < 0 || channel >= kMaximumChannels) {
        const qint64 clamped = std::clamp<qint64>(channel, 0, kMaximumChannels - 1);
        koru::log::warn("Spectrum: input channel {} does not exist; using channel {}", channel,
                        clamped);
        channel = clamped;
    }
    mAnalyzer->SetChannel(std::uint32_t(channel));
}

// Positive values and NaN both fail rate <= 0 and become 0 (no fall). Negative values are floored
// at -2 dB, so -5 becomes -2 and -0.3 stays -0.3.
void KOSpectrumAnalyzerWrapper::setPeakFallRate(float rate) {
    // NaN falls to 0 too: no fall rather than a peak that becomes NaN.
    const float clamped = !(rate <= 0.0f) ? 0.0f : std::max(rate, kLowestPeakFallRate);
    KOSpectrumAnaWrapperBase::setPeakFallRate(clamped);
    // Turns the decibel rate into a multiplier applied on each fold: -0.3 dB gives 10^(-0.015),
    // about 0.966, and 0 dB gives 1.
    mLinearPeakFallRate.store(std::pow(10.0f, clamped / 20.0f), std::memory_order_relaxed);
}

void KOSpectrumAnalyzerWrapper::resetPeak() {
    const std::lock_guard lock(modelLock());
    resetLevels();
}

void KOSpectrumAnalyzerWrapper::resetLevels() {
    // A null buffer is skipped; the instantaneous buffer is never touched here.
    for (KOFloatBuffer* buffer : {peakData(), avgData()}) {
        if (buffer == nullptr)
            continue;
        buffer->Fill(kResetLevel);
        // The floor is linear: a decibel flag left from the last size change would show it as
        // 0 dB until averaging starts.
        buffer->SetDecibel(false);
    }
}

bool KOSpectrumAnalyzerWrapper::shouldCollect() {
    KOSpectrumAnalyzer* analyzer = mAnalyzer.get();
    // Uses the same gate as collectEach. A paused analyser passes it, so its last spectrum keeps
    // being folded again.
    if (analyzer == nullptr || (!analyzer->HasNewData() && !analyzer->IsPaused()))
        return false;
    // Nothing is folded until the fourth spectrum since the size was set, so before that there is
    // nothing new to redraw.
    return analyzer->Analyses() > kSpectraBeforeAveraging;
}

void KOSpectrumAnalyzerWrapper::collectEach(
    const std::function<void(std::span<const float> bins)>& each) {
    const std::lock_guard lock(modelLock());
    KOSpectrumAnalyzer* analyzer = mAnalyzer.get();
    // The gate is checked again under the lock, because shouldCollect's answer may have changed by
    // the time collection starts.
    if (analyzer == nullptr || (!analyzer->HasNewData() && !analyzer->IsPaused()))
        return;
    // Both rates are read once, so every spectrum in this pass folds with the same values.
    const float rate = avgRate();
    const float fall = linearPeakFallRate();
    // The callback runs once per queued spectrum, oldest first, after the analyser has written
    // that spectrum into the instantaneous buffer. folded holds how many there were.
    const std::uint32_t folded =
        analyzer->CollectEach(*instData(), [&](std::uint32_t number, bool startsAfresh) {
            // After a break in the input the levels drop to the floor before this spectrum, so
            // nothing from before the break survives.
            if (startsAfresh)
                resetLevels();
            if (number <= kSpectraBeforeAveraging)
                return;
            fold(rate, fall);
            if (each) {
                const KOFloatBuffer& inst = *instData();
                // Only the first half of the buffer is passed: Length()/2 bins, which is 1024 for
                // a length of 2048.
                each(std::span<const float>(inst.Data(), inst.Length() / 2));
            }
        });
    // Spectra the audio thread could not keep for this collection are missing from the average
    // and the peak hold: said, never passed over.
    const std::uint64_t missed = analyzer->MissedSpectra();
    // MissedSpectra is a running total, so only the growth since the last report is logged: totals
    // of 10 and then 14 log 4, with 14 in all.
    if (missed != mMissedReported) {
        koru::log::warn("{}: {} spectra were left out of the average and the peak hold, the "
                        "collector came too late ({} in all)",
                        title().toStdString(), missed - mMissedReported, missed);
        mMissedReported = missed;
    }
    // Paused, nothing new comes: the last spectrum is folded again.
    if (folded == 0 && analyzer->IsPaused() && analyzer->Analyses() > kSpectraBeforeAveraging)
        fold(rate, fall);
}

// Updates average and peak in place over the first half of the instantaneous buffer; the caller
// holds the model lock.
void KOSpectrumAnalyzerWrapper::fold(float rate, float fall) {
    const KOFloatBuffer& inst = *instData();
    KOFloatBuffer& peak = *peakData();
    KOFloatBuffer& avg = *avgData();
    const std::uint32_t bins = inst.Length() / 2;
    const float* in = inst.Data();
    float* peaks = peak.Data();
    float* averages = avg.Data();
    const float weight = rate + 1.0f;
    for (std::uint32_t k = 0; k < bins; ++k) {
        const float held = std::max(peaks[k], in[k]);
        // With R = 25, an average of 0.01 and an input of 0.1, the result is (0.25 + 0.1) / 26,
        // about 0.0135. Each new spectrum weighs 1/(R+1).
        const float averaged = (averages[k] * rate + in[k]) / weight;
        averages[k] = std::min(std::max(averaged, kResetLevel), kHighestLevel);
        // The clip comes before the fall factor. A held 1.0 with a factor of 0.966 leaves this
        // fold at 0.966 and keeps shrinking by that factor until a louder input lifts it.
        peaks[k] = std::min(std::max(held, kResetLevel), kHighestLevel) * fall;
    }
    // Both results are linear, so any decibel flag left from before is cleared.
    avg.SetDecibel(false);
    peak.SetDecibel(false);
}

// Without an analyser the pause is ignored, and the base's pause state does not change either.
void KOSpectrumAnalyzerWrapper::setPause(bool pause) {
    if (!mAnalyzer)
        return;
    mAnalyzer->SetPaused(pause);
    KOSpectrumAnaWrapperBase::setPause(pause);
}
