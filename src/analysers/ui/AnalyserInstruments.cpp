#include "analysers/ui/AnalyserInstruments.h"

#include "analysers/KODelayFinderData.h"
#include "analysers/KOSpectrumAnalyzerWrapper.h"
#include "analysers/ui/KOFFTController.h"
#include "analysers/ui/KOSpectralHistoryController.h"
#include "analysers/ui/KOTransferController.h"
#include "shell/InstrumentRegistry.h"

namespace koru {

namespace {

// The delegate goes in with the construction: the window's set-up already asks it for the rate.
template <typename Controller>
void registerKind(InstrumentRegistry& registry, framework::InstrumentAudioDevice& device) {
    const QString nibName = QString::fromLatin1(Controller::kNibName);
    registry.registerInstrument(
        QString::fromLatin1(Controller::staticMetaObject.className()),
        [nibName,
         &device](KOInstrumentControllerDelegate* delegate) -> InstrumentRegistry::Instrument {
            return KOInstrumentController::create<Controller>(device, nibName, nullptr, delegate);
        },
        [nibName, &device](const QVariantMap& dictionary, KOInstrumentControllerDelegate* delegate)
            -> InstrumentRegistry::Instrument {
            return KOInstrumentController::create<Controller>(device, nibName, &dictionary,
                                                              delegate);
        });
}

} // namespace

void registerAnalyserInstruments(InstrumentRegistry& registry,
                                 framework::InstrumentAudioDevice& device) {
    KOSpectrumAnalyzerWrapper::registerArchiveClasses();
    KODelayFinderData::registerArchiveClasses();
    registerKind<KOFFTController>(registry, device);
    registerKind<KOSpectralHistoryController>(registry, device);
    registerKind<KOTransferController>(registry, device);
}

} // namespace koru
