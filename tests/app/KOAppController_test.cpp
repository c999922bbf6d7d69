#include "AppWorld.h"
#include "shell/PreferencesTestSupport.h"
#include "shell/ScriptedUiPrompter.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include "app/ui/KOAppController.h"
#include "engine/EngineTestSupport.h"
#include "engine/KOAudioDevice.h"
#include "engine/ui/KOAuxFilePlayerWrapper.h"
#include "engine/ui/KOSignalGeneratorWrapper.h"
#include "netaudio/ui/KOAuxNetReceiveWrapper.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "shell/InstrumentRegistry.h"
#include "shell/KOGrowlNotificationCenter.h"
#include "shell/KOPreferences.h"
#include "shell/Session.h"
#include "spl/KOCalibrationStore.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <thread>

namespace {

using koru::Session;
using koru::Workspaces;
using koru::platform::UserDefaults;
using koru::test::ScopedScriptedPrompter;
using Response = koru::AlertPresenter::Response;

QStringList actionTitles(const QMenu* menu) {
    QStringList titles;
    for (const QAction* action : menu->actions())
        titles << action->text();
    return titles;
}

QStringList checkedTitles(const QMenu* menu) {
    QStringList titles;
    for (const QAction* action : menu->actions())
        if (action->isChecked())
            titles << action->text();
    return titles;
}

QAction* actionTitled(const QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions())
        if (action->text() == title)
            return action;
    return nullptr;
}

// One account on which KORU is started, used and quit several times: its defaults file and
// application-support folder outlive each run, as they do on a real machine.
class AppControllerTest : public ::testing::Test {
protected:
    AppControllerTest() {
        koru::test::registerTestInstruments(registry);
        // Every test starts from an account that has never saved a session.
        QDir support(koru::platform::applicationSupportDirectory());
        for (const QString& name : support.entryList({"*.kosession*"}, QDir::Files))
            support.remove(name);
    }
    ~AppControllerTest() override {
        crash();
        if (device->getKOAD() && device->inSafeMode())
            device->getKOAD()->LeaveSafeMode();
        device->stop();
    }

    // Starts KORU: the controller, then (unless told not to) the start-up sequence.
    KOAppController& start(bool awake = true) {
        crash();
        defaults.reload();
        KOAppController::Services services;
        services.defaults = &defaults;
        services.preferences = &preferences;
        services.audioDevice = device.get();
        services.registry = &registry;
        services.backgroundQueue = &queue;
        services.calibrations = &calibrations;
        services.bus = QDBusConnection(QStringLiteral("no bus"));
        services.quit = [this] { ++quits; };
        services.releaseSpaceReserve = releaseSpaceReserve;
        app = std::make_unique<KOAppController>(std::move(services));
        if (awake)
            app->awakeFromNib();
        return *app;
    }
    // Ends the run without the quit sequence, as a crash or kill -9 would.
    void crash() {
        queue.waitUntilIdle();
        app.reset();
        koru::test::AppWorld::deleteClosed();
    }
    // The run's Quit command, then the process's end.
    void quit() {
        ASSERT_TRUE(app->terminate());
        crash();
    }

    QString sessionPath() const {
        return QDir(koru::platform::applicationSupportDirectory())
            .filePath(Session::sessionNameForUID(device->UID()));
    }
    QVariantMap sessionFile() const {
        const koru::SessionRead read = Session::readSessionFile(sessionPath());
        return read.dictionary.value_or(QVariantMap());
    }
    QString rememberedSessionID() const {
        return defaults.stringForKey(Session::kLastSessionIDDefault);
    }
    QStringList openNames() const {
        QStringList names;
        for (const auto& instrument : app->instrumentList().instruments())
            names << instrument->name();
        return names;
    }
    QStringList tableRows(const QTableView* table) const {
        QStringList rows;
        const QAbstractItemModel* model = table->model();
        for (int row = 0; row < model->rowCount(); ++row)
            rows << model->index(row, 0).data().toString();
        return rows;
    }
    KOInstrumentController* addMeter() {
        QAction* add = actionTitled(app->addInstrumentMenu(), "SPL Meter");
        if (!add)
            return nullptr;
        add->trigger();
        return app->instrumentList().instruments().back().get();
    }
    void close(KOInstrumentController* instrument) {
        instrument->instrumentWindow()->close();
        koru::test::AppWorld::deleteClosed();
    }

    ScopedScriptedPrompter prompter;
    UserDefaults defaults{koru::test::freshDefaultsPath("controller")};
    KOGrowlNotificationCenter notifications{std::make_unique<koru::test::DiscardingSink>(),
                                            defaults};
    KOPreferences preferences{defaults, notifications};
    koru::platform::DeviceRegistry devices{koru::platform::AudioBackend::Virtual};
    std::unique_ptr<KOAudioDevice> device = std::make_unique<KOAudioDevice>(devices);
    koru::InstrumentRegistry registry;
    koru::platform::SerialQueue queue{"test background"};
    QTemporaryDir calibrationFolder;
    KOCalibrationStore calibrations{calibrationFolder.path()};
    std::unique_ptr<KOAppController> app;
    int quits = 0;
    // What the program's room kept for quitting is, in a run; empty: none.
    std::function<bool()> releaseSpaceReserve;
};

