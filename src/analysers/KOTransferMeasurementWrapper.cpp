/*
 * Implements transfer-function measurements. A base wrapper owns the magnitude, phase and
 * coherence results and points the three drawing traces at them; a live subclass feeds those
 * results from a KOTransferAnalyzer registered with the audio device. The live wrapper also runs a
 * delay finder. A single-shot timer starts it after creation or a channel change when self-start
 * is on; KODelayFinderRun measures and calls back into delayComputation, which lists the result
 * and applies or refuses the delay. The model lock guards the results, the analyser and the trace
 * buffers, and each trace's own lock is taken inside it while buffers are swapped. Archives carry
 * the channels and their saved sources, the window, the averaging rate, the finder's results and
 * the applied delay, which is restored after the channels.
 */
#include "analysers/KOTransferMeasurementWrapper.h"

#include "analysers/KODelayFinderData.h"
#include "analysers/KODelayFinderRun.h"
#include "analysers/KOTransferSnapshot.h"
#include "engine/KOFloatBuffer.h"
#include "engine/KOTransferAnalyzer.h"
#include "framework/ChannelSourceArchive.h"
#include "framework/InstrumentAudioDevice.h"
#include "framework/KOColorAdditions.h"
#include "framework/KOFFTDrawingData.h"
#include "framework/KOInstrumentController.h"
#include "platform/exceptions/InternalInconsistencyException.h"
#include "platform/formatter/KOStandardNumberFormatters.h"
#include "platform/fourcc/FourCC.h"
#include "platform/log/Log.h"
#include "shell/NumberValueFormatter.h"
#include "utility/KODistanceFormatter.h"

#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>

using koru::platform::KeyedArchiver;
using koru::platform::KeyedUnarchiver;
namespace ChannelSourceArchive = koru::framework::ChannelSourceArchive;

namespace {

// Registration runs during static initialisation, so archives decode before any wrapper exists.
const bool registeredAtStart = (KOTransferMeasurementWrapper::registerArchiveClasses(), true);

// Numbers the titles that initWithFFTSize gives; the first wrapper gets 1.
std::atomic<int> gRealtimeMade{0};
// Shared by the whole process and read each time the start timer is armed, so a change applies to
// the next arming in every wrapper.
std::atomic<bool> gDelayFinderStartsItself{true};
// A function-local static: it is constructed on first use and shared by all wrappers.
std::function<void(const QString&)>& delayFinderNotifier() {
    static std::function<void(const QString&)> notifier;
    return notifier;
}

// clampedChannel clamps channel indices to 0..255.
constexpr qint64 kMaximumChannels = 256;
constexpr const char* kDistanceUnitNotification = "KORUNot.changeDistanceUnit";

// The plot holds a trace lock only while it draws that trace.
void lockTrace(KOFFTDrawingData& data) {
    // Yields between attempts instead of blocking on the lock.
    while (!data.TryLock())
        std::this_thread::yield();
}

} // namespace

// ---------------------------------------------------------------- KOTransferMeasurementWrapper

bool KOTransferMeasurementWrapper::isValidFFTSize(std::uint32_t size) {
    // Accepts only powers of two inside the analyser's range; 0 fails has_single_bit.
    return std::has_single_bit(size) && size >= kMinimumFFTSize && size <= kMaximumFFTSize;
}

// Registers all five archive classes once per process, whichever caller comes first.
void KOTransferMeasurementWrapper::registerArchiveClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerArchiveClass<KORTTransferMeasWrapper>(
            QString::fromLatin1(KORTTransferMeasWrapper::kClassName));
        registerArchiveClass<KOTransferSnapshot>(
            QString::fromLatin1(KOTransferSnapshot::kClassName));
        registerArchiveClass<KOTransferAccu>(QString::fromLatin1(KOTransferAccu::kClassName));
        registerArchiveClass<KOTransferAverage>(QString::fromLatin1(KOTransferAverage::kClassName));
        registerArchiveClass<KOTransferDifference>(
            QString::fromLatin1(KOTransferDifference::kClassName));
    });
}

KOTransferMeasurementWrapper::KOTransferMeasurementWrapper() {
    (void)registeredAtStart;
    // Any change of the distance unit re-emits delayChanged, so delay strings formatted in the old
    // unit are redrawn.
    mDistanceUnitObserver = koru::platform::observeNotification(
        QString::fromLatin1(kDistanceUnitNotification), nullptr,
        [this](const koru::platform::Notification&) { emit delayChanged(); });
}

KOTransferMeasurementWrapper::~KOTransferMeasurementWrapper() = default;

// The offset starts at 0, and the phase and coherence traces start hidden with drawing mode 0.
void KOTransferMeasurementWrapper::initWithName(const QString& title, std::uint32_t fftSize) {
    KOFFTInstrumentWrapperBase::initWithName(title, fftSize);
    setOffset(0.0);
    setDrawingMode(0, kPhaseTrace);
    setDrawingMode(0, kCoherenceTrace);
    setDraws(false, kPhaseTrace);
    setDraws(false, kCoherenceTrace);
}

