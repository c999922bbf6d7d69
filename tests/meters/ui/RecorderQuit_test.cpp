#include "RecorderTestSupport.h"

#include "app/ui/KOAppController.h"
#include "meters/ui/KORecorderController.h"
#include "meters/ui/MeterInstruments.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/SerialQueue.h"
#include "shell/InstrumentRegistry.h"
#include "shell/KOGrowlNotificationCenter.h"
#include "shell/KOPreferences.h"
#include "shell/PreferencesTestSupport.h"
#include "shell/ScriptedUiPrompter.h"
#include "support/InstrumentAudioDevices.h"
#include "support/ProgramAudioDevice.h"

#include <QAction>
#include <QDBusConnection>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

// The program with a real recorder that records into a temporary folder.
class RecorderQuit : public ::testing::Test {
protected:
    void SetUp() override {
        koru::test::RecorderInput::shared();
        koru::registerMeterInstruments(registry, koru::test::installedAudioDevice());
        KORecorderController::setRecordingsList(&listed); // in place of the program's list
        KOAppController::Services services;
        services.defaults = &defaults;
        services.preferences = &preferences;
        services.audioDevice = &koru::test::programAudioDevice();
        services.registry = &registry;
        services.backgroundQueue = &queue;
        services.bus = QDBusConnection(QStringLiteral("no bus"));
        services.quit = [this] { ++quits; };
        app = std::make_unique<KOAppController>(std::move(services));
        app->awakeFromNib(); // a quit from outside waits for the end of start-up

        QAction* add = nullptr;
        for (QAction* action : app->addInstrumentMenu()->actions())
            if (action->text() == QStringLiteral("Recorder"))
                add = action;
        ASSERT_NE(add, nullptr) << "the recorder is offered with the other instruments";
        add->trigger();
        recorder =
            dynamic_cast<KORecorderController*>(app->instrumentList().instruments().back().get());
        ASSERT_NE(recorder, nullptr);

        prompter.prompter.panelAnswers.push_back(folder.filePath(QStringLiteral("quit")));
        QTest::mouseClick(recorder->recordButton(), Qt::LeftButton);
        ASSERT_TRUE(recorder->isRecording());
        koru::test::RecorderInput::shared().pump(2);
    }
    void TearDown() override {
        queue.waitUntilIdle();
        app.reset();
        KORecorderController::setRecordingsList(nullptr);
        // The quit stopped the program's device; the tests after this one record from it.
        koru::test::programAudioDevice().start();
        EXPECT_TRUE(koru::test::programAudioDevice().isRunning());
    }

    koru::test::ScopedScriptedPrompter prompter;
    koru::test::ListedRecordings listed;
    QTemporaryDir folder;
    koru::platform::UserDefaults defaults{koru::test::freshDefaultsPath("quit")};
    KOGrowlNotificationCenter notifications{std::make_unique<koru::test::DiscardingSink>(),
                                            defaults};
    KOPreferences preferences{defaults, notifications};
    koru::InstrumentRegistry registry;
    koru::platform::SerialQueue queue{"recorder quit"};
    int quits = 0;
    std::unique_ptr<KOAppController> app;
    KORecorderController* recorder = nullptr;
};

// Quitting is refused while a real recorder records, whatever the user does: the Quit command,
// the main window's close button; once it has stopped, the program quits.
TEST_F(RecorderQuit, TheUserIsAskedWhileARecorderRecords) {
    for (const char* how : {"Quit command", "main window closed"}) {
        SCOPED_TRACE(how);
        prompter.prompter.alerts.clear();
        if (QString(how) == QLatin1String("Quit command")) {
            EXPECT_FALSE(app->terminate());
        } else {
            app->mainWindow()->close();
            QCoreApplication::processEvents();
        }
        ASSERT_EQ(prompter.prompter.alerts.size(), 1u);
        EXPECT_EQ(prompter.prompter.alerts[0].messageText, QStringLiteral("KORU is recording!"));
        EXPECT_EQ(quits, 0);
        EXPECT_TRUE(recorder->isRecording());
    }

    QTest::mouseClick(recorder->recordButton(), Qt::LeftButton);
    ASSERT_FALSE(recorder->isRecording());
    EXPECT_EQ(listed.paths, QStringList{folder.filePath(QStringLiteral("quit.aifc"))});
    prompter.prompter.alerts.clear();
    EXPECT_TRUE(app->terminate());
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(prompter.prompter.alerts.empty());
}

// A quit from outside (a signal, a logout) asks nobody: the take is finished and listed as a
// good one before the program quits.
TEST_F(RecorderQuit, AQuitFromOutsideFinishesTheTake) {
    app->requestTermination();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(app->hasTerminated());
    EXPECT_TRUE(prompter.prompter.alerts.empty());
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(listed.paths, QStringList{folder.filePath(QStringLiteral("quit.aifc"))});
    EXPECT_TRUE(listed.damagedPaths.isEmpty());
}

} // namespace
