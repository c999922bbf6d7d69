#include "analysers/ui/KOFFTView.h"

#include "analysers/KOFFTInstrumentWrapperBase.h"
#include "framework/KOFFTDrawingData.h"
#include "framework/KOFFTLayer.h"
#include "framework/KOInstrumentControlView.h"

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
