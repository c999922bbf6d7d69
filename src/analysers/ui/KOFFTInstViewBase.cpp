/*
 * Base for the FFT plot views. It keeps the fractional-octave resolution in the logarithmic view's
 * math object and saves and restores it alongside the base view's settings. It also lays out each
 * shown model's trace drawing data on the view's current axis, which is read once under the math
 * object's mutex and then applied to every trace.
 */
#include "analysers/ui/KOFFTInstViewBase.h"

#include "framework/KOFFTDrawingData.h"
#include "platform/exceptions/InternalInconsistencyException.h"
#include "platform/log/Log.h"
#include "utility/ZODictionary.h"

using koru::platform::InternalInconsistencyException;

KOFFTInstViewBase::KOFFTInstViewBase(QWidget* parent, double nyquist)
    : KOLogarithmicInstrumentView(parent, nyquist) {
    setMouseTracking(true);
    setLowFrequencyBound(float(kLowestShownFrequency));
    setHiFrequencyBound(float(nyquist));
}

void KOFFTInstViewBase::setOctaveMode(int bandsPerOctave) {
    InternalInconsistencyException::check(bandsPerOctave >= kFewestBandsPerOctave,
                                          "octave Mode is < 0");
    InternalInconsistencyException::check(bandsPerOctave <= kMostBandsPerOctave,
                                          "invalid octave Mode");
    // The band count changes under layerMutex, so code holding that mutex sees either the old or
    // the new resolution.
    const std::lock_guard lock(layerMutex());
    logViewMath().setOctaveMode(bandsPerOctave);
}

int KOFFTInstViewBase::octaveMode() const {
    return logViewMath().bandsPerOctave();
}

QVariantMap KOFFTInstViewBase::settingsAsDictionary() const {
    QVariantMap settings = KOLogarithmicInstrumentView::settingsAsDictionary();
    settings.insert(kOctaveModeKey, octaveMode());
    return settings;
}

void KOFFTInstViewBase::restoreSettingsFromDictionary(const QVariantMap& dictionary) {
    KOLogarithmicInstrumentView::restoreSettingsFromDictionary(dictionary);
    try {
        // A missing key gives 0, which fails the lower check and throws; the catch keeps the
        // current resolution. The base settings are restored first, so they survive that failure.
        setOctaveMode(ZODictionary::intForKey(dictionary, kOctaveModeKey, 0));
    } catch (const InternalInconsistencyException& error) {
        koru::log::info("view settings keep the octave resolution {}: {}", octaveMode(),
                        error.what());
    }
}

void KOFFTInstViewBase::setMagnitudeRange(float outerLower, float outerUpper, float lower,
                                          float upper) {
    setMagLimits(outerLower, outerUpper);
    setLoMagLimit(lower);
    setHiMagLimit(upper);
}

KOFFTInstViewBase::TraceAxis KOFFTInstViewBase::traceAxis() const {
    const ZOLogViewMath& math = logViewMath();
    // The four axis values are read under one lock, so they come from one consistent state.
    const std::lock_guard lock(math.mutex());
    return {math.bandsPerOctave(), math.lowFrequency(), math.highFrequency(), math.nyquist()};
}

void KOFFTInstViewBase::layOutTraces(const KOFFTInstrumentWrapperBase& model, double width,
                                     const TraceAxis& axis) {
    // A snapshot's bins belong to the rate it was taken at.
    const double own = model.binSampleRate() / 2.0;
    for (int trace = 0; trace < KOFFTInstrumentWrapperBase::kTraceCount; ++trace)
        model.drawingDataForTrace(trace)->UpdateParameters(axis.bands, axis.lower, axis.upper,
                                                           width, own > 0.0 ? own : axis.nyquist);
}
