#include "analysers/ui/AnalyserInstruments.h"
#include "app/MissingInputLog.h"
#include "app/ZOAppDelegate.h"
#include "app/ui/KOAppController.h"
#include "app/ui/ModalWindows.h"
#include "app/ui/QtUiPrompter.h"
#include "engine/KOAudioDevice.h"
#include "engine/ui/DesktopPresenters.h"
#include "engine/ui/KOAuxFilePlayerWrapper.h"
#include "engine/ui/KOSignalGeneratorWrapper.h"
#include "framework/AudioDeviceForwarder.h"
#include "meters/ui/MeterInstruments.h"
#include "netaudio/ui/KOAuxNetReceiveWrapper.h"
#include "netaudio/ui/NetAudioInstruments.h"
#include "platform/audio/AudioInputUnit.h"
#include "platform/audio/AudioOutputUnit.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/TerminationSignals.h"
#include "platform/files/SpaceReserve.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "shell/InstrumentRegistry.h"
#include "shell/KOPreferences.h"
#include "spl/KOLocalLevelwatcher.h"
#include "spl/ui/KOLevelwatcherWindowController.h"
#include "spl/ui/SplInstruments.h"
#include "utility/KODistanceFormatter.h"
#include "utility/ui/KOScrollWheelFilter.h"

#include <QApplication>
#include <QFileInfo>

#include <clocale>

int main(int argc, char** argv) {
    // A quit asked while the libraries and the application are still being built waits for the
    // handler below instead of ending KORU unsaved.
    koru::platform::holdTerminationSignals();
    // Qt may write to the console while it starts; a reader that went away must not end us.
    koru::platform::keepRunningOnBrokenPipes();
    QApplication app(argc, argv);
    QApplication::setApplicationName("KORU");
    QApplication::setOrganizationDomain("koru.audio");
    // Closing the main window quits through the controller, which may refuse while recording.
    QApplication::setQuitOnLastWindowClosed(false);
    // Property-list and number parsing below Qt go through the C library: keep it on "C".
    std::setlocale(LC_NUMERIC, "C");
    KOScrollWheelFilter::installApplicationWide();
    koru::QtUiPrompter prompter;
    koru::setUiPrompter(&prompter);

    // From here on the signals that would end KORU wait in a pipe for the quit path. Until the
    // controller exists that is only the licence question: a quit declines it.
    koru::platform::TerminationSignals terminationSignals;
    bool quitAskedBeforeStartUp = false;
    const QMetaObject::Connection quitBeforeStartUp = QObject::connect(
        &terminationSignals, &koru::platform::TerminationSignals::terminationRequested,
        [&quitAskedBeforeStartUp] {
            quitAskedBeforeStartUp = true;
            koru::closeModalWindows();
        });

    // Before anything else runs or writes a file, the log included: a user who declines leaves
    // nothing behind.
    if (!ZOAppDelegate::settleLicenceAgreement())
        return 0;
    koru::log::init("KORU");
    // The defaults were read before the log opened; a file of them kept aside is named here.
    if (const QString error = koru::platform::UserDefaults::standardUserDefaults().lastError();
        !error.isEmpty())
        koru::log::warn("user defaults: {}", error.toStdString());
    // The standard defaults must be in place before the first read of any default.
    KOPreferences::sharedPreferences();
    // Room for the quit's writes should the disk fill up while KORU runs.
    koru::platform::SpaceReserve(koru::platform::configDirectory()).make();
    // The one device list and the one audio device of the program; everything below works on
    // these, handed down from here. Never destroyed: windows deleted late still reach them.
    koru::platform::DeviceRegistry& devices = koru::platform::DeviceRegistry::shared();
    auto& audioDevice = *new KOAudioDevice(devices);
    KODistanceFormatter::sharedDistanceFormatter().setSampleRateSource(&audioDevice);
    koru::installDesktopPresenters(audioDevice);
    // The auxiliary inputs are heard on the default output of the same list.
    const auto speakers = [&devices] {
        return std::make_unique<koru::platform::AudioOutputUnit>(devices);
    };
    KOAuxFilePlayerWrapper::Services player;
    player.output = speakers;
    KOAuxNetReceiveWrapper::Services receiver;
    receiver.output = speakers;
    audioDevice.setAuxInputWrapperFactory(koru::AuxInputKind::SignalGenerator,
                                          KOSignalGeneratorWrapper::factory(audioDevice));
    audioDevice.setAuxInputWrapperFactory(koru::AuxInputKind::FilePlayer,
                                          KOAuxFilePlayerWrapper::factory(std::move(player)));
    audioDevice.setAuxInputWrapperFactory(koru::AuxInputKind::NetReceive,
                                          KOAuxNetReceiveWrapper::factory(std::move(receiver)));
    // Every instrument works with this one device. It is also installed for the models read
    // from archives (sessions, the pasteboard, drops): the archive's class registry builds them
    // without anything handed in. Never destroyed, like the device: windows deleted late still
    // reach it.
    auto& instrumentDevice = *new koru::framework::AudioDeviceForwarder(audioDevice);
    koru::framework::InstrumentAudioDevice::setShared(&instrumentDevice);

    // The add menu lists the registered kinds as the controller is built.
    koru::registerAnalyserInstruments(koru::InstrumentRegistry::shared(), instrumentDevice);
    koru::registerSplInstruments(koru::InstrumentRegistry::shared(), instrumentDevice);
    koru::registerMeterInstruments(koru::InstrumentRegistry::shared(), instrumentDevice);
    koru::registerNetAudioInstruments(koru::InstrumentRegistry::shared(), instrumentDevice);
    KOAppController::Services services = KOAppController::programServices(audioDevice);
    services.showServerSettings = &KOShowLevelwatcherWindow;
    KOAppController controller(std::move(services));
    // The SPL service's documents come from the controller; it outlives the event loop.
    KOLocalLevelwatcher::setSharedDataSource(&controller);
    QObject::disconnect(quitBeforeStartUp);
    QObject::connect(&terminationSignals, &koru::platform::TerminationSignals::terminationRequested,
                     &controller, &KOAppController::requestTermination);
    // Heard while the controller was being built, or come while files were read at start (the
    // pipe is read by the event loop, which has not run yet): it is not lost. A read it stopped
    // is never saved over its file.
    if (quitAskedBeforeStartUp || koru::platform::terminationSignalled())
        controller.requestTermination();
    controller.awakeFromNib();
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &controller,
                     &KOAppController::applicationStateChanged);
    controller.applicationDidFinishLaunching();
    // A chosen sound system without inputs leaves the virtual input measuring: the log says so,
    // from the list the start-up settled on. A device away is waited for instead.
    const koru::MissingInputLog missingInputLog(devices, [&audioDevice] {
        KOAD* engine = audioDevice.getKOAD();
        const auto* unit = engine ? engine->HardwareUnit() : nullptr;
        return unit != nullptr && unit->isAway();
    });

    // Session files handed over on the command line (the desktop file passes them so).
    for (const QString& argument : QApplication::arguments().mid(1))
        if (QFileInfo(argument).suffix() == QStringLiteral("kosession"))
            controller.openFile(argument);
    const int status = app.exec();
    KOLocalLevelwatcher::setSharedDataSource(nullptr);
    return status;
}