void KOTransferMeasurementWrapper::initWithCoder(KeyedUnarchiver& coder) {
    KOFFTInstrumentWrapperBase::initWithCoder(coder);
    // An absent key reads 0.
    const qint64 stored = coder.decodeInt(QString::fromLatin1(kDelayOffsetKey), 0);
    // Stored as a 32-bit value.
    setDelayOffset(qint64(std::int32_t(stored)));
    // The traces' offset comes from their dictionaries; keep it within its limits.
    setOffset(offset());
}

void KOTransferMeasurementWrapper::encodeWithCoder(KeyedArchiver& coder) const {
    KOFFTInstrumentWrapperBase::encodeWithCoder(coder);
    // Written as a full integer; the reader keeps only its low 32 bits.
    coder.encodeInt(QString::fromLatin1(kDelayOffsetKey), delayOffset());
}

void KOTransferMeasurementWrapper::setFFTSize(std::uint32_t requested) {
    // An invalid request keeps the current size if that size is valid, and kWindowFFTSize
    // otherwise. For example, 3000 fails the power-of-two test.
    std::uint32_t size = requested;
    if (!isValidFFTSize(size)) {
        const std::uint32_t current = FFTSize();
        size = isValidFFTSize(current) ? current : kWindowFFTSize;
        koru::log::warn("Transfer: an FFT size of {} is not one of the analyser's (powers of two "
                        "from {} to {}); keeping {}",
                        requested, kMinimumFFTSize, kMaximumFFTSize, size);
    }
    {
        const std::lock_guard lock(modelLock());
        std::unique_ptr<KOTransferResults> results;
        // Existing results are copied and resized, so their values carry over; without buffers, a
        // fresh set of the new size is made.
        if (mResults && mResults->HasBuffers()) {
            results = std::make_unique<KOTransferResults>(*mResults);
            if (results->magnitude()->Length() != size)
                results->ResizeTo(size);
        } else {
            results = std::make_unique<KOTransferResults>(size);
        }
        // The size and the results change under one lock, so no reader sees one without the other.
        storeFFTSize(size);
        replaceResultsLocked(std::move(results));
    }
    // Sent after the lock has been released.
    notifyFFTSizeChanged();
}

void KOTransferMeasurementWrapper::replaceResultsLocked(
    std::unique_ptr<KOTransferResults> results) {
    // After the swap, results holds the old set. It stays alive until every trace points at the
    // new buffers.
    std::swap(mResults, results);
    // Listed in trace order: magnitude, phase, coherence.
    KOFloatBuffer* buffers[] = {mResults->magnitude(), mResults->phase(), mResults->coherence()};
    for (int trace = 0; trace < kTraceCount; ++trace) {
        KOFFTDrawingData& data = *drawingDataForTrace(trace);
        // Each trace is locked in turn, so the plot never draws from a buffer while it is being
        // replaced.
        lockTrace(data);
        data.SetBuffer(buffers[trace]);
        data.Unlock();
    }
    // The old results go when `results` leaves scope: no trace points at them any more.
}

double KOTransferMeasurementWrapper::offset() const {
    // Only the magnitude trace's drawing data holds the offset.
    return magDrawingData()->offset();
}

void KOTransferMeasurementWrapper::setOffset(double value) {
    // NaN becomes 0; any other value is clamped to ±kOffsetLimit.
    const double clamped = std::isnan(value) ? 0.0 : std::clamp(value, -kOffsetLimit, kOffsetLimit);
    const std::lock_guard lock(modelLock());
    magDrawingData()->setOffset(clamped);
}

bool KOTransferMeasurementWrapper::inverts() const {
    return magDrawingData()->invert();
}

void KOTransferMeasurementWrapper::setInverts(bool inverts) {
    const std::lock_guard lock(modelLock());
    magDrawingData()->setInvert(inverts);
}

bool KOTransferMeasurementWrapper::drawMagDetails() const {
    return magDrawingData()->showDetails();
}

void KOTransferMeasurementWrapper::setDrawMagDetails(bool draws) {
    magDrawingData()->setShowDetails(draws);
}

void KOTransferMeasurementWrapper::copyTransferResult(KOTransferResults& destination) {
    const std::lock_guard lock(modelLock());
    // Without results, the destination is left untouched.
    if (mResults)
        destination = *mResults;
}

void KOTransferMeasurementWrapper::setDelayOffset(qint64 offset) {
    // Stored atomically, then announced, because the shown delay counts from this offset.
    mDelayOffset.store(offset);
    emit delayChanged();
}

QString KOTransferMeasurementWrapper::delayOffsetString() {
    // An unformattable value gives an empty string.
    return KODistanceFormatter::sharedDistanceFormatter()
        .stringForObjectValue(QVariant::fromValue(delayOffset()))
        .value_or(QString());
}

