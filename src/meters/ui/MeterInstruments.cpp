#include "meters/ui/MeterInstruments.h"

#include "meters/ui/KODeviceInPPMController.h"
#include "meters/ui/KOGoniometerController.h"
#include "meters/ui/KOLevelHistoryController.h"
#include "meters/ui/KOOscilloscopeController.h"
#include "meters/ui/KORecorderController.h"
#include "meters/ui/KORecordingsList.h"
#include "meters/ui/KORecordingsWindowController.h"
#include "shell/InstrumentRegistry.h"

namespace koru {

namespace {

template <typename T>
void registerOne(InstrumentRegistry& registry, framework::InstrumentAudioDevice& device) {
    const QString nibName = QString::fromLatin1(T::kNibName);
    registry.registerInstrument(
        QString::fromLatin1(T::staticMetaObject.className()),
        [nibName,
         &device](KOInstrumentControllerDelegate* delegate) -> InstrumentRegistry::Instrument {
            auto made = KOInstrumentController::create<T>(device, nibName, nullptr);
            made->setDelegate(delegate);
            return made;
        },
        [nibName, &device](const QVariantMap& dictionary, KOInstrumentControllerDelegate* delegate)
            -> InstrumentRegistry::Instrument {
            auto made = KOInstrumentController::create<T>(device, nibName, &dictionary);
            made->setDelegate(delegate);
            return made;
        });
}

// Finished recordings go to the program's one recordings list, shown in its own window.
class RecordingsWindowList final : public KORecordingsList {
public:
    void addRecording(const QString& path, bool damaged, const std::vector<KORecordingGap>& gaps,
                      bool lost) override {
        KORecordingsWindowController::sharedController().addRecording(path, damaged, gaps, lost);
    }
};

} // namespace

void registerMeterInstruments(InstrumentRegistry& registry,
                              framework::InstrumentAudioDevice& device) {
    registerOne<KOGoniometerController>(registry, device);
    registerOne<KODeviceInPPMController>(registry, device);
    registerOne<KOOscilloscopeController>(registry, device);
    registerOne<KOLevelHistoryController>(registry, device);
    registerOne<KORecorderController>(registry, device);
    static RecordingsWindowList recordings;
    KORecorderController::setRecordingsList(&recordings);
    registry.registerWindowCommand(QStringLiteral("Recordings"), [] {
        KORecordingsWindowController::sharedController().showWindow();
    });
}

} // namespace koru
