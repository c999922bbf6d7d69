#include "spl/ui/SplInstruments.h"

#include "shell/InstrumentRegistry.h"
#include "spl/KOSPLLogStore.h"
#include "spl/ui/KOSPLLoggingController.h"
#include "spl/ui/KOSplController.h"

#include <QObject>

#include <utility>

namespace koru {

void describeSplInstruments(InstrumentRegistry& registry) {
    InstrumentRegistry::Description meter;
    meter.typeName = QString::fromLatin1(KOSplController::staticMetaObject.className());
    meter.title = QObject::tr("SPL Meter");
    meter.menuPosition = 8;
    registry.describeInstrument(std::move(meter));
}

void registerSplInstruments(InstrumentRegistry& registry,
                            framework::InstrumentAudioDevice& device) {
    describeSplInstruments(registry);
    const QString nibName = QString::fromLatin1(KOSplController::kNibName);
    // The delegate goes in with the construction: the set-up already asks it for the rate.
    registry.registerInstrument(
        QString::fromLatin1(KOSplController::staticMetaObject.className()),
        [nibName,
         &device](KOInstrumentControllerDelegate* delegate) -> InstrumentRegistry::Instrument {
            return KOInstrumentController::create<KOSplController>(device, nibName, nullptr,
                                                                   delegate);
        },
        [nibName, &device](const QVariantMap& dictionary, KOInstrumentControllerDelegate* delegate)
            -> InstrumentRegistry::Instrument {
            return KOInstrumentController::create<KOSplController>(device, nibName, &dictionary,
                                                                   delegate);
        });
    // Loaded in the background at every start, so that a log a crash left unfinished joins the
    // store whether or not its window is ever opened.
    KOSPLLogStore::sharedStore();
    registry.registerWindowCommand(QStringLiteral("SPL Logs"), [] {
        KOSPLLoggingController::sharedSPLLogController().showWindow();
    });
}

} // namespace koru