void KOTransferMeasurementWrapper::setDelayOffsetString(const QString& text) {
    QVariant value;
    // Text that does not parse, or parses to nothing, leaves the offset as it is.
    if (KODistanceFormatter::sharedDistanceFormatter().getObjectValue(&value, text) &&
        value.isValid())
        setDelayOffset(value.toLongLong());
}

QString KOTransferMeasurementWrapper::sourceDelayString() {
    return KODistanceFormatter::sharedDistanceFormatter()
        .stringForObjectValue(QVariant::fromValue(sourceDelay()))
        .value_or(QString());
}

void KOTransferMeasurementWrapper::setSourceDelayString(const QString& text) {
    // Same rule as for the offset; a parsed value goes through setSourceDelay, which adds the
    // offset.
    QVariant value;
    if (KODistanceFormatter::sharedDistanceFormatter().getObjectValue(&value, text) &&
        value.isValid())
        setSourceDelay(value.toLongLong());
}

QStringList KOTransferMeasurementWrapper::headers() const {
    // Column order of the export: frequency, magnitude, phase, coherence.
    return {QString::fromLatin1(kFrequencyHeader), QString::fromLatin1(kMagnitudeHeader),
            QString::fromLatin1(kPhaseHeader), QString::fromLatin1(kCoherenceHeader)};
}

bool KOTransferMeasurementWrapper::prepareDataForExporting(KODataExporter&) {
    // The sample rate is read before the lock is taken.
    const double rate = delegateSampleRate();
    std::array<std::unique_ptr<KOFloatBuffer>, kTraceCount> copies;
    {
        const std::lock_guard lock(modelLock());
        // Without results there is nothing to export, and false tells the caller so.
        if (!mResults || !mResults->HasBuffers())
            return false;
        // Copies are taken under the lock, so the conversions below run without holding it.
        copies = {std::make_unique<KOFloatBuffer>(*mResults->magnitude()),
                  std::make_unique<KOFloatBuffer>(*mResults->phase()),
                  std::make_unique<KOFloatBuffer>(*mResults->coherence())};
    }
    // All three traces must have one length; otherwise an internal inconsistency exception is
    // raised.
    for (auto& copy : copies)
        koru::platform::InternalInconsistencyException::check(copy->Length() == copies[0]->Length(),
                                                              kExportLengthMismatch);
    // Only the magnitude copy is turned into decibels; phase and coherence are exported as stored.
    copies[0]->ToDecibels(0, 1.0f);
    // Non-finite values, such as an infinite decibel level, are replaced by the floor, so the
    // export holds only finite numbers.
    for (auto& copy : copies)
        replaceNonFiniteByFloor(*copy);
    setExportData(std::move(copies), rate);
    return true;
}

std::shared_ptr<koru::ValueFormatter>
KOTransferMeasurementWrapper::formatterForHeader(const QString&) {
    // Every header gets the same formatter with exactly two decimals and a leading digit, so 0.5
    // prints as 0.50 and 3.14159 as 3.14.
    koru::platform::NumberFormatter formatter = KOStandardNumberFormatters::standardFormatter();
    formatter.setAllowsFloats(true);
    formatter.setMinimumFractionDigits(2);
    formatter.setMaximumFractionDigits(2);
    formatter.setMinimumIntegerDigits(1);
    return std::make_shared<koru::NumberValueFormatter>(formatter);
}

std::optional<QString> KOTransferMeasurementWrapper::unitForHeader(const QString& key) const {
    // Coherence, and any unknown key, have no unit.
    if (key == QLatin1String(kFrequencyHeader))
        return QString::fromLatin1(kFrequencyUnit);
    if (key == QLatin1String(kMagnitudeHeader))
        return QString::fromLatin1(kLevelUnit);
    if (key == QLatin1String(kPhaseHeader))
        return QString::fromLatin1(kPhaseUnit);
    return std::nullopt;
}

// ---------------------------------------------------------------- KORTTransferMeasWrapper

std::unique_ptr<KORTTransferMeasWrapper>
KORTTransferMeasWrapper::createWithFFTSize(std::uint32_t size,
                                           koru::framework::InstrumentAudioDevice* device) {
    // The device is attached before initialisation, because the setup steps use audioDevice().
    auto wrapper = std::make_unique<KORTTransferMeasWrapper>();
    if (device)
        wrapper->setAudioDevice(*device);
    wrapper->initWithFFTSize(size);
    return wrapper;
}

void KORTTransferMeasWrapper::setDelayFinderStartsItself(bool starts) {
    // Only affects later armings of the start timer; a timer already running still fires.
    gDelayFinderStartsItself.store(starts);
}

bool KORTTransferMeasWrapper::delayFinderStartsItself() {
    return gDelayFinderStartsItself.load();
}

