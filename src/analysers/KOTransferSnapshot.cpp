/*
 * Takes frozen copies of transfer measurements and keeps them at the right frequencies when the
 * engine's sample rate changes. A snapshot copies a live model's results, delay and trace
 * settings. It stores magnitude in decibels, along with the sample rate those results were laid
 * out for. On a reload-audio notification it stretches the stored buffers to the new rate. The
 * accumulator and average build on the snapshot to keep a running mean of pushed measurements, and
 * the difference subtracts one measurement from another. Every read or write of the stored results
 * happens under modelLock(), and a result built from another measurement is always copied before
 * this object's lock is taken.
 */
#include "analysers/KOTransferSnapshot.h"

#include "analysers/KOFloatBufferCoding.h"
#include "engine/KOFloatBuffer.h"
#include "framework/InstrumentAudioDevice.h"
#include "framework/KOColorAdditions.h"
#include "framework/KOFFTDrawingData.h"
#include "framework/KOInstrumentController.h"
#include "platform/log/Log.h"

#include <algorithm>
#include <cmath>
#include <mutex>

using koru::platform::KeyedArchiver;
using koru::platform::KeyedUnarchiver;

namespace {

// Shared by every difference ever made. Each creation gets a distinct number even if two are made
// at once, so the titles run "Difference 1", "Difference 2", and so on.
std::atomic<int> gDifferencesMade{0};

double engineSampleRate(const koru::framework::InstrumentAudioDevice& device) {
    const double rate = device.nominalSampleRate();
    // A non-finite or non-positive rate, such as NaN or 0 from a device that reports nothing,
    // falls back to 44100 Hz, so callers never store an unusable rate.
    return std::isfinite(rate) && rate > 0.0 ? rate : 44100.0;
}

// Results of `length` holding what `measurement` shows now, magnitude in decibels.
std::unique_ptr<KOTransferResults> resultsOf(KOTransferMeasurementWrapper& measurement,
                                             std::uint32_t length) {
    // Sized to the measurement's own FFT size, which may differ from `length`; the resize below
    // reconciles them.
    auto results = std::make_unique<KOTransferResults>(measurement.FFTSize());
    measurement.copyTransferResult(*results);
    // If the copy left no buffers, fresh results of the measurement's size are used instead, so
    // the magnitude() dereference below always has a buffer.
    if (!results->HasBuffers())
        results = std::make_unique<KOTransferResults>(measurement.FFTSize());
    // Only the magnitude length is checked. When it differs from the requested length, the whole
    // result is resized, which is how a smaller measurement is brought up to a larger target.
    if (results->magnitude()->Length() != length)
        results->ResizeTo(length);
    // Done last, so every caller receives decibel magnitudes whatever size the results were copied
    // at.
    results->MagnitudeToDecibels();
    return results;
}

} // namespace

// ---------------------------------------------------------------- KOTransferSnapshot

std::unique_ptr<KOTransferSnapshot>
KOTransferSnapshot::createWithRealtime(KORTTransferMeasWrapper& model) {
    auto snapshot = std::make_unique<KOTransferSnapshot>();
    // The device has to be set before the init, because initWithName reads audioDevice() to pick
    // the starting sample rate.
    snapshot->setAudioDevice(model.audioDevice());
    snapshot->initWithRealtime(model);
    return snapshot;
}

KOTransferSnapshot::KOTransferSnapshot() {
    // The token is kept in mRateObserver for the snapshot's lifetime; the lambda captures `this`
    // directly.
    mRateObserver = koru::platform::observeNotification(
        QString::fromLatin1(KOInstrumentController::kReloadAudioPropNotification), nullptr,
        [this](const koru::platform::Notification&) {
            // The rate is read from the device when the notification arrives, then sent through
            // the same validation and stretch as any other rate change.
            sampleRateChanged(engineSampleRate(audioDevice()));
        });
}

KOTransferSnapshot::~KOTransferSnapshot() = default;

void KOTransferSnapshot::initWithName(const QString& title, std::uint32_t fftSize) {
    KOTransferMeasurementWrapper::initWithName(title, fftSize);
    // The starting rate comes from the device; an archive or a later notification may replace it.
    mSampleRate.store(engineSampleRate(audioDevice()));
    setDrawingMode(0, kMagnitudeTrace);
    // transferResults() is shared with other users of the model, so even setting a flag is done
    // under the model lock.
    const std::lock_guard lock(modelLock());
    transferResults()->magnitude()->SetDecibel(true);
}

