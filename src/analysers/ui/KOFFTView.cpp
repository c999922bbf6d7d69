#include "analysers/ui/KOFFTView.h"

#include "analysers/KOFFTInstrumentWrapperBase.h"
#include "framework/KOFFTDrawingData.h"
#include "framework/KOFFTLayer.h"
#include "framework/KOInstrumentControlView.h"
#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace {

// With KORU_COUNT_PAINTS set (read once), every spectrum view's paints are counted and the count
// logged at quit, with the time from the first paint to the last: the benchmark's redraws per
// second. Unset, a paint costs one test of a null pointer.
struct PaintCount {
    qint64 paints = 0;
    QElapsedTimer sinceFirst;
    qint64 lastNs = 0;
};

PaintCount* paintCount() {
    static PaintCount* const count = []() -> PaintCount* {
        if (qEnvironmentVariableIsEmpty("KORU_COUNT_PAINTS"))
            return nullptr;
        auto* made = new PaintCount; // lives as long as the process
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [made] {
            koru::log::info("spectrum views: {} paints in {:.3f} s from the first to the last",
                            made->paints, double(made->lastNs) * 1e-9);
        });
        return made;
    }();
    return count;
}

} // namespace

KOFFTView::KOFFTView(QWidget* parent, double nyquist) : KOFFTInstViewBase(parent, nyquist) {
    controlView()->setHeight(kOverlayHeight);
}

void KOFFTView::awakeFromNib() {
    setMagnitudeRange(kOuterLowerMag, kOuterUpperMag, -96.0f, 0.0f);
}

bool KOFFTView::buildLayerWithWrappers(
    const std::vector<std::shared_ptr<KOInstrumentWrapper>>& models) {
    return buildTraceLayer([this, &models](KOFFTLayer& layer) {
        for (const KOFFTInstrumentWrapperBase* model :
             modelsLaidOut<KOFFTInstrumentWrapperBase>(models, layer.width()))
            for (int trace = 0; trace < KOFFTInstrumentWrapperBase::kTraceCount; ++trace)
                layer.draw(model->drawingDataForTrace(trace));
    });
}

void KOFFTView::paintEvent(QPaintEvent* event) {
    KOFFTInstViewBase::paintEvent(event);
    if (PaintCount* count = paintCount()) {
        if (count->paints++ == 0)
            count->sinceFirst.start();
        count->lastNs = count->sinceFirst.nsecsElapsed();
    }
}