void KORTTransferMeasWrapper::setDelayFinderNotifier(std::function<void(const QString&)> notifier) {
    // Replaces the notifier shared by all wrappers.
    delayFinderNotifier() = std::move(notifier);
}

KORTTransferMeasWrapper::KORTTransferMeasWrapper()
    : mDelayFinderStartTimer(std::make_unique<QTimer>()),
      mDelayFinderResults(std::make_unique<KODelayFinderResults>()) {
    // A reload of the audio properties restarts the analyser's spectra.
    mAudioPropertiesObserver = koru::platform::observeNotification(
        QString::fromLatin1(KOInstrumentController::kReloadAudioPropNotification), nullptr,
        [this](const koru::platform::Notification&) { resetAspec(); });
    // Single-shot: each arming gives at most one automatic start, after kDelayFinderStartDelay.
    mDelayFinderStartTimer->setSingleShot(true);
    mDelayFinderStartTimer->setInterval(kDelayFinderStartDelay);
    QObject::connect(mDelayFinderStartTimer.get(), &QTimer::timeout, this,
                     [this] { invokeDelayFinderFromTimer(); });
    // The delay-finder window follows every change of the delay or the offset.
    QObject::connect(this, &KOTransferMeasurementWrapper::delayChanged, mDelayFinderResults.get(),
                     &KODelayFinderResults::announceDelayChange);
    // The run calls back into this wrapper. It uses delayComputation for each result, the device
    // to register the finder, a signal for status changes, and the device's loop timing for the
    // source and response pair.
    mDelayFinderRun = std::make_unique<KODelayFinderRun>(
        this,
        [this](const std::shared_ptr<KODelayFinderData>& data) { return delayComputation(data); },
        [this](ZOInputClient* finder) { audioDevice().addInputClient(finder); },
        delayFinderNotifier(), [this] { emit delayFinderStatusChanged(); },
        [this](std::uint32_t source, std::uint32_t response) {
            const std::uint32_t channels[] = {source, response};
            return audioDevice().loopTimingOf(channels);
        });
}

KORTTransferMeasWrapper::~KORTTransferMeasWrapper() {
    // The observer and the timer go first, so neither can call back into a wrapper that is being
    // torn down.
    mAudioPropertiesObserver = {};
    mDelayFinderStartTimer->stop();
    // A pending completion is dropped without being called.
    mDelayCalcCompletion = {};
    // Each of the two leaves the engine in its destructor, the finder first.
    const std::lock_guard lock(modelLock());
    mDelayFinderRun.reset();
    mAnalyzer.reset();
}

void KORTTransferMeasWrapper::initWithFFTSize(std::uint32_t size) {
    // fetch_add returns the old count, so numbering starts at 1.
    const int number = gRealtimeMade.fetch_add(1) + 1;
    initWithName(QString::fromLatin1(kTitleFormat).arg(number), size);
    const QColor coherence = color3();
    // The coherence colour is the third colour with its blue removed and alpha 0.6.
    setColor(QColor::fromRgbF(coherence.redF(), coherence.greenF(), 0.0f, 0.6f), kCoherenceTrace);
    setColor(KOColorAdditions::nextColor(), kPhaseTrace);
    // A new wrapper schedules its own delay search when self-start is on.
    createADelayFinderInFuture();
}

void KORTTransferMeasWrapper::initWithCoder(KeyedUnarchiver& coder) {
    KOTransferMeasurementWrapper::initWithCoder(coder);
    // Creates the analyser before the channels, window, averaging rate and delay below are
    // applied, so each of them reaches it.
    setupAnalyzer();
    setSourceChannel(coder.decodeInt(QString::fromLatin1(kSourceChannelKey), 0));
    // Absent keys give source 0 and response 1.
    setResponseChannel(coder.decodeInt(QString::fromLatin1(kResponseChannelKey), 1));
    // Where the saved sources are now; without them the numbers stand. Set one by one, as the
    // delegate's "next channel" rule does not apply to a restore.
    const auto restore = [&](const char* key, void (KOTransferAnalyzer::*set)(std::uint32_t),
                             void (KOTwoChannelInstrument::*markGone)(KOChannelChoice::Value)) {
        // Restores one saved source. A gone source is marked through the two-channel instrument; a
        // present one sets the analyser's index. Nothing happens without a saved source or an
        // analyser.
        const auto choice = ChannelSourceArchive::restore(
            audioDevice(),
            coder.decodeValue(ChannelSourceArchive::sourceKey(QString::fromLatin1(key))), title());
        if (!choice || !mAnalyzer)
            return;
        const std::lock_guard lock(modelLock());
        if (choice->gone)
            (mAnalyzer.get()->*markGone)(*choice);
        else
            (mAnalyzer.get()->*set)(choice->index);
    };
    restore(kSourceChannelKey, &KOTransferAnalyzer::SetSourceChannel,
            &KOTwoChannelInstrument::MarkChannelAGone);
    restore(kResponseChannelKey, &KOTransferAnalyzer::SetResponseChannel,
            &KOTwoChannelInstrument::MarkChannelBGone);
    // An absent key reads 0, and 0 keeps the current window.
    const qint64 window = coder.decodeInt(QString::fromLatin1(kWindowTypeKey), 0);
    // The int32 round trip mirrors encodeWithCoder, so window codes with the high bit set come
    // back intact.
    if (window != 0)
        setWindowType(std::uint32_t(std::int32_t(window)));
    const double rate =
        coder.decodeDouble(QString::fromLatin1(kAveragingRateKey), double(kDefaultAveragingRate));
    // An out-of-range value is replaced, not clamped: NaN, infinities and anything outside the
    // limits all take the default.
    if (!std::isfinite(rate) || rate < kLowestAveragingRate || rate > kHighestAveragingRate) {
        koru::log::warn("Transfer: the archived averaging rate {} is unusable; using {}", rate,
                        kDefaultAveragingRate);
        setAveragingRate(kDefaultAveragingRate);
    } else {
        setAveragingRate(float(rate));
    }
    // The delay finder's result list is restored under its own key.
    mDelayFinderResults->decode(coder, QString::fromLatin1(KODelayFinderResults::kArchiveKey));
    // After the channels, which start the analyser over at no delay. An older session without
    // the delay searches for it, as the channels' setting has just asked.
    if (coder.containsKey(QString::fromLatin1(kAppliedDelayKey)))
        restoreAppliedDelay(coder.decodeInt(QString::fromLatin1(kAppliedDelayKey), 0));
}