TEST_F(AppControllerTest, AFirstStartAsksNothingRemembersANewRunAndBuildsTheDisplayMenus) {
    koru::test::LogCapture log;
    KOAppController& controller = start();

    EXPECT_TRUE(prompter.prompter.alerts.empty());
    EXPECT_EQ(log.count("found last session"), 0);
    EXPECT_EQ(rememberedSessionID().size(), 36);
    EXPECT_TRUE(device->isRunning());
    EXPECT_EQ(log.count("Hi! Here is KORU "), 1);

    EXPECT_EQ(actionTitles(controller.frequencyDetailsSizeMenu()),
              QStringList({"Hidden", "", "10 pt", "12 pt", "14 pt", "18 pt", "24 pt"}));
    EXPECT_EQ(checkedTitles(controller.frequencyDetailsSizeMenu()), QStringList({"12 pt"}));
    actionTitled(controller.frequencyDetailsSizeMenu(), "Hidden")->trigger();
    EXPECT_EQ(checkedTitles(controller.frequencyDetailsSizeMenu()), QStringList({"Hidden"}));
    EXPECT_EQ(controller.getFrequencyDetailsSize(), 0);

    EXPECT_EQ(actionTitles(controller.distancesMenu()),
              QStringList({"meter", "feet", "msec", "samples"}));
    actionTitled(controller.distancesMenu(), "msec")->trigger();
    EXPECT_EQ(checkedTitles(controller.distancesMenu()), QStringList({"msec"}));
    EXPECT_EQ(controller.distanceFormat(), 2u);
    controller.changeDistanceFormat(0);

    // Only kinds that exist are offered.
    EXPECT_EQ(actionTitles(controller.addInstrumentMenu()), QStringList({"SPL Meter"}));
}

TEST_F(AppControllerTest, TheAudioMenuAddsTheVirtualInputsWithTheirWindows) {
    koru::AuxInputWrapperFactory generators;
    generators.create = [this] {
        KOSignalGeneratorWrapper::Options options;
        options.output = std::make_unique<koru::test::ManualOutput>(48000.0, true);
        options.defaults = &defaults;
        return std::make_unique<KOSignalGeneratorWrapper>(std::move(options));
    };
    device->setAuxInputWrapperFactory(koru::AuxInputKind::SignalGenerator, generators);
    KOAuxFilePlayerWrapper::Services playerServices;
    playerServices.output = [] {
        return std::make_unique<koru::test::ManualOutput>(48000.0, true);
    };
    device->setAuxInputWrapperFactory(koru::AuxInputKind::FilePlayer,
                                      KOAuxFilePlayerWrapper::factory(playerServices));
    KOAuxNetReceiveWrapper::Services receiverServices;
    receiverServices.output = [] {
        return std::make_unique<koru::test::ManualOutput>(48000.0, true);
    };
    device->setAuxInputWrapperFactory(koru::AuxInputKind::NetReceive,
                                      KOAuxNetReceiveWrapper::factory(receiverServices));
    KOAppController& controller = start();
    QMenu* audio = nullptr;
    for (QAction* item : controller.mainWindow()->menuBar()->actions())
        if (item->text() == QStringLiteral("Audio"))
            audio = item->menu();
    ASSERT_NE(audio, nullptr);

    struct Case {
        const char* title;
        std::function<koru::AuxInputWrapper*()> wrapper;
        std::function<void()> remove;
    };
    const Case cases[] = {
        {"Add Signal Generator", [this] { return device->signalGenerator(); },
         [this] { device->removeSignalGenerator(); }},
        {"Add File Player", [this] { return device->filePlayer(); },
         [this] { device->removeFilePlayer(); }},
        {"Add Net Receive", [this] { return device->netReceive(); },
         [this] { device->removeNetReceive(); }},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.title);
        const std::uint32_t channels = device->totalNumberChannels();
        QAction* add = actionTitled(audio, QString::fromUtf8(each.title));
        ASSERT_NE(add, nullptr);
        add->trigger();
        koru::AuxInputWrapper* wrapper = each.wrapper();
        ASSERT_NE(wrapper, nullptr);
        // The generator's window wrapper is a kind of its own, not an auxiliary-input wrapper.
        if (auto* generator = dynamic_cast<KOSignalGeneratorWrapper*>(wrapper))
            EXPECT_TRUE(generator->isWindowVisible());
        else
            EXPECT_TRUE(dynamic_cast<KOAuxInWrapper&>(*wrapper).isWindowVisible());
        EXPECT_EQ(device->totalNumberChannels(), channels + 2);
        // A second choice shows the same input again.
        add->trigger();
        EXPECT_EQ(each.wrapper(), wrapper);
        EXPECT_EQ(device->totalNumberChannels(), channels + 2);
        each.remove();
    }
}

TEST_F(AppControllerTest, AQuitWritesTheSessionThatTheNextStartRestoresWithoutAsking) {
    start();
    addMeter();
    addMeter();
    close(app->instrumentList().instruments().front().get());
    {
        koru::test::LogCapture log;
        quit();
        EXPECT_EQ(quits, 1);
        EXPECT_EQ(log.count("successfully saved the current session to " +
                            sessionPath().toStdString() + "\nSee you soon, KORU."),
                  1);
    }
    const QVariantMap file = sessionFile();
    EXPECT_EQ(file.value(Session::kSessionIDKey).toString(), rememberedSessionID());
    EXPECT_EQ(defaults.stringForKey(Session::kLastAudioDeviceUIDDefault), device->UID());
    EXPECT_FALSE(device->isRunning());

    koru::test::LogCapture log;
    start();
    EXPECT_TRUE(prompter.prompter.alerts.empty());
    EXPECT_EQ(openNames(), QStringList({"SPL Meter 2"}));
    EXPECT_EQ(tableRows(app->recentInstrumentsTable()), QStringList({"SPL Meter 1"}));
    EXPECT_EQ(log.count("found last session with UID " + device->UID().toStdString()), 1);
    EXPECT_EQ(log.count("I will try restore the last session from " +
                        Session::sessionNameForUID(device->UID()).toStdString() + "."),
              1);
    // Every start is a new run.
    EXPECT_NE(rememberedSessionID(), file.value(Session::kSessionIDKey).toString());
}