void KOTransferSnapshot::initWithRealtime(KORTTransferMeasWrapper& model) {
    // For example, a model titled "Mic 1" gives "Snapshot of Mic 1"; the FFT size is taken from
    // the model.
    initWithName(QString::fromLatin1(kTitleFormat).arg(model.title()), model.FFTSize());
    setResults(resultsOf(model, FFTSize()));
    // Stores the model's sourceDelay() as shown. This snapshot's own sourceDelay() later subtracts
    // its own delayOffset() from the stored value.
    mSourceDelay = model.sourceDelay();
    for (int trace = 0; trace < kTraceCount; ++trace)
        drawingDataForTrace(trace)->CopySettingsFrom(*model.drawingDataForTrace(trace));
    // A fresh colour for the magnitude trace tells the snapshot apart from the model whose trace
    // settings it just copied.
    setColor(KOColorAdditions::nextColor(), kMagnitudeTrace);
}

void KOTransferSnapshot::setResults(std::unique_ptr<KOTransferResults> results) {
    const std::lock_guard lock(modelLock());
    replaceResultsLocked(std::move(results));
}

void KOTransferSnapshot::initWithCoder(KeyedUnarchiver& coder) {
    // The base state is restored first; FFTSize() used below then sizes the decoded results.
    KOTransferMeasurementWrapper::initWithCoder(coder);
    const double rate = coder.decodeDouble(QString::fromLatin1(kSampleRateKey), 0.0);
    // The negated comparison also catches NaN. A missing "sr" key decodes as 0.0, so it takes the
    // warning path and the engine's rate.
    if (!(rate > 0.0) || !std::isfinite(rate)) {
        koru::log::warn("Transfer: the archived sample rate {} is unusable; using the engine's",
                        rate);
        mSampleRate.store(engineSampleRate(audioDevice()));
    } else {
        mSampleRate.store(rate);
    }
    // An archive without "delay" restores a delay of 0.
    mSourceDelay = coder.decodeInt(QString::fromLatin1(kDelayKey), 0);
    auto results = KOFloatBufferCoding::decodeTransferResultsForKey(
        coder, QString::fromLatin1(kResultsKey), FFTSize());
    if (!results || !results->HasBuffers())
        results = std::make_unique<KOTransferResults>(FFTSize());
    // Stored magnitudes are decibels; a damaged one decoded as zeros reads 0 dB, not silence.
    results->magnitude()->SetDecibel(true);
    results->phase()->SetDecibel(true);
    results->coherence()->SetDecibel(true);
    // Goes through setResults so the replacement happens under the model lock.
    setResults(std::move(results));
}

void KOTransferSnapshot::encodeWithCoder(KeyedArchiver& coder) const {
    KOTransferMeasurementWrapper::encodeWithCoder(coder);
    coder.encodeDouble(QString::fromLatin1(kSampleRateKey), mSampleRate.load());
    // The raw stored delay is written, not the offset-adjusted sourceDelay(), so reading it back
    // restores the same value.
    coder.encodeInt(QString::fromLatin1(kDelayKey), mSourceDelay);
    // modelLock() is only reachable on a non-const object, hence the cast in this const method.
    const std::lock_guard lock(const_cast<KOTransferSnapshot*>(this)->modelLock());
    KOFloatBufferCoding::encodeTransferResult(coder, *transferResults(),
                                              QString::fromLatin1(kResultsKey));
}

void KOTransferSnapshot::sampleRateChanged(double newRate) {
    // The engine reports its rate at single precision.
    const double rate = double(float(newRate));
    if (!(rate > 0.0) || !std::isfinite(rate))
        return;
    const std::lock_guard lock(modelLock());
    const double old = mSampleRate.load();
    // A repeated notification at an unchanged rate leaves the buffers untouched.
    if (old == rate)
        return;
    // Stretches from the old rate to the new one, for example 44100 to 48000, before the new rate
    // is stored. Both steps happen under the lock, so readers never see buffers and rate out of
    // step.
    transferResults()->Stretch(old, rate);
    mSampleRate.store(rate);
}

// ---------------------------------------------------------------- KOTransferAccu

std::unique_ptr<KOTransferAccu>
KOTransferAccu::createWithFFTSize(std::uint32_t size,
                                  koru::framework::InstrumentAudioDevice* device) {
    auto accu = std::make_unique<KOTransferAccu>();
    // With no device given, setAudioDevice is skipped.
    if (device)
        accu->setAudioDevice(*device);
    accu->initWithFFTSize(size);
    return accu;
}

void KOTransferAccu::initWithFFTSize(std::uint32_t size) {
    initWithName(QString::fromLatin1(kTitle), size);
    // The magnitude trace of an accumulator is opaque green.
    setColor(QColor::fromRgbF(0.0f, 1.0f, 0.0f, 1.0f), kMagnitudeTrace);
}