// Stops the start timer before anything else, so a start armed by the channel setters does not
// search again.
void KORTTransferMeasWrapper::restoreAppliedDelay(qint64 delay) {
    // The delay the measurement had stands, none included (a refused search leaves it so): a
    // finder started by itself would show none until it hears the signal, and every start would
    // add its result to the list, refused or not.
    mDelayFinderStartTimer->stop();
    if (!mAnalyzer)
        return;
    // Out-of-range values are logged, then clamped into 0..kMaximumDelay: -5 becomes 0.
    if (delay < 0 || delay > KOTransferAnalyzer::kMaximumDelay)
        koru::log::warn("Transfer: the archived delay of {} samples is outside 0..{}; clamped",
                        delay, KOTransferAnalyzer::kMaximumDelay);
    mAnalyzer->SetDelay(std::clamp<qint64>(delay, 0, KOTransferAnalyzer::kMaximumDelay));
    // The spectra restart at the restored delay.
    mAnalyzer->ResetSpectra();
    emit delayChanged();
}

void KORTTransferMeasWrapper::encodeWithCoder(KeyedArchiver& coder) const {
    KOTransferMeasurementWrapper::encodeWithCoder(coder);
    coder.encodeInt(QString::fromLatin1(kSourceChannelKey), sourceChannel());
    coder.encodeInt(QString::fromLatin1(kResponseChannelKey), responseChannel());
    if (mAnalyzer) {
        // Pairs each channel key with its analyser choice, so each saved source goes under a key
        // derived from its channel key.
        const std::pair<const char*, KOChannelChoice::Value> choices[] = {
            {kSourceChannelKey, mAnalyzer->ChoiceA()}, {kResponseChannelKey, mAnalyzer->ChoiceB()}};
        for (const auto& [key, choice] : choices) {
            const QVariant source = ChannelSourceArchive::describe(audioDevice(), choice);
            if (source.isValid())
                coder.encodeValue(ChannelSourceArchive::sourceKey(QString::fromLatin1(key)),
                                  source);
        }
    }
    // Written as int32, matching what initWithCoder reads back.
    coder.encodeInt(QString::fromLatin1(kWindowTypeKey), qint64(std::int32_t(windowType())));
    coder.encodeDouble(QString::fromLatin1(kAveragingRateKey), averagingRate());
    mDelayFinderResults->encode(coder, QString::fromLatin1(KODelayFinderResults::kArchiveKey));
    // 0 is written when no analyser exists.
    coder.encodeInt(QString::fromLatin1(kAppliedDelayKey), mAnalyzer ? mAnalyzer->Delay() : 0);
}

// Does nothing once an analyser exists, so callers may call it freely.
void KORTTransferMeasWrapper::setupAnalyzer() {
    if (mAnalyzer)
        return;
    // Uses the base's stored size if the analyser can take it, and kDefaultFFTSize otherwise.
    const std::uint32_t size = isValidFFTSize(KOFFTInstrumentWrapperBase::FFTSize())
                                   ? KOFFTInstrumentWrapperBase::FFTSize()
                                   : kDefaultFFTSize;
    {
        const std::lock_guard lock(modelLock());
        mAnalyzer = std::make_unique<KOTransferAnalyzer>(size, koru::platform::fourCC("hann"));
    }
    // Registered outside the model lock; each new analyser then starts at the default averaging
    // rate.
    audioDevice().addInputClient(mAnalyzer.get());
    setAveragingRate(kDefaultAveragingRate);
}