// A quit whose session cannot be written (a read-only folder; a full disk alike) says so at the
// quit, with where, and is still a clean quit: the next start opens the session saved before
// without asking about a crash. Asked from outside (a signal at logout), nobody may be there to
// answer: it is logged, never asked, so nothing holds the quit.
class SessionNotWrittenAtQuit : public AppControllerTest,
                                public ::testing::WithParamInterface<bool> {};

TEST_P(SessionNotWrittenAtQuit, SaysSoAndIsNoCrash) {
    const bool fromOutside = GetParam();
    start();
    addMeter();
    quit();
    const QByteArray before = [this] {
        QFile file(sessionPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    ASSERT_FALSE(before.isEmpty());
    start();
    addMeter();
    prompter.prompter.alerts.clear();
    {
        koru::test::ScopedReadOnlyFolder readOnly(koru::platform::applicationSupportDirectory());
        ASSERT_TRUE(readOnly.active());
        koru::test::LogCapture log;
        if (fromOutside) {
            app->requestTermination();
            crash();
        } else {
            quit();
        }
        EXPECT_EQ(quits, 2); // the quit goes through
        EXPECT_EQ(
            log.count("the session could not be saved at quit to " + sessionPath().toStdString()),
            1);
        EXPECT_EQ(log.count("successfully saved the current session"), 0);
        EXPECT_EQ(log.count("at quit, with nobody to answer: The session could not be saved"),
                  fromOutside ? 1 : 0);
    }
    if (fromOutside) {
        EXPECT_TRUE(prompter.prompter.alerts.empty());
    } else {
        ASSERT_EQ(prompter.prompter.alerts.size(), 1u);
        EXPECT_EQ(prompter.prompter.alerts[0].messageText, "The session could not be saved");
        EXPECT_TRUE(prompter.prompter.alerts[0].informativeText.contains(sessionPath()));
    }
    QFile file(sessionPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);

    prompter.prompter.alerts.clear();
    start();
    EXPECT_TRUE(prompter.prompter.alerts.empty());
    EXPECT_EQ(openNames(), QStringList({"SPL Meter 1"}));
}

INSTANTIATE_TEST_SUITE_P(Quits, SessionNotWrittenAtQuit, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "AskedFromOutside" : "TheUsers");
});

// What the start after a run asks and restores, by how that run ended.
struct EndOfRunCase {
    const char* name;
    bool crashed;         // the run ended without the quit sequence
    bool dropSessionID;   // the file lost its session ID
    Response answer;      // to "Inconsistent Session"
    bool loadLastSession; // the preference
    bool asked;
    bool restored;
};

void PrintTo(const EndOfRunCase& c, std::ostream* out) {
    *out << c.name;
}

class EndOfRun : public AppControllerTest, public ::testing::WithParamInterface<EndOfRunCase> {};

