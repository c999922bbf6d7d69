/*
 * Makes the three analyser window kinds known to the instrument registry. The description step
 * gives each kind its menu title, its ordering numbers, its toolbar label and a drawn toolbar
 * icon. The registration step adds two factories per kind: one builds a fresh controller on the
 * shared audio device, and the other rebuilds a controller from a saved dictionary. The archive
 * classes for spectrum and delay-finder models are also registered, so saved documents can be
 * decoded.
 */
#include "analysers/ui/AnalyserInstruments.h"

#include "analysers/KODelayFinderData.h"
#include "analysers/KOSpectrumAnalyzerWrapper.h"
#include "analysers/ui/KOFFTController.h"
#include "analysers/ui/KOSpectralHistoryController.h"
#include "analysers/ui/KOTransferController.h"
#include "shell/InstrumentRegistry.h"

#include <QObject>
#include <QPainter>

#include <array>

namespace koru {

namespace {

// Qt's meta-object class name serves as the registry key, so it matches the controller's C++ class
// name.
template <typename Controller> QString typeName() {
    return QString::fromLatin1(Controller::staticMetaObject.className());
}

// The delegate goes in with the construction: the window's set-up already asks it for the rate.
template <typename Controller>
void registerKind(InstrumentRegistry& registry, framework::InstrumentAudioDevice& device) {
    // The nib name is captured by value in both factories. The device is captured by reference, so
    // it must outlive every factory call.
    const QString nibName = QString::fromLatin1(Controller::kNibName);
    registry.registerInstrument(
        typeName<Controller>(),
        [nibName,
         &device](KOInstrumentControllerDelegate* delegate) -> InstrumentRegistry::Instrument {
            // The factory for a new window passes no saved dictionary.
            return KOInstrumentController::create<Controller>(device, nibName, nullptr, delegate);
        },
        [nibName, &device](const QVariantMap& dictionary, KOInstrumentControllerDelegate* delegate)
            -> InstrumentRegistry::Instrument {
            // The restore factory passes the dictionary by address, and it is only valid during
            // this call.
            return KOInstrumentController::create<Controller>(device, nibName, &dictionary,
                                                              delegate);
        });
}

} // namespace

void describeAnalyserInstruments(InstrumentRegistry& registry) {
    registry.describeInstrument({typeName<KOFFTController>(), QObject::tr("Spectrum Analyser"), 1,
                                 QStringLiteral("Analyzer"), 3, [](QPainter& painter) {
                                     // Six bar heights drawn left to right, 4.2 points apart, all
                                     // standing on a baseline at y = 28 in the pen's colour.
                                     const std::array<int, 6> heights{8, 18, 24, 14, 10, 5};
                                     for (std::size_t k = 0; k < heights.size(); ++k)
                                         painter.fillRect(
                                             QRectF(4 + 4.2 * k, 28 - heights[k], 3, heights[k]),
                                             painter.pen().color());
                                 }});
    registry.describeInstrument({typeName<KOTransferController>(), QObject::tr("Transfer Function"),
                                 2, QStringLiteral("Transfer"), 5, [](QPainter& painter) {
                                     painter.drawLine(3, 28, 29, 28);
                                     // A horizontal baseline with a wave drawn over it.
                                     drawToolbarWave(painter, 0.5, 8.0);
                                 }});
    registry.describeInstrument(
        {typeName<KOSpectralHistoryController>(), QObject::tr("Spectral History"), 3,
         QStringLiteral("Spectral History"), 4, [](QPainter& painter) {
             // Five stacked strips whose hue rises by 30 per row, starting at 200.
             for (int row = 0; row < 5; ++row)
                 painter.fillRect(QRectF(4, 4 + 5 * row, 24, 3),
                                  QColor::fromHsv(200 + 30 * row, 180, 220));
         }});
}

void registerAnalyserInstruments(InstrumentRegistry& registry,
                                 framework::InstrumentAudioDevice& device) {
    // Descriptions go in first, before the factories and archive classes are registered.
    describeAnalyserInstruments(registry);
    KOSpectrumAnalyzerWrapper::registerArchiveClasses();
    KODelayFinderData::registerArchiveClasses();
    registerKind<KOFFTController>(registry, device);
    registerKind<KOSpectralHistoryController>(registry, device);
    registerKind<KOTransferController>(registry, device);
}

} // namespace koru