void KORTTransferMeasWrapper::setFFTSize(std::uint32_t size) {
    koru::log::info("set FFTSize of {}: {}", title().toStdString(), size);
    // The base validates the size, resizes the results and notifies a first time.
    KOTransferMeasurementWrapper::setFFTSize(size);
    setupAnalyzer();
    koru::platform::InternalInconsistencyException::check(mAnalyzer != nullptr, kAnalyzerIsNull);
    {
        const std::lock_guard lock(modelLock());
        // The analyser takes the size the base accepted, not the request.
        mAnalyzer->SetFFTSize(KOFFTInstrumentWrapperBase::FFTSize());
    }
    // Again now that the analyser computes the new size: the window reads it from there.
    notifyFFTSizeChanged();
}

std::uint32_t KORTTransferMeasWrapper::FFTSize() const {
    // Until the analyser exists, the base's stored size stands in.
    return mAnalyzer ? mAnalyzer->FFTSize() : KOFFTInstrumentWrapperBase::FFTSize();
}

std::uint32_t KORTTransferMeasWrapper::windowType() const {
    return mAnalyzer ? mAnalyzer->WindowType() : koru::platform::fourCC("hann");
}

void KORTTransferMeasWrapper::setWindowType(std::uint32_t type) {
    {
        const std::lock_guard lock(modelLock());
        if (mAnalyzer)
            mAnalyzer->SetWindowType(type);
    }
    KOTransferMeasurementWrapper::setWindowType(type);
}

qint64 KORTTransferMeasWrapper::clampedChannel(qint64 channel) {
    // A value in range is returned as is, without a log. Otherwise it is clamped: -3 becomes 0 and
    // 300 becomes 255.
    if (channel >= 0 && channel < kMaximumChannels)
        return channel;
    const qint64 clamped = std::clamp<qint64>(channel, 0, kMaximumChannels - 1);
    koru::log::warn("Transfer: input channel {} does not exist; using channel {}", channel,
                    clamped);
    return clamped;
}

bool KORTTransferMeasWrapper::sourceChannelGone() const {
    return mAnalyzer && mAnalyzer->ChoiceA().gone;
}

bool KORTTransferMeasWrapper::responseChannelGone() const {
    return mAnalyzer && mAnalyzer->ChoiceB().gone;
}

bool KORTTransferMeasWrapper::sourceChannelWaiting() const {
    return mAnalyzer && mAnalyzer->ChoiceA().waiting;
}

bool KORTTransferMeasWrapper::responseChannelWaiting() const {
    return mAnalyzer && mAnalyzer->ChoiceB().waiting;
}

qint64 KORTTransferMeasWrapper::sourceChannel() const {
    // -1 when no analyser exists.
    return mAnalyzer ? qint64(mAnalyzer->SourceChannel()) : -1;
}

qint64 KORTTransferMeasWrapper::responseChannel() const {
    return mAnalyzer ? qint64(mAnalyzer->ResponseChannel()) : -1;
}

void KORTTransferMeasWrapper::setSourceChannel(qint64 channel) {
    // The other channel's setter is passed for the delegate's next-channel rule.
    setChannel(channel, &KOTransferAnalyzer::SetSourceChannel,
               &KOTransferAnalyzer::SetResponseChannel);
}

void KORTTransferMeasWrapper::setResponseChannel(qint64 channel) {
    setChannel(channel, &KOTransferAnalyzer::SetResponseChannel,
               &KOTransferAnalyzer::SetSourceChannel);
}

void KORTTransferMeasWrapper::setChannel(qint64 channel, ChannelSetter chosen,
                                         ChannelSetter other) {
    // Creates the analyser if needed; the check then guards the member-pointer calls below.
    setupAnalyzer();
    koru::platform::InternalInconsistencyException::check(mAnalyzer != nullptr, kAnalyzerIsNull);
    // The delegate is asked before the model lock is taken.
    const bool patchNext =
        delegate() != nullptr && delegate()->shouldPatchToNextConsecutiveChannel(this);
    const std::lock_guard lock(modelLock());
    const auto ch = std::uint32_t(clampedChannel(channel));
    (mAnalyzer.get()->*chosen)(ch);
    // With the rule on, setting one channel to 4 sets the other to the device's channel after
    // index 4.
    if (patchNext)
        (mAnalyzer.get()->*other)(audioDevice().channelAfterIndex(ch));
    emit channelsChanged();
    emit delayChanged();
    // A running finder follows the new channels; an idle one has its start rescheduled.
    channelsChangedForDelayFinder();
}

qint64 KORTTransferMeasWrapper::sourceDelay() const {
    // Nothing to show while the delay is being measured.
    if (!mAnalyzer || !mDelayFinderRun->status().isEmpty())
        return 0;
    // Shown relative to the offset: a delay of 480 samples with an offset of 100 reads 380.
    return qint64(mAnalyzer->Delay()) - delayOffset();
}

