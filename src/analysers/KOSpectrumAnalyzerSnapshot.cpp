/*
 * Builds, archives and restores a frozen spectrum measurement. createWithWrapper attaches the
 * wrapper's audio device before initWithWrapper runs, because initialisation reads that device's
 * rate first. It then copies the wrapper's title, flags, modes and spectra and writes dated notes.
 * Decoding runs the base class first, which settles the FFT size the three spectra are read at,
 * then reads the stored rate, falling back to the engine's. The rate sits in an atomic that
 * binSampleRate() reads.
 */
#include "analysers/KOSpectrumAnalyzerSnapshot.h"

#include "analysers/KOFloatBufferCoding.h"
#include "analysers/KOSpectrumAnalyzerWrapper.h"
#include "engine/KOFloatBuffer.h"
#include "framework/InstrumentAudioDevice.h"
#include "platform/log/Log.h"
#include "shell/DateValueFormatter.h"

#include <chrono>
#include <cmath>
#include <mutex>

using koru::platform::KeyedArchiver;
using koru::platform::KeyedUnarchiver;

namespace {

// A non-finite or non-positive nominal rate becomes 44100 Hz, so callers never get zero, a
// negative rate or NaN.
double engineSampleRate(const koru::framework::InstrumentAudioDevice& device) {
    const double rate = device.nominalSampleRate();
    return std::isfinite(rate) && rate > 0.0 ? rate : 44100.0;
}

} // namespace

std::unique_ptr<KOSpectrumAnalyzerSnapshot>
KOSpectrumAnalyzerSnapshot::createWithWrapper(KOSpectrumAnalyzerWrapper& wrapper) {
    auto snapshot = std::make_unique<KOSpectrumAnalyzerSnapshot>();
    // This must come before initialisation: initWithWrapper and engineSampleRate both read
    // audioDevice().
    snapshot->setAudioDevice(wrapper.audioDevice());
    snapshot->initWithWrapper(wrapper);
    return snapshot;
}

void KOSpectrumAnalyzerSnapshot::initWithWrapper(KOSpectrumAnalyzerWrapper& wrapper) {
    const QString source = wrapper.title();
    // The rate is fixed at creation, so later changes of the engine's rate leave the snapshot's
    // bin frequencies as they were.
    mSampleRate.store(engineSampleRate(audioDevice()));
    initWithName(QString::fromLatin1(kTitleFormat).arg(source), wrapper.FFTSize());
    setDrawAverage(wrapper.drawAverage());
    setDrawInstantaneous(wrapper.drawInstantaneous());
    setDrawPeak(wrapper.drawPeak());

    // One consistent set: the collector may be writing the wrapper's buffers right now.
    Spectra copies = wrapper.copyOfSpectra();
    {
        const std::lock_guard lock(modelLock());
        // Keeps the wrapper's copy only if it exists and has the length of this snapshot's own
        // buffer; otherwise it duplicates the own buffer. A 2048-long copy against a 4096-long own
        // buffer is dropped, so the three spectra always share one length.
        const auto sameLength = [](std::unique_ptr<KOFloatBuffer> copy, const KOFloatBuffer* own) {
            if (copy && copy->Length() == own->Length())
                return copy;
            return std::make_unique<KOFloatBuffer>(*own);
        };
        // The arguments go in the order instantaneous, peak, average, which differs from the order
        // the keys are encoded in.
        replaceSpectraLocked(sameLength(std::move(copies.instantaneous), instData()),
                             sameLength(std::move(copies.peak), peakData()),
                             sameLength(std::move(copies.average), avgData()));
    }

    setAccumulationMode(wrapper.accumulationMode());
    setOctaveMode(wrapper.octaveMode());
    setWindowType(wrapper.windowType());
    const koru::DateValueFormatter medium(QLocale(), koru::DateValueFormatter::MediumStyle,
                                          koru::DateValueFormatter::MediumStyle);
    setNotes(QString::fromLatin1(kNotesFormat)
                 .arg(source, medium.stringFromDate(std::chrono::system_clock::now())));
}

void KOSpectrumAnalyzerSnapshot::initWithCoder(KeyedUnarchiver& coder) {
    KOSpectrumAnaWrapperBase::initWithCoder(coder);
    // The FFT size the base has just decoded; each spectrum is read at this length.
    const std::uint32_t size = FFTSize();
    auto inst = KOFloatBufferCoding::decodeFloatBufferForKey(
        coder, QString::fromLatin1(kInstantaneousKey), size);
    auto avg =
        KOFloatBufferCoding::decodeFloatBufferForKey(coder, QString::fromLatin1(kAverageKey), size);
    auto peak =
        KOFloatBufferCoding::decodeFloatBufferForKey(coder, QString::fromLatin1(kPeakKey), size);
    {
        const std::lock_guard lock(modelLock());
        replaceSpectraLocked(std::move(inst), std::move(peak), std::move(avg));
    }
    // Read leniently: a damaged rate costs only the rate, not the snapshot.
    const QVariant stored = coder.decodeValue(QString::fromLatin1(kSampleRateKey));
    bool number = false;
    // A string is refused outright, even one that reads as a number such as "48000". number then
    // stays false and the fallback branch runs.
    const double rate = stored.typeId() == QMetaType::QString ? 0.0 : stored.toDouble(&number);
    if (number && std::isfinite(rate) && rate > 0.0) {
        mSampleRate.store(rate);
    } else {
        // Only a value that is present but unusable is logged; an absent key gives an invalid
        // QVariant and falls back silently.
        if (stored.isValid())
            koru::log::warn("Spectrum snapshot \"{}\": the archived sample rate \"{}\" is "
                            "unusable; taken as the engine's",
                            title().toStdString(), stored.toString().toStdString());
        mSampleRate.store(engineSampleRate(audioDevice()));
    }
}

// Writes the same keys initWithCoder reads, with the rate as a double, so a reload keeps the rate
// the snapshot was created at.
void KOSpectrumAnalyzerSnapshot::encodeWithCoder(KeyedArchiver& coder) const {
    KOSpectrumAnaWrapperBase::encodeWithCoder(coder);
    KOFloatBufferCoding::encodeFloatBuffer(coder, *instData(),
                                           QString::fromLatin1(kInstantaneousKey));
    KOFloatBufferCoding::encodeFloatBuffer(coder, *avgData(), QString::fromLatin1(kAverageKey));
    KOFloatBufferCoding::encodeFloatBuffer(coder, *peakData(), QString::fromLatin1(kPeakKey));
    coder.encodeDouble(QString::fromLatin1(kSampleRateKey), mSampleRate.load());
}