TEST_P(EndOfRun, DecidesTheQuestionAndTheRestore) {
    const EndOfRunCase& c = GetParam();
    start();
    addMeter();
    quit();
    if (c.crashed) {
        start(); // restores the meter, remembers a new run, then dies before any autosave
        crash();
    }
    if (c.dropSessionID) {
        QVariantMap file = sessionFile();
        file.remove(Session::kSessionIDKey);
        ASSERT_TRUE(koru::platform::PropertyList::write(sessionPath(), file,
                                                        koru::platform::PlistFormat::Xml));
    }
    preferences.setShouldLoadLastSession(c.loadLastSession);
    prompter.prompter.alerts.clear();
    prompter.prompter.alertAnswers = {c.answer};

    koru::test::LogCapture log;
    start();
    ASSERT_EQ(prompter.prompter.alerts.size(), c.asked ? 1u : 0u);
    if (c.asked) {
        const koru::Alert& alert = prompter.prompter.alerts.front();
        EXPECT_EQ(alert.messageText, "Inconsistent Session");
        EXPECT_EQ(alert.defaultButton, "Load");
        EXPECT_EQ(alert.alternateButton, "Do not load");
        EXPECT_EQ(alert.informativeText,
                  "KORU did not quit regulary. Do you want to try to load the last session file?");
        EXPECT_EQ(log.count("does not match session UID in preferences"), 1);
    }
    EXPECT_EQ(openNames(), c.restored ? QStringList({"SPL Meter 1"}) : QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndOfRun,
    ::testing::Values(
        EndOfRunCase{"QuitRestoring", false, false, Response::Default, true, false, true},
        EndOfRunCase{"QuitNotRestoring", false, false, Response::Default, false, false, false},
        EndOfRunCase{"CrashLoad", true, false, Response::Default, true, true, true},
        EndOfRunCase{"CrashLoadNotRestoring", true, false, Response::Default, false, true, false},
        EndOfRunCase{"CrashDoNotLoad", true, false, Response::Alternate, true, true, false},
        EndOfRunCase{"NoSessionIDLoad", false, true, Response::Default, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Entries of the automatic session that cannot be restored would be gone at its next write: the
// file as read is copied beside first; what can be restored is.
TEST_F(AppControllerTest, ASessionWithEntriesThatCannotBeRestoredIsCopiedBeside) {
    start();
    addMeter();
    quit();
    QVariantMap session = sessionFile();
    QVariantList instruments = session.value(Session::kActiveInstrumentsKey).toList();
    instruments.prepend(42);
    instruments.append(QVariantMap{{"KOType", "KONoSuchController"},
                                   {"InstrumentController.Identifier", "unknown-kind"}});
    session.insert(Session::kActiveInstrumentsKey, instruments);
    ASSERT_TRUE(koru::platform::PropertyList::write(sessionPath(), session,
                                                    koru::platform::PlistFormat::Xml));
    QFile file(sessionPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray asRead = file.readAll();
    file.close();

    koru::test::LogCapture log;
    start();
    EXPECT_EQ(openNames(), QStringList({"SPL Meter 1"}));
    QFile copy(sessionPath() + ".skipped-entries");
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), asRead);
    EXPECT_EQ(log.count("2 entries of the session"), 1);
    quit();
    start();
    EXPECT_FALSE(QFile::exists(sessionPath() + ".skipped-entries.2"));
}

// A quit (a signal) while the question after a crash is open: whatever the question then
// answers, nothing is loaded, and the quit goes through without saving over the file asked
// about, so the next start asks again.
TEST_F(AppControllerTest, AQuitDuringTheInconsistentSessionQuestionLeavesTheSessionFileAlone) {
    start();
    addMeter();
    quit();
    start();
    crash();
    QFile file(sessionPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    const QString crashedRun = rememberedSessionID();

    prompter.prompter.alertAnswers = {Response::Default};
    prompter.prompter.whileAlertOpen = [this](const koru::Alert& alert) {
        if (alert.messageText == "Inconsistent Session")
            app->requestTermination();
    };
    koru::test::LogCapture log;
    const int quitsBefore = quits;
    start();
    EXPECT_TRUE(openNames().isEmpty());
    EXPECT_EQ(quits, quitsBefore) << "start-up ends first";
    QCoreApplication::processEvents();
    EXPECT_EQ(quits, quitsBefore + 1);
    EXPECT_TRUE(app->hasTerminated());
    crash();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    EXPECT_EQ(rememberedSessionID(), crashedRun);
    EXPECT_EQ(log.count("is left as it was"), 1);
    EXPECT_EQ(log.count("successfully saved the current session"), 0);
}

// Switching to a device whose session is on disk offers to restore it without holding anything
// up (a recorder's stop button, the device menu): the switch returns with the question open, and
// the answer, once given, restores that session. A quit while it is open leaves the device's
// file as it was.
TEST_F(AppControllerTest, TheOfferToRestoreADevicesSessionLeavesEverythingWorkingUntilAnswered) {
    koru::platform::VirtualInputConfig config;
    config.name = QStringLiteral("Other Input");
    const std::uint32_t other = devices.addVirtualInput(config);
    start();
    const std::uint32_t first = device->audioObjectID();
    prompter.prompter.holdQuestions = true;
    app->setAudioDeviceID(other);
    ASSERT_EQ(device->audioObjectID(), other);
    ASSERT_TRUE(prompter.prompter.heldAnswers.empty()) << "no session of that device yet";
    addMeter();
    app->setAudioDeviceID(first); // writes the other device's session with the meter
    ASSERT_EQ(prompter.prompter.heldAnswers.size(), 1u);
    prompter.prompter.heldAnswers.back()(Response::Alternate);
    close(app->instrumentList().instruments().front().get());
    ASSERT_TRUE(openNames().isEmpty());

    app->setAudioDeviceID(other);
    ASSERT_EQ(prompter.prompter.heldAnswers.size(), 2u) << "the switch returned with it open";
    EXPECT_EQ(prompter.prompter.alerts.back().messageText, "Change Audio Device");
    EXPECT_TRUE(openNames().isEmpty()) << "nothing restored before the answer";
    prompter.prompter.heldAnswers.back()(Response::Default);
    EXPECT_EQ(openNames(), QStringList({"SPL Meter 1"}));

    // Open when the quit comes: the meter is not the first device's session.
    app->setAudioDeviceID(first);
    ASSERT_EQ(prompter.prompter.heldAnswers.size(), 3u);
    QFile file(sessionPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    koru::test::LogCapture log;
    quit();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    EXPECT_EQ(log.count("is left as it was"), 1);
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList instrumentNames(const QVariantMap& session, const char* key) {
    QStringList names;
    for (const QVariant& entry : session.value(key).toList())
        names << entry.toMap().value("InstrumentController.Name").toString();
    return names;
}

// Counts the times a restore lets the event loop in, and runs `atYield` at the one asked for.
class RestoreYields {
public:
    RestoreYields(int at, std::function<void()> atYield) {
        mTimer.setInterval(0);
        QObject::connect(&mTimer, &QTimer::timeout, [this, at, atYield = std::move(atYield)] {
            if (++mCount == at)
                atYield();
        });
        mTimer.start();
    }
    int stop() {
        mTimer.stop();
        return mCount;
    }

private:
    QTimer mTimer;
    int mCount = 0;
};

// A restore lets the event loop run between its instruments, and the autosave's timer may fire
// there: the session is not written half restored, and is written whole once the restore is
// through. Every kind of restore goes through the same loader.
struct RestoreCase {
    const char* name;
    std::function<void(KOAppController&, const QString& userFile)> restore;
};

void PrintTo(const RestoreCase& c, std::ostream* out) {
    *out << c.name;
}

class RestoreWithAnAutosaveDue : public AppControllerTest,
                                 public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreWithAnAutosaveDue, WritesTheSessionOnlyOnceRestored) {
    start();
    for (int i = 0; i < 4; ++i)
        addMeter();
    const QStringList whole = openNames();
    const QString userFile = koru::test::testRoot() + "/restore-" + GetParam().name + ".kosession";
    prompter.prompter.panelAnswers = {userFile};
    app->saveDocumentAs();
    ASSERT_TRUE(QFile::exists(userFile));
    app->workspaces().captureWorkspace("All", "1", quint64(Qt::ControlModifier), 0);
    while (openNames().size() > 1)
        close(app->instrumentList().instruments().back().get());
    app->autosave();
    queue.waitUntilIdle();
    const QByteArray before = fileBytes(sessionPath());
    ASSERT_FALSE(before.isEmpty());

    std::optional<QByteArray> duringRestore;
    RestoreYields yields(2, [&] {
        app->autosave(); // the timer, due while the restore lets events in
        queue.waitUntilIdle();
        duringRestore = fileBytes(sessionPath());
    });
    GetParam().restore(*app, userFile);
    ASSERT_GE(yields.stop(), 2);
    ASSERT_EQ(openNames(), whole);
    ASSERT_TRUE(duringRestore.has_value());
    EXPECT_EQ(*duringRestore, before) << "written half restored";

    QCoreApplication::processEvents();
    queue.waitUntilIdle();
    const QVariantMap file = sessionFile();
    EXPECT_EQ(instrumentNames(file, Session::kActiveInstrumentsKey), whole);
    EXPECT_EQ(file.value(Session::kSessionIDKey).toString(), rememberedSessionID());
}

INSTANTIATE_TEST_SUITE_P(
    Restores, RestoreWithAnAutosaveDue,
    ::testing::Values(
        RestoreCase{"RevertToSaved",
                    [](KOAppController& app, const QString&) { app.revertDocumentToSaved(); }},
        RestoreCase{
            "FileFromTheDesktop",
            [](KOAppController& app, const QString& path) { ASSERT_TRUE(app.openFile(path)); }},
        RestoreCase{"WorkspaceRecall",
                    [](KOAppController& app, const QString&) { app.restoreWorkspace(0); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Two inputs, each with its session on disk, the other's offered: four meters are offered while
// one is open.
class DeviceSessionOffer : public AppControllerTest {
protected:
    void offerTheOtherDevicesSession() {
        koru::platform::VirtualInputConfig config;
        config.name = QStringLiteral("Other Input");
        other = devices.addVirtualInput(config);
        start();
        first = device->audioObjectID();
        prompter.prompter.holdQuestions = true;
        addMeter();
        app->setAudioDeviceID(other); // writes the first's session; none of the other's yet
        ASSERT_TRUE(prompter.prompter.heldAnswers.empty());
        otherPath = sessionPath();
        for (int i = 0; i < 3; ++i)
            addMeter();
        app->setAudioDeviceID(first); // writes the other's four meters, offers the first's one
        ASSERT_EQ(prompter.prompter.heldAnswers.size(), 1u);
        prompter.prompter.heldAnswers.back()(Response::Default);
        ASSERT_EQ(openNames(), QStringList({"SPL Meter 1"}));
        app->setAudioDeviceID(other);
        ASSERT_EQ(prompter.prompter.heldAnswers.size(), 2u);
        ASSERT_EQ(prompter.prompter.alerts.back().messageText, "Change Audio Device");
        offered = fileBytes(otherPath);
        ASSERT_EQ(instrumentNames(sessionFile(), Session::kActiveInstrumentsKey).size(), 4);
    }

    std::uint32_t first = 0;
    std::uint32_t other = 0;
    QString otherPath;
    QByteArray offered;
};

// While the offer is open, what is open is not the device's session: the autosave leaves its
// file as it is. Declined, what is open becomes that session and is written.
TEST_F(DeviceSessionOffer, NoAutosaveWritesOverTheOfferedSession) {
    ASSERT_NO_FATAL_FAILURE(offerTheOtherDevicesSession());
    app->autosave();
    queue.waitUntilIdle();
    EXPECT_EQ(fileBytes(otherPath), offered);

    prompter.prompter.heldAnswers.back()(Response::Alternate);
    QCoreApplication::processEvents();
    queue.waitUntilIdle();
    const QVariantMap file = sessionFile();
    EXPECT_EQ(instrumentNames(file, Session::kActiveInstrumentsKey), QStringList({"SPL Meter 1"}));
    EXPECT_EQ(file.value(Session::kSessionIDKey).toString(), rememberedSessionID());
}

// Switching on with the offer open takes it back, and leaves the offered session's file as it
// was: it was neither taken nor declined. The newer offer is the one that counts.
TEST_F(DeviceSessionOffer, ANewerOfferClosesTheOlderOneAndLeavesItsFileAlone) {
    ASSERT_NO_FATAL_FAILURE(offerTheOtherDevicesSession());
    app->setAudioDeviceID(first);
    EXPECT_EQ(prompter.prompter.withdrawnQuestions, std::vector<std::uint64_t>({2}));
    EXPECT_EQ(fileBytes(otherPath), offered);
    ASSERT_EQ(prompter.prompter.heldAnswers.size(), 3u);
    prompter.prompter.heldAnswers.back()(Response::Default);
    EXPECT_EQ(openNames(), QStringList({"SPL Meter 1"}));

    app->setAudioDeviceID(other);
    ASSERT_EQ(prompter.prompter.heldAnswers.size(), 4u);
    prompter.prompter.heldAnswers.back()(Response::Default);
    EXPECT_EQ(openNames(),
              QStringList({"SPL Meter 1", "SPL Meter 2", "SPL Meter 3", "SPL Meter 4"}));
}

// A quit while the offered session is being restored, with the autosave due meanwhile and while
// the quit waits for the restore to stop: the quit says the file is left as it was, and it is.
TEST_F(DeviceSessionOffer, AQuitDuringTheRestoreLeavesTheFileAsItSays) {
    ASSERT_NO_FATAL_FAILURE(offerTheOtherDevicesSession());
    koru::test::LogCapture log;
    RestoreYields yields(2, [&] {
        app->autosave();
        app->requestTermination();
    });
    prompter.prompter.heldAnswers.back()(Response::Default);
    yields.stop();
    EXPECT_LT(openNames().size(), 4);
    app->autosave(); // the timer again, before the quit has gone through
    queue.waitUntilIdle();
    EXPECT_TRUE(koru::test::spinUntil([&] { return quits == 1; }, 30000));
    crash();
    EXPECT_EQ(fileBytes(otherPath), offered);
    EXPECT_EQ(log.count("quit while restoring " + QFileInfo(otherPath).fileName().toStdString() +
                        "; it is left as it was"),
              1);
    EXPECT_EQ(log.count("successfully saved the current session"), 0);
}

// A disk that fills up while KORU runs, shared by the settings and the data: the quit can write
// neither the session nor the settings that name it, and the settings left behind name the run
// that started, so the next start would take the clean quit for a crash. The room kept for the
// quit is given back and both writes are tried again; without it the question comes, as it must
// then (the file on disk and the run the settings remember no longer match).
class FullDiskAtQuit : public AppControllerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FullDiskAtQuit, TheRoomKeptForQuittingAvoidsTheCrashQuestion) {
    const bool reserveKept = GetParam();
    start();
    addMeter();
    quit();
    std::optional<koru::test::ScopedReadOnlyFolder> fullData;
    std::optional<koru::test::ScopedReadOnlyFolder> fullSettings;
    int released = 0;
    if (reserveKept)
        releaseSpaceReserve = [&] {
            ++released;
            fullData.reset();
            fullSettings.reset();
            return true;
        };
    start();
    addMeter();
    fullData.emplace(koru::platform::applicationSupportDirectory());
    fullSettings.emplace(QFileInfo(defaults.path()).path());
    ASSERT_TRUE(fullData->active() && fullSettings->active());
    koru::test::LogCapture log;
    app->requestTermination();
    crash();
    fullData.reset();
    fullSettings.reset();
    EXPECT_EQ(released, reserveKept ? 1 : 0);
    EXPECT_EQ(log.count("the space kept for quitting is used"), reserveKept ? 1 : 0);

    releaseSpaceReserve = nullptr;
    prompter.prompter.alerts.clear();
    prompter.prompter.alertAnswers = {Response::Default};
    start();
    const bool asked = !prompter.prompter.alerts.empty() &&
                       prompter.prompter.alerts.front().messageText == "Inconsistent Session";
    EXPECT_EQ(asked, !reserveKept);
    EXPECT_EQ(openNames(), QStringList({"SPL Meter 1", "SPL Meter 2"}).mid(0, reserveKept ? 2 : 1));
}

INSTANTIATE_TEST_SUITE_P(Quits, FullDiskAtQuit, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "WithTheRoomKept" : "WithoutIt");
});

// A last session listing more instruments than KORU opens at once. Without a quit the first ones
// open, the rest are refused with one question once start-up is through, the file as it was is
// kept beside, and no more may be added. A quit heard while the instruments are restored (the
// event loop runs between them) stops the restore: the quit goes through at the end of start-up
// and leaves the file, and the run the defaults remember, as they were.
struct CrowdCase {
    const char* name;
    int listed;
    int quitAfterYields; // -1: no quit
};

class CrowdedLastSession : public AppControllerTest,
                           public ::testing::WithParamInterface<CrowdCase> {};

TEST_P(CrowdedLastSession, OpensWhatItMayOrStopsForAQuit) {
    const CrowdCase& c = GetParam();
    const int limit = int(Session::kMaxOpenInstruments);
    start();
    const QVariantMap meter = addMeter()->dictionaryRepresentation();
    quit();
    QVariantMap session = sessionFile();
    QVariantList crowd;
    for (int i = 0; i < c.listed; ++i) {
        QVariantMap entry = meter;
        entry.insert("InstrumentController.Identifier", QStringLiteral("meter-%1").arg(i));
        entry.insert("InstrumentController.Name", QStringLiteral("Meter %1").arg(i));
        crowd.append(entry);
    }
    session.insert(Session::kActiveInstrumentsKey, crowd);
    ASSERT_TRUE(koru::platform::PropertyList::write(sessionPath(), session,
                                                    koru::platform::PlistFormat::Xml));
    QFile file(sessionPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray asWritten = file.readAll();
    file.close();
    const QString run = rememberedSessionID();

    // Runs each time the restore lets the event loop in.
    int yields = 0;
    QTimer quitter;
    quitter.setInterval(0);
    QObject::connect(&quitter, &QTimer::timeout, [&] {
        if (++yields == c.quitAfterYields)
            app->requestTermination();
    });
    if (c.quitAfterYields >= 0)
        quitter.start();
    koru::test::LogCapture log;
    const std::size_t alertsBefore = prompter.prompter.alerts.size();
    const int quitsBefore = quits;
    start();
    quitter.stop();
    QCoreApplication::processEvents();
    if (c.quitAfterYields >= 0) {
        EXPECT_LT(openNames().size(), std::min(c.listed, limit));
        EXPECT_EQ(quits, quitsBefore + 1);
        EXPECT_EQ(prompter.prompter.alerts.size(), alertsBefore);
        crash();
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), asWritten);
        EXPECT_EQ(rememberedSessionID(), run);
        EXPECT_EQ(log.count("quit while restoring the last session"), 1);
        EXPECT_EQ(log.count("successfully saved the current session"), 0);
        return;
    }
    const int refused = std::max(0, c.listed - limit);
    ASSERT_EQ(openNames().size(), std::min(c.listed, limit));
    EXPECT_EQ(openNames().front(), "Meter 0");
    ASSERT_EQ(prompter.prompter.alerts.size(), alertsBefore + (refused > 0 ? 1 : 0));
    if (refused > 0) {
        const koru::Alert& told = prompter.prompter.alerts.back();
        EXPECT_EQ(told.messageText, "Too many instruments");
        EXPECT_TRUE(told.informativeText.contains(QString::number(refused)))
            << told.informativeText.toStdString();
        EXPECT_TRUE(told.informativeText.contains(sessionPath() + ".skipped-entries"))
            << told.informativeText.toStdString();
        QFile copy(sessionPath() + ".skipped-entries");
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), asWritten);
    }
    // At the bound nothing more opens, from the menu or from the history.
    const std::size_t alertsAfterStart = prompter.prompter.alerts.size();
    const int openAtStart = int(openNames().size());
    if (openAtStart == limit) {
        QAction* add = actionTitled(app->addInstrumentMenu(), "SPL Meter");
        ASSERT_NE(add, nullptr);
        add->trigger();
        EXPECT_EQ(openNames().size(), limit);
        ASSERT_EQ(prompter.prompter.alerts.size(), alertsAfterStart + 1);
        EXPECT_EQ(prompter.prompter.alerts.back().messageText, "Too many instruments");
    }
    quit();
    EXPECT_EQ(sessionFile().value(Session::kActiveInstrumentsKey).toList().size(), openAtStart);
    EXPECT_EQ(sessionFile().value(Session::kSessionIDKey).toString(), rememberedSessionID());
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, CrowdedLastSession,
    ::testing::Values(CrowdCase{"OneBelowTheBound", int(Session::kMaxOpenInstruments) - 1, -1},
                      CrowdCase{"AtTheBound", int(Session::kMaxOpenInstruments), -1},
                      CrowdCase{"OnePast", int(Session::kMaxOpenInstruments) + 1, -1},
                      CrowdCase{"TwoThousand", 2000, -1},
                      CrowdCase{"TwoThousandQuitAtOnce", 2000, 1},
                      CrowdCase{"TwoThousandQuitMidway", 2000, 30}),
    [](const ::testing::TestParamInfo<CrowdCase>& info) { return std::string(info.param.name); });

TEST_F(AppControllerTest, AutosaveWritesOnlyWithSomethingToSaveAndAQuitNeverLeavesItBehind) {
    start();
    app->autosave();
    queue.waitUntilIdle();
    EXPECT_FALSE(QFile::exists(sessionPath()));

    addMeter();
    app->autosave();
    queue.waitUntilIdle();
    EXPECT_EQ(sessionFile().value(Session::kSessionIDKey).toString(), rememberedSessionID());

    // An autosave still queued when the user quits: the quit's own write must come last, or the
    // file and the remembered run disagree and the next start asks about a crash.
    std::latch release(1);
    queue.async([&release] { release.wait(); });
    app->autosave();
    std::thread releaser([&release] { release.count_down(); });
    quit();
    releaser.join();
    EXPECT_EQ(sessionFile().value(Session::kSessionIDKey).toString(), rememberedSessionID());
}

// The calibration store is written at every autosave, even with nothing else to save, and at
// quit; what was written reads back.
TEST_F(AppControllerTest, AutosaveAndQuitSaveTheCalibrationStore) {
    start();
    calibrations.addCalibration(94.5f, QStringLiteral("Device"), QStringLiteral("uid"),
                                QStringLiteral("notes"));
    for (const char* when : {"autosave", "quit"}) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(QFile::remove(calibrations.path()));
        if (QByteArray(when) == "autosave") {
            app->autosave();
            queue.waitUntilIdle();
        } else {
            quit();
        }
        ASSERT_TRUE(QFile::exists(calibrations.path()));
        KOCalibrationStore reread(calibrationFolder.path());
        ASSERT_EQ(reread.countOfCalibrations(), 1);
        EXPECT_EQ(reread.objectInCalibrationsAtIndex(0)->calibrationValue(), 94.5f);
    }
}

TEST_F(AppControllerTest, QuitIsRefusedWhileRecordingAndNothingIsSaved) {
    start();
    addMeter();
    device->getKOAD()->EnterSafeMode();
    EXPECT_FALSE(app->terminate());
    ASSERT_EQ(prompter.prompter.alerts.size(), 1u);
    EXPECT_EQ(prompter.prompter.alerts[0].messageText, "KORU is recording!");
    EXPECT_EQ(prompter.prompter.alerts[0].informativeText,
              "KORU is currently recording and can't quit!\nStop all recorders and try again");
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(QFile::exists(sessionPath()));
    EXPECT_TRUE(device->isRunning());

    device->getKOAD()->LeaveSafeMode();
    app->mainWindow()->close(); // the window's close button quits by the same path
    QCoreApplication::processEvents();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(QFile::exists(sessionPath()));
}

// A SIGTERM while KORU starts (say, during the question about the last session) quits once the
// start is through, so the session it saves is the whole one.
TEST_F(AppControllerTest, AQuitAskedForDuringStartUpWaitsForItsEnd) {
    start(false);
    app->requestTermination();
    QCoreApplication::processEvents();
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(app->hasTerminated());

    app->awakeFromNib();
    QCoreApplication::processEvents();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(QFile::exists(sessionPath()));
}

TEST_F(AppControllerTest, InstrumentsCloseIntoTheHistoryAndComeBackFromIt) {
    start();
    KOInstrumentController* first = addMeter();
    addMeter();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(tableRows(app->currentInstrumentsTable()),
              QStringList({"SPL Meter 1", "SPL Meter 2"}));

    const QString identifier = first->identifier();
    close(first);
    EXPECT_EQ(openNames(), QStringList({"SPL Meter 2"}));
    EXPECT_EQ(tableRows(app->recentInstrumentsTable()), QStringList({"SPL Meter 1"}));
    // A new meter takes the free name.
    addMeter();
    EXPECT_EQ(openNames(), QStringList({"SPL Meter 2", "SPL Meter 1"}));
    close(app->instrumentList().instruments().back().get());

    // Restoring takes the entry out of the history; the other meter of that name stays there.
    app->restoreRecentInstrument(0);
    EXPECT_EQ(app->instrumentList().instruments().back()->identifier(), identifier);
    EXPECT_EQ(tableRows(app->recentInstrumentsTable()), QStringList({"SPL Meter 1"}));
    EXPECT_EQ(tableRows(app->currentInstrumentsTable()),
              QStringList({"SPL Meter 2", "SPL Meter 1"}));
}

TEST_F(AppControllerTest, SessionsSaveToAUserFileAndOpenFromIt) {
    start();
    addMeter();
    const QString path = koru::test::testRoot() + "/mix.kosession";
    prompter.prompter.panelAnswers = {path};
    app->saveDocument(); // no file yet: asks where
    ASSERT_EQ(prompter.prompter.savePanels.size(), 1u);
    EXPECT_EQ(app->session().fileName(), path);
    ASSERT_TRUE(Session::readSessionFile(path).dictionary.has_value());

    addMeter();
    close(app->instrumentList().instruments().front().get());
    app->saveDocument(); // now straight to the file
    EXPECT_EQ(prompter.prompter.savePanels.size(), 1u);

    app->revertDocumentToSaved();
    EXPECT_EQ(openNames(), QStringList({"SPL Meter 2"}));

    addMeter();
    // Without overwrite, the open instruments stay and the file's join them once.
    prompter.prompter.panelAnswers = {path};
    prompter.prompter.checkBoxAnswers = {{false, false}};
    app->openDocument();
    ASSERT_EQ(prompter.prompter.openPanels.size(), 1u);
    EXPECT_EQ(prompter.prompter.openPanels[0].checkBoxes.size(), 2u);
    EXPECT_EQ(openNames(), QStringList({"SPL Meter 2", "SPL Meter 1"}));

    // A broken file is an error to the user, and loads nothing.
    const QString broken = koru::test::testRoot() + "/broken.kosession";
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<?xml version=\"1.0\"?><plist><dict><key>KORU");
    file.close();
    prompter.prompter.panelAnswers = {broken};
    app->openDocument();
    ASSERT_EQ(prompter.prompter.alerts.size(), 1u);
    EXPECT_EQ(prompter.prompter.alerts[0].messageText, "The session could not be opened.");
    EXPECT_EQ(openNames(), QStringList({"SPL Meter 2", "SPL Meter 1"}));

    // The same file handed over by the desktop: the alert comes once the event loop runs.
    EXPECT_FALSE(app->openFile(broken));
    EXPECT_EQ(prompter.prompter.alerts.size(), 1u);
    QCoreApplication::processEvents();
    ASSERT_EQ(prompter.prompter.alerts.size(), 2u);
    EXPECT_EQ(prompter.prompter.alerts[1].messageText, "The session could not be opened.");
    EXPECT_EQ(openNames(), QStringList({"SPL Meter 2", "SPL Meter 1"}));
    EXPECT_TRUE(app->openFile(path));
    QCoreApplication::processEvents();
    EXPECT_EQ(prompter.prompter.alerts.size(), 2u);
}

// A Save Session that cannot write says so, as Save As does, and Revert then goes back to the
// state last written, not to the one that failed.
TEST_F(AppControllerTest, AFailedSaveAlertsAndRevertGoesBackToTheLastWrittenState) {
    start();
    addMeter();
    const QString folder = koru::test::testRoot() + "/failing-save";
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + "/mix.kosession";
    prompter.prompter.panelAnswers = {path};
    app->saveDocument();
    ASSERT_TRUE(prompter.prompter.alerts.empty());
    ASSERT_TRUE(Session::readSessionFile(path).dictionary.has_value());

    addMeter();
    // A folder in the file's place: no write can replace it.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkpath(path + "/inside"));
    app->saveDocument();
    ASSERT_EQ(prompter.prompter.alerts.size(), 1u);
    EXPECT_EQ(prompter.prompter.alerts[0].messageText, "The session could not be saved.");
    EXPECT_TRUE(prompter.prompter.alerts[0].informativeText.contains(path));
    EXPECT_EQ(app->session().fileName(), path);

    app->revertDocumentToSaved();
    EXPECT_EQ(openNames(), QStringList({"SPL Meter 1"}));
}

TEST_F(AppControllerTest, TheMainWindowComesBackWhenNoOtherWindowIsLeft) {
    start();
    KOInstrumentController* meter = addMeter();
    app->closeMainWindow(); // as a session without a visible main window does
    QCoreApplication::processEvents();
    EXPECT_FALSE(app->mainWindow()->isVisible());
    close(meter);
    QCoreApplication::processEvents();
    EXPECT_TRUE(app->mainWindow()->isVisible());
}

// Workspace shortcuts reach KORU from an instrument window, also with the main window hidden,
// and stay on their own workspace when an earlier one is deleted.
TEST_F(AppControllerTest, WorkspacesAreRecalledByTheirShortcutFromAnInstrumentWindow) {
    start();
    const auto capture = [this](const QString& name, const QString& key) {
        app->workspaces().captureWorkspace(name, key, quint64(Qt::ControlModifier), 0);
        app->rebuildWorkspacesMenu();
    };
    addMeter();
    capture("One", "1");
    addMeter();
    capture("Two", "2");
    addMeter();
    capture("Three", "3");
    addMeter();
    ASSERT_EQ(openNames().size(), 4);

    const auto press = [this](Qt::Key key) {
        QMainWindow* window = app->instrumentList().instruments().back()->instrumentWindow();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window, key, Qt::ControlModifier);
        koru::test::AppWorld::deleteClosed();
        QCoreApplication::processEvents();
    };
    press(Qt::Key_1);
    EXPECT_EQ(openNames(), QStringList({"SPL Meter 1"}));
    EXPECT_EQ(app->session().currentWorkspace(), 0);

    app->workspaces().setWorkspace(std::nullopt, 0);
    app->rebuildWorkspacesMenu();
    app->closeMainWindow();
    press(Qt::Key_3);
    EXPECT_EQ(openNames(), QStringList({"SPL Meter 1", "SPL Meter 2", "SPL Meter 3"}));
    EXPECT_EQ(app->session().currentWorkspace(), 1);
    const QStringList menu = actionTitles(app->workspacesMenu());
    EXPECT_TRUE(menu.contains("Update Workspace \"Three\"")) << menu.join(", ").toStdString();
}

} // namespace