void KORTTransferMeasWrapper::setSourceDelay(qint64 delay) {
    if (!mAnalyzer)
        return;
    // The analyser's delay is the whole delay, which is the shown delay plus the offset.
    const qint64 total = delayOffset() + delay;
    if (total < 0 || total > KOTransferAnalyzer::kMaximumDelay)
        koru::log::warn("Transfer: a delay of {} samples is outside 0..{}; clamped", total,
                        KOTransferAnalyzer::kMaximumDelay);
    mAnalyzer->SetDelay(total);
    // The spectra restart, because they were taken at the old delay.
    mAnalyzer->ResetSpectra();
    emit delayChanged();
}

void KORTTransferMeasWrapper::setRefToDelayTime() {
    // Makes the current delay the reference, so sourceDelay then reads 0.
    if (mAnalyzer)
        setDelayOffset(mAnalyzer->Delay());
}

float KORTTransferMeasWrapper::averagingRate() const {
    // The analyser keeps a fraction, so 0.25 is shown as 25; -1 without an analyser.
    return mAnalyzer ? mAnalyzer->AveragingRate() * 100.0f : -1.0f;
}

void KORTTransferMeasWrapper::setAveragingRate(float percent) {
    if (!mAnalyzer)
        return;
    // NaN takes the default; any other value is clamped to the limits before being divided by 100.
    const float clamped = std::isnan(percent)
                              ? kDefaultAveragingRate
                              : std::clamp(percent, kLowestAveragingRate, kHighestAveragingRate);
    mAnalyzer->SetAveragingRate(clamped / 100.0f);
}

void KORTTransferMeasWrapper::setPaused(bool paused) {
    // Calls SetAnalyzerPaused, which is separate from the SetPaused that setPause uses.
    if (mAnalyzer)
        mAnalyzer->SetAnalyzerPaused(paused);
}

bool KORTTransferMeasWrapper::isPaused() const {
    // Reported as paused when no analyser exists.
    return mAnalyzer ? mAnalyzer->IsAnalyzerPaused() : true;
}

void KORTTransferMeasWrapper::setPause(bool pause) {
    // The base's pause state changes first, then the analyser's.
    KOTransferMeasurementWrapper::setPause(pause);
    if (mAnalyzer)
        mAnalyzer->SetPaused(pause);
}

void KORTTransferMeasWrapper::resetAspec() {
    if (mAnalyzer)
        mAnalyzer->ResetSpectra();
}

bool KORTTransferMeasWrapper::shouldCollect() {
    // A paused analyser is collected too.
    return mAnalyzer && (mAnalyzer->HasNewData() || mAnalyzer->IsPaused());
}

void KORTTransferMeasWrapper::collect() {
    const std::lock_guard lock(modelLock());
    if (!mAnalyzer || !transferResults())
        return;
    // The phase is copied only when drawTrace2() is true; the finder run is then collected in the
    // same cycle.
    mAnalyzer->CopyResults(*transferResults(), drawTrace2());
    // Lock order: the model lock, then the run's own.
    mDelayFinderRun->collect();
}

void KORTTransferMeasWrapper::copyTransferResult(KOTransferResults& destination) {
    const std::lock_guard lock(modelLock());
    if (!mAnalyzer || !transferResults())
        return;
    // Always with phase: a hidden phase trace leaves the model's own phase stale.
    KOTransferResults fresh(*transferResults());
    // The copy is made from the model's results, so the phase copy leaves the model's own buffers
    // unchanged.
    mAnalyzer->CopyResults(fresh, true);
    destination = fresh;
}

bool KORTTransferMeasWrapper::prepareDataForExporting(KODataExporter& exporter) {
    {
        const std::lock_guard lock(modelLock());
        // Refreshes the model with the phase included before the base copies it for export.
        if (mAnalyzer && transferResults())
            mAnalyzer->CopyResults(*transferResults(), true);
    }
    return KOTransferMeasurementWrapper::prepareDataForExporting(exporter);
}

// ---------------------------------------------------------------- delay finder

QString KORTTransferMeasWrapper::delayFinderStatus() const {
    return mDelayFinderRun->status();
}

bool KORTTransferMeasWrapper::canStartDelayFinder() const {
    // A new start is allowed only while no run is active.
    return !mDelayFinderRun->isRunning();
}

void KORTTransferMeasWrapper::createADelayFinderInFuture() {
    // Stopping first makes each call restart the full delay; with self-start off, the timer stays
    // stopped.
    mDelayFinderStartTimer->stop();
    if (delayFinderStartsItself())
        mDelayFinderStartTimer->start();
}

void KORTTransferMeasWrapper::invokeDelayFinderFromTimer() {
    // A timer start counts as not requested, so its result may be left off a full list.
    startDelayFinder({}, false);
}

