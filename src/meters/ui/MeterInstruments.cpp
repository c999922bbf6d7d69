/*
 * Registers the meter instruments with the instrument registry: their titles and toolbar icons,
 * and for each kind two factories, one that makes a fresh window and one that restores a window
 * from a saved session dictionary. It also points the recorder at the shared recordings list,
 * recovers takes that an earlier crash cut short, and adds a Recordings window command. Every kind
 * is keyed by its Qt meta-object class name, so describeInstrument and registerInstrument use
 * matching keys.
 */
#include "meters/ui/MeterInstruments.h"

#include "meters/ui/KODeviceInPPMController.h"
#include "meters/ui/KOGoniometerController.h"
#include "meters/ui/KOLevelHistoryController.h"
#include "meters/ui/KOOscilloscopeController.h"
#include "meters/ui/KORecorderController.h"
#include "meters/ui/KORecordingsList.h"
#include "meters/ui/KORecordingsWindowController.h"
#include "shell/InstrumentRegistry.h"

#include <QObject>
#include <QPainter>

namespace koru {

namespace {

// T needs its own Q_OBJECT for this to work: a subclass without one reports its base's class name
// and would collide with the base in the registry.
template <typename T> QString typeName() {
    return QString::fromLatin1(T::staticMetaObject.className());
}

template <typename T>
void registerOne(InstrumentRegistry& registry, framework::InstrumentAudioDevice& device) {
    // The nib name is converted once and captured by value, but `device` is captured by reference,
    // so it must outlive every later call of these factories.
    const QString nibName = QString::fromLatin1(T::kNibName);
    registry.registerInstrument(
        typeName<T>(),
        [nibName,
         &device](KOInstrumentControllerDelegate* delegate) -> InstrumentRegistry::Instrument {
            // A null dictionary marks a new instrument; the delegate is attached only after create
            // returns, so it is not yet set while the controller is being built.
            auto made = KOInstrumentController::create<T>(device, nibName, nullptr);
            made->setDelegate(delegate);
            return made;
        },
        [nibName, &device](const QVariantMap& dictionary, KOInstrumentControllerDelegate* delegate)
            -> InstrumentRegistry::Instrument {
            // The saved session dictionary is passed by address and only for the duration of this
            // call.
            auto made = KOInstrumentController::create<T>(device, nibName, &dictionary);
            made->setDelegate(delegate);
            return made;
        });
}

// Finished recordings go to the program's one recordings list, shown in its own window.
class RecordingsWindowList final : public KORecordingsList {
public:
    // Each method looks up the shared controller on every call and does not use its bool result.
    void addRecording(const QString& path, bool damaged, const std::vector<KORecordingGap>& gaps,
                      bool lost) override {
        KORecordingsWindowController::sharedController().addRecording(path, damaged, gaps, lost);
    }
    void addMovedRecording(const QString& from, const QString& to, bool damaged,
                           const std::vector<KORecordingGap>& gaps) override {
        KORecordingsWindowController::sharedController().addMovedRecording(from, to, damaged, gaps);
    }
    // The start of a take is forwarded to the store through the model.
    void takeStarted(const QString& path) override {
        KORecordingsWindowController::sharedController().beginTake(path);
    }
};

} // namespace

// Each icon painter draws in fixed coordinates with the painter's current pen and brush, except
// where it sets a colour itself; for Input PPM, the first bar takes the pen colour and the second
// is filled red.
void describeMeterInstruments(InstrumentRegistry& registry) {
    registry.describeInstrument({typeName<KOGoniometerController>(), QObject::tr("Goniometer"), 4,
                                 QStringLiteral("Goniometer"), 2, [](QPainter& painter) {
                                     painter.drawEllipse(QRectF(6, 4, 20, 24));
                                     painter.drawLine(16, 4, 16, 28);
                                 }});
    registry.describeInstrument({typeName<KODeviceInPPMController>(), QObject::tr("Input PPM"), 5,
                                 QStringLiteral("Input Meter"), 1, [](QPainter& painter) {
                                     painter.fillRect(QRectF(8, 10, 6, 18), painter.pen().color());
                                     painter.fillRect(QRectF(18, 4, 6, 24), QColor(200, 60, 50));
                                 }});
    registry.describeInstrument({typeName<KORecorderController>(), QObject::tr("Recorder"), 6,
                                 QStringLiteral("Recorder"), 9, [](QPainter& painter) {
                                     painter.setBrush(QColor(200, 40, 40));
                                     painter.drawEllipse(QRectF(7, 7, 18, 18));
                                 }});
    registry.describeInstrument(
        {typeName<KOLevelHistoryController>(), QObject::tr("Level History"), 7,
         QStringLiteral("Level History"), 6, [](QPainter& painter) {
             painter.drawPolyline(QPolygonF({{3, 24}, {9, 14}, {14, 18}, {20, 8}, {29, 12}}));
         }});
    registry.describeInstrument({typeName<KOOscilloscopeController>(), QObject::tr("Oscilloscope"),
                                 10, QStringLiteral("Oscilloscope"), 8, [](QPainter& painter) {
                                     painter.drawRect(QRectF(3, 5, 26, 22));
                                     drawToolbarWave(painter, 2.0, 6.0);
                                 }});
}

void registerMeterInstruments(InstrumentRegistry& registry,
                              framework::InstrumentAudioDevice& device) {
    // Describing comes first, so each kind already has its title and icon when its factories are
    // registered.
    describeMeterInstruments(registry);
    registerOne<KOGoniometerController>(registry, device);
    registerOne<KODeviceInPPMController>(registry, device);
    registerOne<KOOscilloscopeController>(registry, device);
    registerOne<KOLevelHistoryController>(registry, device);
    registerOne<KORecorderController>(registry, device);
    // The list is static so the pointer handed to KORecorderController stays valid for the rest of
    // the process.
    static RecordingsWindowList recordings;
    KORecorderController::setRecordingsList(&recordings);
    // Takes a crash cut short in an earlier run are mended and listed before anything records.
    KORecordingsWindowController::sharedController().recoverCutTakes();
    // The command only shows the window; by this point the recovery call above has already created
    // the controller and its list.
    registry.registerWindowCommand(QStringLiteral("Recordings"), [] {
        KORecordingsWindowController::sharedController().showWindow();
    });
}

} // namespace koru