void KOTransferAccu::initWithCoder(KeyedUnarchiver& coder) {
    KOTransferSnapshot::initWithCoder(coder);
    const qint64 count = coder.decodeInt(QString::fromLatin1(kCountKey), 0);
    // Out-of-range counts are clamped: an archived -5 becomes 0, and 5000000000 becomes
    // 4294967295.
    mCount.store(std::uint32_t(std::clamp<qint64>(count, 0, UINT32_MAX)));
}

void KOTransferAccu::encodeWithCoder(KeyedArchiver& coder) const {
    KOTransferSnapshot::encodeWithCoder(coder);
    coder.encodeInt(QString::fromLatin1(kCountKey), mCount.load());
}

void KOTransferAccu::pushToAccu(KOTransferMeasurementWrapper& measurement) {
    if (&measurement == this)
        return;
    const std::uint32_t incomingSize = measurement.FFTSize();
    // The accumulator only ever grows. A larger measurement raises its FFT size, and a smaller one
    // leaves the size unchanged.
    if (incomingSize > FFTSize())
        setFFTSize(incomingSize);
    // Taken before our lock: the measurement's copy takes its own model lock.
    std::unique_ptr<KOTransferResults> incoming = resultsOf(measurement, FFTSize());
    const std::lock_guard lock(modelLock());
    KOTransferResults& own = *transferResults();
    // k is the number already averaged, so each push weighs equally with all earlier ones. For
    // example, with k = 2, acc = -10 and add = -16 give (-20 - 16) / 3 = -12. When k = 0 the
    // incoming value is copied as it is.
    const float k = float(mCount.load());
    KOFloatBuffer* targets[] = {own.magnitude(), own.phase(), own.coherence()};
    const KOFloatBuffer* sources[] = {incoming->magnitude(), incoming->phase(),
                                      incoming->coherence()};
    for (int i = 0; i < 3; ++i) {
        float* acc = targets[i]->Data();
        const float* add = sources[i]->Data();
        // If the lengths differ, only the common leading part is averaged and the rest of the
        // target is kept.
        const std::uint32_t length = std::min(targets[i]->Length(), sources[i]->Length());
        for (std::uint32_t n = 0; n < length; ++n)
            acc[n] = (acc[n] * k + add[n]) / (k + 1.0f);
    }
    own.magnitude()->SetDecibel(true);
    // Incremented only after averaging, so the next push divides by one more.
    mCount.fetch_add(1);
}

void KOTransferAccu::resetAspec() {
    const std::lock_guard lock(modelLock());
    KOTransferResults& own = *transferResults();
    // Clearing every buffer and setting the count to 0 makes the next push copy its measurement
    // verbatim.
    own.magnitude()->Clear();
    own.phase()->Clear();
    own.coherence()->Clear();
    own.magnitude()->SetDecibel(true);
    mCount.store(0);
}

// ---------------------------------------------------------------- KOTransferAverage

std::unique_ptr<KOTransferAverage>
KOTransferAverage::createWithMeasurements(const QString& title, std::uint32_t size,
                                          const QList<KOTransferMeasurementWrapper*>& measurements,
                                          koru::framework::InstrumentAudioDevice* device) {
    auto average = std::make_unique<KOTransferAverage>();
    if (device)
        average->setAudioDevice(*device);
    average->initWithFFTSize(size);
    // The title is set after initWithFFTSize, which would otherwise leave it as "Accu".
    average->setTitle(title);
    // Null entries are skipped. A measurement larger than `size` still raises the FFT size through
    // pushToAccu.
    for (KOTransferMeasurementWrapper* measurement : measurements)
        if (measurement != nullptr)
            average->pushToAccu(*measurement);
    return average;
}

// ---------------------------------------------------------------- KOTransferDifference

std::unique_ptr<KOTransferDifference>
KOTransferDifference::createWithMeasurements(KOTransferMeasurementWrapper& first,
                                             KOTransferMeasurementWrapper& second) {
    auto difference = std::make_unique<KOTransferDifference>();
    difference->setAudioDevice(first.audioDevice());
    // fetch_add returns the previous count, so the first difference gets number 1.
    const int number = gDifferencesMade.fetch_add(1) + 1;
    // Two sizes are compared at the larger, so neither loses resolution and the lengths agree.
    const std::uint32_t size = std::max(first.FFTSize(), second.FFTSize());
    difference->initWithName(QString::fromLatin1(kTitleFormat).arg(number), size);
    // Each copy takes its measurement's own lock separately, before the difference is stored under
    // this object's lock.
    std::unique_ptr<KOTransferResults> minuend = resultsOf(first, size);
    std::unique_ptr<KOTransferResults> subtrahend = resultsOf(second, size);
    // Both magnitudes are already in decibels here. The result is written into minuend, which then
    // becomes the difference's results.
    minuend->difference(*subtrahend);
    difference->setResults(std::move(minuend));
    return difference;
}