void KORTTransferMeasWrapper::computeDelayWithCompletionBlock(Completion completion) {
    // A requested run's steady result is listed even when the list is full.
    startDelayFinder(std::move(completion), true);
}

void KORTTransferMeasWrapper::startDelayFinder(Completion completion, bool requested) {
    if (!mAnalyzer)
        return;
    // The run's own mutex guards the start; the engine is not entered under the model lock.
    if (!mDelayFinderRun->start(mAnalyzer->SourceChannel(), mAnalyzer->ResponseChannel()))
        return;
    // Stored only after a successful start, so a refused start leaves the flag and the completion
    // of an earlier run alone.
    mDelayFinderRequested = requested;
    mDelayCalcCompletion = std::move(completion);
    mDelayFinderStartTimer->stop();
    // The shown delay reads 0 from now on, and the status has changed.
    emit delayChanged();
}

void KORTTransferMeasWrapper::channelsChangedForDelayFinder() {
    // mAnalyzer is taken as present here, since setChannel checks it just before.
    if (mDelayFinderRun->isRunning())
        mDelayFinderRun->setChannels(mAnalyzer->SourceChannel(), mAnalyzer->ResponseChannel());
    else
        createADelayFinderInFuture();
}

QString KORTTransferMeasWrapper::delayComputation(const std::shared_ptr<KODelayFinderData>& data) {
    // Numbered on from the newest result: the oldest ones go once the list is full.
    int number = mDelayFinderResults->count() + 1;
    // With 3 listed results and the newest name ending in 7, the number becomes 8. If the newest
    // ends in 2, the count-based 4 stands.
    if (const auto newest = mDelayFinderResults->at(mDelayFinderResults->count() - 1)) {
        bool numbered = false;
        // The last space-separated word of the name is read as the number; a name that does not
        // end in a number leaves the count-based value.
        const int last = newest->name().section(QLatin1Char(' '), -1).toInt(&numbered);
        if (numbered && last >= number)
            number = last + 1;
    }
    data->setName(QString::fromLatin1(kDelayFinderResultNameFormat).arg(title()).arg(number));
    // A run whose loop moved under it shows nothing worth keeping over a listed result.
    const bool unsteady = data->unsteadyLoop() != 0;
    // A result is listed when it was asked for and is steady, or when the list still has room;
    // otherwise it is only logged.
    if ((mDelayFinderRequested && !unsteady) ||
        mDelayFinderResults->count() < KODelayFinderResults::kMaximumResults)
        mDelayFinderResults->add(data);
    else
        koru::log::info("{}: the delay finder's result \"{}\" was {} and the list is full; it "
                        "is not listed, so that no listed result goes",
                        title().toStdString(), data->name().toStdString(),
                        unsteady ? "unsteady" : "not asked for");
    const std::optional<std::int64_t> found = data->foundDelay();
    const std::optional<std::int64_t> delay = data->delayToApply();
    if (delay) {
        // The measured delay is the whole delay between the channels: the offset only changes
        // where the shown delay counts from.
        mDelayFinderReport = KODelayFinderRun::delayReadout(*delay);
        // With an offset of 100 and a delay of 480, setSourceDelay(380) sets the analyser's delay
        // back to 480.
        setSourceDelay(*delay - delayOffset());
    } else {
        ++mRefusedDelayResults;
        // A found but unusable delay is shown in the leading format; with no delay found at all,
        // the data's own explanation is shown.
        mDelayFinderReport = found ? QString::fromLatin1(kLeadingDelayFormat)
                                         .arg(KODelayFinderRun::delayReadout(*found))
                                   : data->noUsableDelayText();
        koru::log::warn("{}: the delay finder's result is not applied (peak at {}, {:.1f} times "
                        "the noise floor, next peak {:.2f} of it): {}; the delay stays at {} "
                        "samples",
                        title().toStdString(), data->findPeakPosition(), data->peakToFloor(),
                        data->nextPeakRatio(), mDelayFinderReport.toStdString(),
                        mAnalyzer ? mAnalyzer->Delay() : 0);
        // The spectra restart at the unchanged delay, and delayChanged refreshes the status.
        resetAspec();
        emit delayChanged();
    }
    // One completion per request: a later run started by the timer must not call it again.
    Completion completion = std::move(mDelayCalcCompletion);
    // Moved out and cleared before the call, so it runs at most once, and a search started from
    // inside the completion keeps its own completion.
    mDelayCalcCompletion = {};
    if (completion)
        completion(*this, data);
    // A refused delay reports the reason; an applied one reports the shown delay string.
    if (!delay)
        return KODelayFinderRun::notificationText(title(), mDelayFinderReport);
    return KODelayFinderRun::notificationText(title(), sourceDelayString());
}

ChannelOutage KORTTransferMeasWrapper::inputOutage() const {
    // Without an analyser, an empty outage.
    return mAnalyzer ? mAnalyzer->Outage() : ChannelOutage{};
}
