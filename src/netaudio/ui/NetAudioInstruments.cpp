/*
 * Describes and registers the network send instrument with the instrument registry. The
 * description gives its class name, its titles and a small arrow icon. The registration adds two
 * factories: one builds a new window, and the other rebuilds a window from a saved dictionary.
 * Both factories build a `KONetSendController` on the same audio device with the "netsend" window
 * layout.
 */
#include "NetAudioInstruments.h"

#include "KONetSendController.h"

#include "shell/InstrumentRegistry.h"

#include <QObject>
#include <QPainter>

namespace koru {

void describeNetAudioInstruments(InstrumentRegistry& registry) {
    registry.describeInstrument(
        {QString::fromLatin1(KONetSendController::staticMetaObject.className()),
         QObject::tr("Network Send"), 9, QStringLiteral("Net Send"), 7, [](QPainter& painter) {
             // The arrow's shaft is a horizontal line at y = 16, from x = 5 to x = 27.
             painter.drawLine(5, 16, 27, 16);
             // The arrowhead's two strokes meet at the shaft's right end (27, 16), from (19, 8)
             // above and (19, 24) below.
             painter.drawPolyline(QPolygonF({{19, 8}, {27, 16}, {19, 24}}));
         }});
}

void registerNetAudioInstruments(InstrumentRegistry& registry,
                                 framework::InstrumentAudioDevice& device) {
    describeNetAudioInstruments(registry);
    const QString nibName = QString::fromLatin1(KONetSendController::kNibName);
    registry.registerInstrument(
        QString::fromLatin1(KONetSendController::staticMetaObject.className()),
        [nibName,
         &device](KOInstrumentControllerDelegate* delegate) -> InstrumentRegistry::Instrument {
            // A new window: no dictionary, so the controller starts from its defaults.
            return KOInstrumentController::create<KONetSendController>(device, nibName, nullptr,
                                                                       delegate);
        },
        [nibName, &device](const QVariantMap& dictionary, KOInstrumentControllerDelegate* delegate)
            -> InstrumentRegistry::Instrument {
            // A restored window: the address of `dictionary` is passed, and it is valid only for
            // the duration of this call.
            return KOInstrumentController::create<KONetSendController>(device, nibName, &dictionary,
                                                                       delegate);
        });
}

} // namespace koru
