#pragma once

#include "framework/KOInstrumentWindow.h"
#include "framework/KOLogarithmicInstrumentView.h"

#include <QSize>

#include <memory>

namespace koru::analysers {

// The size an analyser window whose whole area is its plot opens at.
inline constexpr QSize kPlotWindowSize{520, 320};

// A window whose whole area is a new plot of type View over 0 Hz .. `nyquist`; `view` is set to
// the plot.
template <typename View>
std::unique_ptr<KOInstrumentWindow> makePlotWindow(double nyquist, View*& view) {
    auto window = std::make_unique<KOInstrumentWindow>();
    view = new View(window.get(), nyquist);
    window->setCentralWidget(view);
    window->resize(kPlotWindowSize);
    return window;
}

// The bounds an analyser plot starts with and returns to on reset: 50 Hz to the Nyquist
// frequency, the magnitude range given in dB.
inline void resetPlotBounds(KOLogarithmicInstrumentView& view, double nyquist, float lowerMag,
                            float upperMag) {
    view.setLowFrequencyBound(50.0f);
    view.setHiFrequencyBound(float(nyquist));
    view.setLoMagLimit(lowerMag);
    view.setHiMagLimit(upperMag);
}

} // namespace koru::analysers
