#pragma once

#include "analysers/KOFFTInstrumentWrapperBase.h"
#include "framework/KOLogarithmicInstrumentView.h"

#include <QVariantMap>

#include <memory>
#include <vector>

class KOInstrumentWrapper;

// The plot both FFT windows draw in: level over a logarithmic frequency axis from 50 Hz to the
// Nyquist frequency, with a fractional-octave resolution (the bands per octave of the view's axis,
// 1 to 24) that the octave bars and the smoothing of the traces follow. The resolution is saved
// with the view's bounds under "FFTView.octaveMode".
//
// The pointer is tracked over the whole view, so the frequency read-out follows it everywhere.
class KOFFTInstViewBase : public KOLogarithmicInstrumentView {
    Q_OBJECT
public:
    static inline const QString kOctaveModeKey = QStringLiteral("FFTView.octaveMode");
    static constexpr double kLowestShownFrequency = 50.0;
    static constexpr int kFewestBandsPerOctave = 1;
    static constexpr int kMostBandsPerOctave = 24;

    // nyquist: the audio device's Nyquist frequency, the upper bound of the view.
    explicit KOFFTInstViewBase(QWidget* parent = nullptr,
                               double nyquist = ZOLogViewMath::kDefaultNyquist);

    // Sets the magnitude limits the plot starts with.
    virtual void awakeFromNib() {}

    // 1 = whole octaves, 3 = third octaves, ... 24. Anything outside 1..24 is a programming error
    // (InternalInconsistencyException "octave Mode is < 0" or "invalid octave Mode").
    void setOctaveMode(int bandsPerOctave);
    int octaveMode() const;

    // The logarithmic view's settings plus "FFTView.octaveMode".
    QVariantMap settingsAsDictionary() const override;
    // The logarithmic view's keys, then the resolution; a missing or invalid resolution keeps
    // the current one.
    void restoreSettingsFromDictionary(const QVariantMap& dictionary) override;

protected:
    // The outer magnitude limits and the range shown within them, in dB.
    void setMagnitudeRange(float outerLower, float outerUpper, float lower, float upper);

    // Collector thread. The shown models of type Model in drawing order, snapshots (fixed
    // copies) first so that the models being measured are drawn over them, each with its traces
    // laid out for a layer `width` wide on the view's axis.
    template <typename Model>
    std::vector<Model*>
    modelsLaidOut(const std::vector<std::shared_ptr<KOInstrumentWrapper>>& models,
                  double width) const {
        std::vector<Model*> shown;
        for (const bool frozen : {true, false}) {
            for (const auto& each : models) {
                auto* model = dynamic_cast<Model*>(each.get());
                if (model != nullptr && model->show() && model->isFrozenCopy() == frozen)
                    shown.push_back(model);
            }
        }
        const TraceAxis axis = traceAxis();
        for (Model* model : shown)
            layOutTraces(*model, width, axis);
        return shown;
    }

private:
    struct TraceAxis {
        int bands = 0;
        double lower = 0.0;
        double upper = 0.0;
        double nyquist = 0.0;
    };
    TraceAxis traceAxis() const;
    static void layOutTraces(const KOFFTInstrumentWrapperBase& model, double width,
                             const TraceAxis& axis);
};
