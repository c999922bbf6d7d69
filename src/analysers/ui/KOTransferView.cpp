/*
 * Sets up the transfer plot's control height and magnitude range. It draws every transfer
 * measurement that is laid out on a trace layer through one shared KOTransferLayer, so the
 * coherence backdrop is painted once however many measurements are shown.
 */
#include "analysers/ui/KOTransferView.h"

#include "analysers/KOTransferMeasurementWrapper.h"
#include "analysers/ui/KOTransferLayer.h"
#include "framework/KOFFTDrawingData.h"
#include "framework/KOFFTLayer.h"
#include "framework/KOInstrumentControlView.h"

KOTransferView::KOTransferView(QWidget* parent, double nyquist)
    : KOFFTInstViewBase(parent, nyquist) {
    controlView()->setHeight(80.0);
}

void KOTransferView::awakeFromNib() {
    setMagnitudeRange(kOuterLowerMag, kOuterUpperMag, kLowerMag, kUpperMag);
}

bool KOTransferView::buildLayerWithTransferWrappers(
    const std::vector<std::shared_ptr<KOInstrumentWrapper>>& models) {
    return buildTraceLayer([this, &models](KOFFTLayer& layer) {
        // One drawer for the whole layer: the coherence band is drawn once.
        KOTransferLayer transfer(layer, layer.frame().height());
        // Each laid-out transfer measurement passes its magnitude, phase and coherence data to the
        // shared drawer.
        for (KOTransferMeasurementWrapper* model :
             modelsLaidOut<KOTransferMeasurementWrapper>(models, layer.width()))
            transfer.draw(*model->magDrawingData(), *model->phiDrawingData(),
                          *model->cohDrawingData());
    });
}
