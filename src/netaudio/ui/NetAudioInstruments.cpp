#include "NetAudioInstruments.h"

#include "KONetSendController.h"

#include "shell/InstrumentRegistry.h"

namespace koru {

void registerNetAudioInstruments(InstrumentRegistry& registry,
                                 framework::InstrumentAudioDevice& device) {
    const QString nibName = QString::fromLatin1(KONetSendController::kNibName);
    registry.registerInstrument(
        QString::fromLatin1(KONetSendController::staticMetaObject.className()),
        [nibName,
         &device](KOInstrumentControllerDelegate* delegate) -> InstrumentRegistry::Instrument {
            return KOInstrumentController::create<KONetSendController>(device, nibName, nullptr,
                                                                       delegate);
        },
        [nibName, &device](const QVariantMap& dictionary, KOInstrumentControllerDelegate* delegate)
            -> InstrumentRegistry::Instrument {
            return KOInstrumentController::create<KONetSendController>(device, nibName, &dictionary,
                                                                       delegate);
        });
}

} // namespace koru
