/*
 * Drives the recorder window end to end under Qt and GoogleTest, the way a user would. The fixture
 * registers the meter instruments and opens recorder windows through the instrument registry. It
 * answers each save panel and alert from a scripted prompter, and it points the controller's
 * recordings list at a ListedRecordings whose started, finished, damaged, lost, moved and gap
 * entries the tests inspect. Input comes from a shared virtual device pumped block by block, so
 * each take has a known frame count and known sample values, which are read back from the written
 * file. Format defaults are cleared before and after each test, so no window starts from choices
 * an earlier test left behind.
 */
#include "RecorderTestSupport.h"

#include "engine/DeviceAlerts.h"
#include "engine/KOAudioDevice.h"
#include "engine/KODataCollectorThread.h"
#include "engine/KORecorder.h"
#include "engine/ui/MessageBoxAlertPresenter.h"
#include "meters/ui/KORecorderController.h"
#include "meters/ui/KORecorderView.h"
#include "meters/ui/KORecordingsList.h"
#include "meters/ui/MeterInstruments.h"
#include "meters/ui/RBPatchView.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/audiofile/AudioFileReader.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/plist/PropertyList.h"
#include "shell/InstrumentRegistry.h"
#include "shell/ScriptedUiPrompter.h"
#include "support/ConstantAuxInputs.h"
#include "support/InstrumentAudioDevices.h"
#include "support/LogCapture.h"
#include "support/ProgramAudioDevice.h"
#include "support/TestSupport.h"
#include "zotools/CAException.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using koru::test::ListedRecordings;
using koru::test::RecorderInput;
using koru::test::ScopedScriptedPrompter;
using Response = koru::AlertPresenter::Response;

// Opens the file, reports its sample rate through `rate`, and splits the interleaved samples into
// one vector per channel. It reads up to 4096 frames per call until read returns zero or less.
std::vector<std::vector<float>> readChannels(const QString& path, double* rate) {
    auto reader = koru::platform::AudioFileReader::open(path.toStdString());
    *rate = reader->sampleRate();
    std::vector<std::vector<float>> channels(std::size_t(reader->channels()));
    // One chunk holds 4096 whole frames, so its size grows with the channel count: a stereo file
    // needs 8192 floats.
    std::vector<float> chunk(4096 * channels.size());
    // read returns the number of frames it filled, so the final, shorter chunk is still copied in
    // full.
    for (std::int64_t got; (got = reader->read(chunk.data(), 4096)) > 0;)
        for (std::int64_t i = 0; i < got; ++i)
            for (std::size_t c = 0; c < channels.size(); ++c)
                channels[c].push_back(chunk[std::size_t(i) * channels.size() + c]);
    return channels;
}

// Fixture shared by the recorder tests. Members are declared so that the prompter, the list and
// the temporary folder outlive the windows, and the destructor clears the windows explicitly
// before anything else is torn down.
class RecorderWindowTest : public ::testing::Test {
protected:
    RecorderWindowTest() {
        // Obtains the shared RecorderInput before the meter instruments are registered against the
        // installed audio device.
        RecorderInput::shared();
        koru::registerMeterInstruments(registry, koru::test::installedAudioDevice());
        // From here on, every start, finish, gap, damage, loss and move a controller reports lands
        // in `listed`. The destructor sets the list back to null only after the windows are gone,
        // because a window that closes while recording still lists its file.
        KORecorderController::setRecordingsList(&listed);
        // Starts each test from the default file type and from the non-linear-PCM box switched
        // off.
        forgetFormatDefaults();
    }
    ~RecorderWindowTest() override {
        // Closing a window stores its format: the tests after this one start from the defaults.
        windows.clear();
        forgetFormatDefaults();
        KORecorderController::setRecordingsList(nullptr);
    }
    // Removes the two controller keys and the file type key from the standard user defaults, so
    // the next window falls back to its built-in format.
    static void forgetFormatDefaults() {
        auto& defaults = koru::platform::UserDefaults::standardUserDefaults();
        for (const char* name :
             {KORecorderController::kLastFileFormatDefault,
              KORecorderController::kSupportNonLinearPCMDefault, "AudioFileTypes.FileTypeID"})
            defaults.removeObjectForKey(QString::fromLatin1(name));
    }

    // Creates the window through the registry by its class name and keeps ownership in `windows`.
    // The returned pointer is null if the registry built some other kind of controller, and it
    // stays valid only until `windows` is cleared or popped.
    KORecorderController* newRecorder() {
        windows.push_back(registry.createNew(QStringLiteral("KORecorderController"), nullptr));
        return dynamic_cast<KORecorderController*>(windows.back().get());
    }
    // Every take and session file lives in the temporary folder, which is deleted together with
    // the fixture.
    QString target(const QString& name) const { return folder.filePath(name); }

    // Chooses an entry of a pop-up with the keyboard, as a user does.
    static void choose(QComboBox* popUp, const QString& text) {
        // A fragment such as "(wav)" or "16-bit" matches the first entry that contains it, so the
        // fragment must be unique enough to pick the intended entry.
        const int index = popUp->findText(text, Qt::MatchContains);
        // A failed ASSERT inside this void helper returns only from the helper, so the calling
        // test goes on; later checks in the test then fail instead.
        ASSERT_GE(index, 0) << text.toStdString();
        // Home followed by `index` presses of Down moves the selection through keyboard handling,
        // so the pop-up's change signals fire as they would for a user. Index 2, for example,
        // takes Home, Down, Down.
        QTest::keyClick(popUp, Qt::Key_Home);
        for (int i = 0; i < index; ++i)
            QTest::keyClick(popUp, Qt::Key_Down);
        ASSERT_EQ(popUp->currentIndex(), index);
    }
    // One button both starts and stops a take, so every test clicks it once to record and once
    // more to stop.
    static void record(KORecorderController* recorder) {
        ASSERT_NE(recorder->recordButton(), nullptr);
        QTest::mouseClick(recorder->recordButton(), Qt::LeftButton);
    }

    // Scripted prompter: `panelAnswers` and `alertAnswers` are queues consumed in order, and
    // `savePanels` and `alerts` record what the window asked. An empty panel answer acts as
    // Cancel.
    ScopedScriptedPrompter prompter;
    ListedRecordings listed;
    koru::InstrumentRegistry registry;
    QTemporaryDir folder;
    // Owns every window a test opens. Clearing it closes them, and closing a window that is
    // recording finishes its take.
    std::vector<std::unique_ptr<KOInstrumentController>> windows;
};

// Patch two inputs crosswise in the grid, choose 16-bit WAVE, record, stop: the file holds the
// patched inputs in the patched order, and the recordings list has it.
TEST_F(RecorderWindowTest, RecordsThePatchedChannelsInTheChosenFormat) {
    KORecorderController* recorder = newRecorder();
    ASSERT_NE(recorder, nullptr);
    KOAudioDevice& device = koru::test::programAudioDevice();
    // A new window starts with two file channels.
    ASSERT_EQ(recorder->numberChannels(), 2u);

    choose(recorder->fileFormatPopUp(), QStringLiteral("(wav)"));
    choose(recorder->streamFormatPopUp(), QStringLiteral("16-bit"));
    // 16-bit linear PCM has no bit rate, so the label reads "Stream Format:" and the bit-rate
    // pop-up is disabled and empty.
    EXPECT_EQ(recorder->streamFormatLabel()->text(), QStringLiteral("Stream Format:"));
    EXPECT_FALSE(recorder->bitRatePopUp()->isEnabled());
    EXPECT_EQ(recorder->bitRatePopUp()->count(), 0);

    QMenu* menu = recorder->patchMenu();
    ASSERT_NE(menu, nullptr);
    // The patch grid lives inside the patch menu, so the menu is popped up before the grid is
    // clicked.
    menu->popup(QPoint(0, 0));
    RBPatchView* grid = recorder->patchView();
    ASSERT_NE(grid, nullptr);
    // Rows are file channels and columns are the device's four inputs.
    EXPECT_EQ(grid->numberOfRows(), 2u);
    EXPECT_EQ(grid->numberOfColumns(), 4u);
    // Row 0, column 3 and then row 1, column 1 patch file channel 1 to input 3 and file channel 2
    // to input 1. That crosswise order is why the map reads {3, 1}.
    QTest::mouseClick(grid, Qt::LeftButton, {}, grid->cellCentre(0, 3).toPoint());
    QTest::mouseClick(grid, Qt::LeftButton, {}, grid->cellCentre(1, 1).toPoint());
    menu->hide();
    EXPECT_EQ(recorder->patchMatrix()->channelMap(2), (std::vector<std::int32_t>{3, 1}));
    EXPECT_TRUE(recorder->nameLabel()->text().startsWith(QStringLiteral("2 Channel WAVE")))
        << recorder->nameLabel()->text().toStdString();

    // The answer carries no suffix. The panel's default suffix "wav" turns it into take.wav, which
    // is the path the list and the file checks use.
    prompter.prompter.panelAnswers.push_back(target(QStringLiteral("take")));
    record(recorder);
    ASSERT_TRUE(recorder->isRecording()) << recorder->statusLabel()->text().toStdString();
    ASSERT_EQ(prompter.prompter.savePanels.size(), 1u);
    EXPECT_EQ(prompter.prompter.savePanels[0].defaultSuffix, QStringLiteral("wav"));
    // Noted as being recorded before the recorder joins the engine, so a crash finds it.
    EXPECT_EQ(listed.startedPaths, QStringList{target(QStringLiteral("take.wav"))});
    // The device was not yet in safe mode when the start was noted. While the take runs it is in
    // safe mode, the window is sticky and the settings are hidden.
    EXPECT_EQ(listed.safeModeAtStart, std::vector<bool>{false});
    EXPECT_TRUE(device.inSafeMode());
    EXPECT_TRUE(recorder->sticky());
    EXPECT_FALSE(recorder->showsSettings());
    // Starting keeps the user's patch.
    EXPECT_EQ(recorder->patchMatrix()->channelMap(2), (std::vector<std::int32_t>{3, 1}));

    // 60 blocks of 1024 frames give exactly 61440 frames written.
    RecorderInput::shared().pump(60);
    EXPECT_EQ(recorder->recorder()->FramesWritten(), 60u * 1024);
    // Peak reports magnitude, so input 1 shows 0.25 here while the file holds -0.25.
    EXPECT_FLOAT_EQ(recorder->recorder()->Peak(0), 0.75f);
    EXPECT_FLOAT_EQ(recorder->recorder()->Peak(1), 0.25f);
    // The level ring shows the square root of the peak: sqrt(0.75) ≈ 0.866.
    EXPECT_FLOAT_EQ(recorder->recorderView()->ringValue(0, 0), std::sqrt(0.75f));
    // The counter updates on the event loop, so the test spins until the label reaches one second
    // instead of reading it at once.
    ASSERT_TRUE(koru::test::spinUntil(
        [&] { return recorder->counterLabel()->text() == QStringLiteral("0:01"); }));

    record(recorder);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_TRUE(recorder->showsSettings());
    EXPECT_FALSE(device.inSafeMode());
    EXPECT_FALSE(recorder->sticky());
    const QString path = target(QStringLiteral("take.wav"));
    // Only after the stop is the path listed as finished, with no damage and no alert, and it is
    // remembered as the last file name.
    EXPECT_EQ(listed.paths, QStringList{path});
    EXPECT_TRUE(listed.damagedPaths.isEmpty());
    EXPECT_TRUE(prompter.prompter.alerts.empty());
    EXPECT_EQ(koru::platform::UserDefaults::standardUserDefaults().stringForKey(
                  QStringLiteral("Recorder.LastFileName")),
              path);

    double rate = 0.0;
    const auto channels = readChannels(path, &rate);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(rate, RecorderInput::kRate);
    ASSERT_GE(channels[0].size(), 60u * 1024);
    // Every 997th frame is compared. The tolerance of 1/32768 is one 16-bit step.
    for (std::size_t i = 0; i < channels[0].size(); i += 997) {
        ASSERT_NEAR(channels[0][i], 0.75f, 1.0f / 32768) << "frame " << i;
        ASSERT_NEAR(channels[1][i], -0.25f, 1.0f / 32768) << "frame " << i;
    }
}

// The device goes away for 30 blocks in the middle of a take and comes back: the take keeps
// wall time (the away blocks are silence in the file, not left out, even though the engine's
// buffers still hold the last real samples), the window says the input is away while it is, and
// the gap reaches the log and the recordings list with its times in the take and on the clock.
TEST_F(RecorderWindowTest, AnAwayDeviceIsRecordedAsSilenceAndTheGapIsListed) {
    // Captures log lines from here on so each message can be counted.
    koru::test::LogCapture log;
    KORecorderController* recorder = newRecorder();
    ASSERT_NE(recorder, nullptr);
    choose(recorder->fileFormatPopUp(), QStringLiteral("(wav)"));
    choose(recorder->streamFormatPopUp(), QStringLiteral("16-bit"));
    prompter.prompter.panelAnswers.push_back(target(QStringLiteral("outage")));
    // Wall time before the start, used to check that the gap's clock times fall within the take.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    record(recorder);
    ASSERT_TRUE(recorder->isRecording()) << recorder->statusLabel()->text().toStdString();

    RecorderInput::shared().pump(20);
    // The overlay is refreshed by hand, so it reflects the state as of this call.
    recorder->updateInputAwayOverlay();
    EXPECT_FALSE(recorder->inputAwayShown());
    // 30 blocks during which the device is away. The recorder reports Away and shows no level.
    RecorderInput::shared().pumpAway(30);
    EXPECT_TRUE(recorder->recorder()->Away());
    EXPECT_FLOAT_EQ(recorder->recorder()->Peak(0), 0.0f); // no level while away
    recorder->updateInputAwayOverlay();
    EXPECT_TRUE(recorder->inputAwayShown());
    // The "went away" line only appears once events are processed, so the loop processes events
    // until it has been logged once.
    ASSERT_TRUE(koru::test::spinUntil([&] {
        QCoreApplication::processEvents();
        return log.count("went away") == 1;
    }));
    RecorderInput::shared().pump(20);
    recorder->updateInputAwayOverlay();
    EXPECT_FALSE(recorder->inputAwayShown());
    // 20 + 30 + 20 blocks = 70 × 1024 frames. The away blocks are written as frames, not dropped.
    EXPECT_EQ(recorder->recorder()->FramesWritten(), 70u * 1024);
    // The gap spans frames 20480 to 51200, which are the 30 away blocks.
    const std::vector<KORecorder::Gap> frames{{20u * 1024, 50u * 1024, false}};
    EXPECT_EQ(recorder->recorder()->Gaps(), frames);

    record(recorder);
    ASSERT_FALSE(recorder->isRecording());
    ASSERT_EQ(listed.gaps.size(), 1u);
    ASSERT_EQ(listed.gaps[0].size(), 1u);
    const KORecordingGap& gap = listed.gaps[0][0];
    // The listed gap is in seconds of the take: frame 20480 and frame 51200 divided by the input
    // rate.
    EXPECT_DOUBLE_EQ(gap.from, 20.0 * 1024 / RecorderInput::kRate);
    EXPECT_DOUBLE_EQ(gap.to, 50.0 * 1024 / RecorderInput::kRate);
    ASSERT_TRUE(gap.fromDate.isValid());
    // The gap's clock dates must be 630–650 ms apart, and the gap must start at least 400 ms after
    // the click, so the dates follow real time rather than the frame count alone.
    EXPECT_GE(gap.fromDate.msecsTo(gap.toDate), 630);
    EXPECT_LE(gap.fromDate.msecsTo(gap.toDate), 650);
    EXPECT_GE(before.msecsTo(gap.fromDate), 400);
    EXPECT_EQ(log.count("went away"), 1);
    EXPECT_EQ(log.count("input device away 0:00.4–0:01.1"), 1);

    double rate = 0.0;
    const auto channels = readChannels(target(QStringLiteral("outage.wav")), &rate);
    ASSERT_EQ(channels.size(), 2u);
    ASSERT_EQ(channels[0].size(), 70u * 1024);
    // Every frame is checked exactly: zero inside the away span and the input's constant outside
    // it.
    for (std::size_t i = 0; i < channels[0].size(); ++i) {
        const bool away = i >= 20u * 1024 && i < 50u * 1024;
        ASSERT_EQ(channels[0][i], away ? 0.0f : RecorderInput::kValues[0]) << "frame " << i;
        ASSERT_EQ(channels[1][i], away ? 0.0f : RecorderInput::kValues[1]) << "frame " << i;
    }
}

// The notice of an outage, as the program shows it, leaves the recorder's controls working: the
// stop button stops the take while the notice is up, and no modal loop ever runs.
TEST_F(RecorderWindowTest, TheStopButtonWorksWhileAnOutageNoticeIsUp) {
    KORecorderController* recorder = newRecorder();
    ASSERT_NE(recorder, nullptr);
    choose(recorder->fileFormatPopUp(), QStringLiteral("(wav)"));
    prompter.prompter.panelAnswers.push_back(target(QStringLiteral("noticed")));
    record(recorder);
    ASSERT_TRUE(recorder->isRecording()) << recorder->statusLabel()->text().toStdString();
    RecorderInput::shared().pump(5);

    // Uses the message-box presenter the program shows rather than the scripted one, so the real
    // notice window appears.
    koru::DeviceAlerts alerts(std::make_shared<koru::MessageBoxAlertPresenter>(), [] {});
    bool modalSeen = false;
    // A zero-interval timer closes any modal widget it finds and notes that one was seen, so a
    // modal loop would be recorded instead of blocking the test.
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            modalSeen = true;
            modal->close();
        }
    });
    watch.start();
    koru::Alert failed;
    failed.messageText = QStringLiteral("Audio Device Failed");
    alerts.notify(failed);
    // Lets the notice appear before the stop button is clicked.
    QCoreApplication::processEvents();
    record(recorder);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_FALSE(modalSeen);
    bool noticeUp = false;
    // The notice counts only if a visible message box with the failure text is among the top-level
    // widgets.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        noticeUp |= box != nullptr && box->isVisible() && box->text() == failed.messageText;
    }
    EXPECT_TRUE(noticeUp);
    // Takes the notice down so it does not outlive the test.
    alerts.withdrawNotice();
}

// A take that ends while the device is still away lists the gap up to its end.
TEST_F(RecorderWindowTest, AGapStillOpenAtTheEndRunsToTheEndOfTheTake) {
    koru::test::LogCapture log;
    KORecorderController* recorder = newRecorder();
    ASSERT_NE(recorder, nullptr);
    prompter.prompter.panelAnswers.push_back(target(QStringLiteral("cut")));
    record(recorder);
    ASSERT_TRUE(recorder->isRecording());
    RecorderInput::shared().pump(5);
    // The take stops while still away, after 5 good blocks and 10 away ones, so the gap runs from
    // block 5 to block 15, the take's end.
    RecorderInput::shared().pumpAway(10);
    record(recorder);
    ASSERT_EQ(listed.gaps.size(), 1u);
    ASSERT_EQ(listed.gaps[0].size(), 1u);
    EXPECT_DOUBLE_EQ(listed.gaps[0][0].from, 5.0 * 1024 / RecorderInput::kRate);
    EXPECT_DOUBLE_EQ(listed.gaps[0][0].to, 15.0 * 1024 / RecorderInput::kRate);
    EXPECT_EQ(log.count("until the take ended"), 1);
}

// Blocks the engine skips while an edit holds it are in the take as silence, listed with the
// recording as a gap in their place and logged in one line of their own (not as the device away).
TEST_F(RecorderWindowTest, SkippedBlocksAreListedAsAGapInTheirPlace) {
    koru::test::LogCapture log;
    KORecorderController* recorder = newRecorder();
    ASSERT_NE(recorder, nullptr);
    choose(recorder->fileFormatPopUp(), QStringLiteral("(wav)"));
    choose(recorder->streamFormatPopUp(), QStringLiteral("16-bit"));
    prompter.prompter.panelAnswers.push_back(target(QStringLiteral("skipped")));
    record(recorder);
    ASSERT_TRUE(recorder->isRecording());
    RecorderInput::shared().pump(5);
    KOAD* engine = koru::test::programAudioDevice().getKOAD();
    ASSERT_NE(engine, nullptr);
    {
        // Holding the engine mutex stands for an edit in progress. The two blocks are pumped from
        // another thread while this one holds it.
        const std::lock_guard edit(engine->EngineMutex());
        std::thread audio([&] {
            const auto& devices = koru::test::programAudioDevice().deviceRegistry();
            for (int i = 0; i < 2; ++i)
                EXPECT_TRUE(devices.virtualInput(RecorderInput::shared().deviceID())
                                ->pump(RecorderInput::kBufferFrames));
        });
        // Joined inside the scope, so the lock is released only after both held blocks have gone
        // by.
        audio.join();
    }
    RecorderInput::shared().pump(5);
    // 5 + 2 + 5 blocks = 12 × 1024 frames. The two blocks skipped while the engine was held are
    // still counted.
    EXPECT_EQ(recorder->recorder()->FramesWritten(), 12u * 1024);
    record(recorder);
    ASSERT_FALSE(recorder->isRecording());
    ASSERT_EQ(listed.gaps.size(), 1u);
    ASSERT_EQ(listed.gaps[0].size(), 1u);
    // The gap covers blocks 5 to 7 and is logged as a held engine, never as the device going away.
    EXPECT_DOUBLE_EQ(listed.gaps[0][0].from, 5.0 * 1024 / RecorderInput::kRate);
    EXPECT_DOUBLE_EQ(listed.gaps[0][0].to, 7.0 * 1024 / RecorderInput::kRate);
    EXPECT_EQ(log.count("held the audio engine"), 1);
    EXPECT_EQ(log.count("went away"), 0);

    double rate = 0.0;
    const auto channels = readChannels(target(QStringLiteral("skipped.wav")), &rate);
    ASSERT_EQ(channels.size(), 2u);
    ASSERT_EQ(channels[0].size(), 12u * 1024);
    for (std::size_t i = 0; i < channels[0].size(); ++i) {
        // Only channel 0 is checked frame by frame. Frames 5120 to 7167 must be zero.
        const bool lost = i >= 5u * 1024 && i < 7u * 1024;
        ASSERT_EQ(channels[0][i], lost ? 0.0f : RecorderInput::kValues[0]) << "frame " << i;
    }
}

namespace {

// Constant sample values that file player 1 and signal generator 1 produce on the constants'
// device.
constexpr float kPlayer1 = koru::test::ConstantAuxInputs::kPlayer[0];
constexpr float kGenerator1 = koru::test::ConstantAuxInputs::kGenerator[0];

// The recorder window beside a file player and a signal generator on the constants' device.
class RecorderPatchSources : public RecorderWindowTest {
protected:
    // Runs before this class's `inputs` member is destroyed, so the windows close while those
    // inputs still exist.
    ~RecorderPatchSources() override { windows.clear(); }
    static KOAudioDevice& device() { return koru::test::programAudioDevice(); }
    // Records 10 blocks into `name` and reads the file back.
    std::vector<std::vector<float>> take(KORecorderController* recorder, const QString& name) {
        choose(recorder->fileFormatPopUp(), QStringLiteral("(wav)"));
        choose(recorder->streamFormatPopUp(), QStringLiteral("32-bit Little-Endian Float"));
        prompter.prompter.panelAnswers.push_back(target(name));
        record(recorder);
        // On a failed start it reports the window's status text and returns no channels, so the
        // caller's size assertion stops that case.
        if (!recorder->isRecording()) {
            ADD_FAILURE() << recorder->statusLabel()->text().toStdString();
            return {};
        }
        RecorderInput::shared().pump(10);
        outageSeen = recorder->recorder()->Outage();
        awaySeen = recorder->recorder()->Away();
        record(recorder);
        double rate = 0.0;
        return readChannels(target(name + QStringLiteral(".wav")), &rate);
    }

    // A start without the device the session was saved on, "Late Card" (laid out as the
    // constants' device): its settings are kept for it and the constants' device stands in.
    static void startWithoutTheCard() {
        // Copies the device's own settings and renames them to "Late Card", removes the constant
        // inputs, and loads the settings. The device must then report that it waits for that name.
        QVariantMap settings = device().dictionaryRepresentation();
        settings.insert(QStringLiteral("AudioDevice.UID"), QStringLiteral("virtual:Late Card"));
        settings.insert(QStringLiteral("AudioDevice.DeviceName"), QStringLiteral("Late Card"));
        koru::test::ConstantAuxInputs::removeAll();
        device().loadSettingsFromDictionary(settings);
        ASSERT_EQ(device().awaitedDeviceName(),
                  std::optional<QString>(QStringLiteral("Late Card")));
    }
    // Adds a 4-channel virtual input named "Late Card" at the input rate, with one constant signal
    // per value in kValues.
    void theCardComes() {
        koru::platform::VirtualInputConfig config;
        config.name = QStringLiteral("Late Card");
        config.channels = 4;
        config.sampleRate = RecorderInput::kRate;
        for (float value : RecorderInput::kValues)
            config.channelSignals.push_back(koru::platform::VirtualSignal::constant(value));
        config.manual = true;
        card = device().deviceRegistry().addVirtualInput(config);
        // A few passes of the event loop let the device notice the new input. The assertion
        // requires it to have switched to the card.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        ASSERT_EQ(device().audioObjectID(), card);
    }
    // Selects the shared input again before removing the card, so the program's device is not left
    // on an input that is about to disappear.
    void TearDown() override {
        // The constants' device is the program's again, whatever became of the card.
        if (device().awaitedDeviceName() || card != 0)
            device().chooseAudioObjectID(RecorderInput::shared().deviceID());
        if (card != 0)
            device().deviceRegistry().removeDevice(card);
    }

    koru::test::ConstantAuxInputs inputs;
    // Outage and Away captured by `take` while the recording ran.
    ChannelOutage outageSeen;
    bool awaySeen = false;
    // Object ID of the added card, or 0 when none was added. TearDown uses it to decide what to
    // undo.
    std::uint32_t card = 0;
};

} // namespace

// As a user met it: file channel 1 records File Player 1, file channel 2 Signal
// Generator 1, and an auxiliary input leaves. The entry of the one that left records silence
// shown as "source removed" (said once in the log, "(removed source)" in the grid), never the
// input that took its number, even when that input comes back; the other follows its input. The
// window says which file channel lost its source until another is chosen. Reopened in a start
// without the session's device, both entries wait for it: the window says so until it comes,
// and they follow their sources then.
TEST_F(RecorderPatchSources, AnEntryWhoseSourceLeftRecordsSilenceAndTheOtherFollowsItsSource) {
    // Channel-map value of an entry whose source has left the engine.
    constexpr std::int32_t kRemoved = RBPatchMatrix::kRemovedChannel;
    // In the window's patch grid, as a user chooses.
    const auto chooseAgain = [](std::uint32_t entry) {
        return [entry](KORecorderController* recorder) {
            QMenu* menu = recorder->patchMenu();
            ASSERT_NE(menu, nullptr);
            menu->popup(QPoint(0, 0));
            RBPatchView* grid = recorder->patchView();
            ASSERT_NE(grid, nullptr);
            QTest::mouseClick(grid, Qt::LeftButton, {}, grid->cellCentre(entry, 3).toPoint());
            menu->hide();
            EXPECT_FALSE(recorder->patchMatrix()->sourceGoneAtIndex(entry));
        };
    };
    const QString lostOne = QStringLiteral("File channel %1 lost its source and records silence "
                                           "until another is chosen.");
    // One scenario: how the source leaves, whether the window is reopened from a save, the map and
    // recorded values that should follow, the log line, the notice, and how the entries are
    // mended.
    struct Case {
        const char* label;
        std::function<void()> leave;
        bool reopened; // saved before the change and reopened after it, as in a new start
        std::vector<std::int32_t> map; // after the change
        std::vector<float> recorded;
        const char* logged;
        QString notice;
        std::function<void(KORecorderController*)> mend; // the entries take a source again
        std::vector<std::int32_t> mended;
    };
    // When the generator is removed and added back it lands on 6 again, yet entry 2 stays removed.
    // When the player in front goes, the generator moves to 4 and entry 2 follows it. When the
    // window is reopened without the card, both entries wait until it comes, then read {4, 6}.
    const Case cases[] = {
        {"the generator unticked and ticked again",
         [] {
             device().removeSignalGenerator();
             device().addSignalGenerator();
         },
         false,
         {4, kRemoved},
         {kPlayer1, 0.0f},
         "file channel 2 (\"Generator 1\") left the engine",
         lostOne.arg(2),
         chooseAgain(1),
         {4, 3}},
        {"the file player in front unticked",
         [] { device().removeFilePlayer(); },
         false,
         {kRemoved, 4},
         {0.0f, kGenerator1},
         "file channel 1 (\"Player 1\") left the engine",
         lostOne.arg(1),
         chooseAgain(0),
         {3, 4}},
        {"the file player in front unticked while the device is stopped",
         [] {
             device().stop();
             device().removeFilePlayer();
             device().start();
         },
         false,
         {kRemoved, 4},
         {0.0f, kGenerator1},
         "file channel 1 (\"Player 1\") left the engine",
         lostOne.arg(1),
         chooseAgain(0),
         {3, 4}},
        {"a start without the session's device, which comes later",
         [] { startWithoutTheCard(); },
         true,
         {kRemoved, kRemoved},
         {0.0f, 0.0f},
         "file channel 2 (channel 1 of \"KOSignalGeneratorWrapper\") waits with its device",
         QStringLiteral("File channels 1\u20132 wait for \u201CLate Card\u201D and record silence "
                        "until it is there."),
         [this](KORecorderController*) { theCardComes(); },
         {4, 6}},
    };
    // Numbers the take files so the rounds do not overwrite each other.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each round rebuilds the same layout: the player on inputs 4 and 5, the generator on 6
        // and 7.
        device().removeFilePlayer();
        device().removeSignalGenerator();
        device().addFilePlayer();      // 4, 5
        device().addSignalGenerator(); // 6, 7
        KORecorderController* recorder = newRecorder();
        // Entry 1 records player channel 1 and entry 2 records generator channel 1.
        recorder->patchMatrix()->patchItemAtIndex(0)->setChannelNumber(4);
        recorder->patchMatrix()->patchItemAtIndex(1)->setChannelNumber(6);
        // Started after the patch is set, so only lines caused by the change are counted.
        koru::test::LogCapture log;

        // Saved before the change. In the reopened case the window is closed first and rebuilt
        // from this save after the change, as a fresh start would do.
        const QVariantMap saved = recorder->dictionaryRepresentation();
        if (c.reopened)
            windows.pop_back(); // closed, as at a quit
        c.leave();
        if (c.reopened) {
            windows.push_back(registry.createFromDictionary(saved, nullptr));
            recorder = dynamic_cast<KORecorderController*>(windows.back().get());
            ASSERT_NE(recorder, nullptr);
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(recorder->patchMatrix()->channelMap(2), c.map);
        EXPECT_EQ(log.count(c.logged), 1);
        // A live removal logs "left the engine" once. A reopened window logs that it waits
        // instead.
        EXPECT_EQ(log.count("left the engine"), c.reopened ? 0 : 1);

        const auto channels = take(recorder, QStringLiteral("moved-%1").arg(n++));
        ASSERT_EQ(channels.size(), 2u);
        ASSERT_EQ(channels[0].size(), 10u * 1024);
        // Every 511th sample of each channel must equal its expected value exactly.
        for (std::size_t k = 0; k < 2; ++k)
            for (std::size_t i = 0; i < channels[k].size(); i += 511)
                ASSERT_EQ(channels[k][i], c.recorded[k]) << "file channel " << k + 1;
        EXPECT_EQ(outageSeen, (ChannelOutage{false, true}));
        EXPECT_FALSE(awaySeen) << "no gap: the source had left before the take";

        // The window itself says which file channel lost its source or waits, not only the
        // patch grid.
        EXPECT_EQ(recorder->patchNotice(), c.notice);
        EXPECT_EQ(recorder->patchNoticeLabel()->text(), c.notice);
        EXPECT_FALSE(recorder->patchNoticeLabel()->isHidden());

        // Chosen again, or the device there, the entries record their sources, and the notice
        // goes.
        c.mend(recorder);
        // Once mended, the map takes the chosen or the arrived sources and the notice is cleared
        // and hidden.
        EXPECT_EQ(recorder->patchMatrix()->channelMap(2), c.mended);
        EXPECT_EQ(recorder->patchNotice(), QString());
        EXPECT_TRUE(recorder->patchNoticeLabel()->isHidden());
    }
}

// The patch is saved by what its sources are beside the bare numbers: reopened after the inputs
// moved, an entry finds its source where it is now and a gone one stays gone (also in a
// decimal-comma locale); a file without the sources reads the bare numbers as before, a gone
// entry as unpatched.
TEST_F(RecorderPatchSources, ThePatchIsReopenedByItsSources) {
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(locale);
        // Switches the process locale for this round. If the locale is missing, the rest of the
        // test is skipped.
        koru::test::ScopedLocale scoped(locale);
        if (!scoped.active())
            GTEST_SKIP() << locale << " is not available";
        device().removeFilePlayer();
        device().removeSignalGenerator();
        device().addFilePlayer();      // 4, 5
        device().addSignalGenerator(); // 6, 7
        KORecorderController* recorder = newRecorder();
        // Three entries: player channel 1 on 4, generator channel 1 on 6, and device input 1.
        recorder->setNumberChannels(3);
        RBPatchMatrix& patch = *recorder->patchMatrix();
        patch.patchItemAtIndex(0)->setChannelNumber(4);
        patch.patchItemAtIndex(1)->setChannelNumber(6);
        patch.patchItemAtIndex(2)->setChannelNumber(1);
        // Removing the player marks entry 1 as gone and moves the generator to 4, and entry 2
        // follows it there.
        device().removeFilePlayer(); // entry 1 gone, the generator at 4, 5
        ASSERT_EQ(patch.channelMap(3), (std::vector<std::int32_t>{-2, 4, 1}));

        const QString file = target(QStringLiteral("patch-%1.plist").arg(locale));
        ASSERT_TRUE(koru::platform::PropertyList::write(file, recorder->dictionaryRepresentation(),
                                                        koru::platform::PlistFormat::Xml));
        const auto read = koru::platform::PropertyList::read(file);
        ASSERT_TRUE(read.ok()) << read.error.toStdString();
        QVariantMap saved = read.value.toMap();
        const QVariantMap stored = saved.value(QStringLiteral("Recorder.PatchMatrix")).toMap();
        // The bare numbers store the gone entry as -1, so a reader that only knows the numbers
        // sees it as unpatched.
        EXPECT_EQ(stored.value(QStringLiteral("Patching.Array")).toList().mid(0, 3),
                  (QVariantList{-1, 4, 1}));

        // The generator moves: where 4 was, the file player is now.
        device().addFilePlayer();         // 6, 7
        device().removeSignalGenerator(); // the player at 4, 5
        device().addSignalGenerator();    // 6, 7
        ASSERT_EQ(device().nameForChannelAtIndex(4), QStringLiteral("Player 1"));

        koru::test::LogCapture log;
        auto reopened = registry.createFromDictionary(saved, nullptr);
        auto* again = dynamic_cast<KORecorderController*>(reopened.get());
        ASSERT_NE(again, nullptr);
        // Read by its sources, entry 2 finds the generator on 6, entry 1 stays gone, and input 1
        // is unchanged. Nothing is logged as having left.
        EXPECT_EQ(again->patchMatrix()->channelMap(3),
                  (std::vector<std::int32_t>{RBPatchMatrix::kRemovedChannel, 6, 1}));
        EXPECT_EQ(log.count("left"), 0);

        // Without "Patching.Sources" only the bare numbers remain, so entry 2 points at input 4
        // again, which now belongs to the player.
        QVariantMap older = stored;
        older.remove(QStringLiteral("Patching.Sources"));
        saved.insert(QStringLiteral("Recorder.PatchMatrix"), older);
        auto olderReopened = registry.createFromDictionary(saved, nullptr);
        auto* olderAgain = dynamic_cast<KORecorderController*>(olderReopened.get());
        ASSERT_NE(olderAgain, nullptr);
        EXPECT_EQ(olderAgain->patchMatrix()->channelMap(3), (std::vector<std::int32_t>{-1, 4, 1}));
        windows.clear();
    }
}

TEST_F(RecorderWindowTest, NewWindowsAreNumberedAndOfferTwoChannels) {
    KORecorderController* first = newRecorder();
    KORecorderController* second = newRecorder();
    // The second word of the first window's name is its number. The next window must take the
    // number after it.
    const int n = first->name().section(QLatin1Char(' '), 1).toInt();
    EXPECT_TRUE(first->name().startsWith(QStringLiteral("Recorder ")));
    EXPECT_EQ(second->name(), QStringLiteral("Recorder %1").arg(n + 1));
    EXPECT_EQ(second->numberChannels(), 2u);
    EXPECT_EQ(second->instrumentWindow()->windowTitle(), second->name());
    // Every registered kind shows in the add menu under this class name.
    EXPECT_TRUE(registry.contains(QStringLiteral("KORecorderController")));
}

// The channel submenu offers 1 to the device's channels; more is clamped, also on restore,
// and the restored window has the saved patch and format.
TEST_F(RecorderWindowTest, ChannelCountsAreClampedAndSettingsRestore) {
    KORecorderController* recorder = newRecorder();
    QMenu* channels = nullptr;
    // The channel-count submenu is the patch menu's action that carries a menu.
    for (QAction* action : recorder->patchMenu()->actions())
        if (action->menu())
            channels = action->menu();
    ASSERT_NE(channels, nullptr);
    QStringList titles;
    for (QAction* action : channels->actions())
        titles << action->text();
    // One title for each device input, 1 to 4.
    EXPECT_EQ(titles, QStringList({"1", "2", "3", "4"}));
    channels->actions().at(2)->trigger();
    EXPECT_EQ(recorder->numberChannels(), 3u);
    EXPECT_TRUE(recorder->nameLabel()->text().startsWith(QStringLiteral("3 Channel ")));
    // Counts above the device's inputs are clamped to 4.
    recorder->setNumberChannels(40);
    EXPECT_EQ(recorder->numberChannels(), 4u);
    recorder->patchMatrix()->patchItemAtIndex(0)->setChannelNumber(2);
    choose(recorder->fileFormatPopUp(), QStringLiteral("(caf)"));
    const std::uint32_t type = recorder->fileTypeHelper().fileTypeID();

    QVariantMap saved = recorder->dictionaryRepresentation();
    saved.insert(QStringLiteral("Recorder.NumChannels"), 300);
    struct Case {
        const char* what;
        QVariant count;
        std::uint32_t expected;
    };
    // On restore, 300 is clamped to 4, 0 is raised to 1, and a value that is not a number falls
    // back to the default of 2. The patch, the file type and the name are restored in every case.
    for (const Case& c : {Case{"above the device", 300, 4}, Case{"zero", 0, 1},
                          Case{"not a number", QStringLiteral("many"), 2}}) {
        SCOPED_TRACE(c.what);
        saved.insert(QStringLiteral("Recorder.NumChannels"), c.count);
        auto restored = registry.createFromDictionary(saved, nullptr);
        auto* again = dynamic_cast<KORecorderController*>(restored.get());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->numberChannels(), c.expected);
        EXPECT_EQ(again->patchMatrix()->channelNumberAtIndex(0), 2);
        EXPECT_EQ(again->fileTypeHelper().fileTypeID(), type);
        EXPECT_EQ(again->name(), recorder->name());
    }
}

// Sessions are property lists; the window's keys read back in a decimal-comma locale too.
TEST_F(RecorderWindowTest, SavedKeysReadBackInEveryLocale) {
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(locale);
        koru::test::ScopedLocale scoped(locale);
        if (!scoped.active())
            GTEST_SKIP() << locale << " is not available";
        KORecorderController* recorder = newRecorder();
        recorder->setNumberChannels(3);
        // Entry 3 is unpatched. Entries 1 and 2 keep their defaults, which read back as inputs 0
        // and 1.
        recorder->patchMatrix()->patchItemAtIndex(2)->setChannelNumber(-1);
        const QString file = target(QStringLiteral("session-%1.plist").arg(locale));
        ASSERT_TRUE(koru::platform::PropertyList::write(file, recorder->dictionaryRepresentation(),
                                                        koru::platform::PlistFormat::Xml));
        const auto read = koru::platform::PropertyList::read(file);
        ASSERT_TRUE(read.ok()) << read.error.toStdString();
        const QVariantMap saved = read.value.toMap();
        // The file type is saved as the helper's own dictionary, and its sample rate must survive
        // a decimal-comma locale.
        EXPECT_EQ(saved.value(QStringLiteral("Recorder.AudioFileType")).toMap(),
                  recorder->fileTypeHelper().dictionaryRepresentation());
        auto restored = registry.createFromDictionary(saved, nullptr);
        auto* again = dynamic_cast<KORecorderController*>(restored.get());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->numberChannels(), 3u);
        EXPECT_EQ(again->patchMatrix()->channelMap(3), (std::vector<std::int32_t>{0, 1, -1}));
        EXPECT_DOUBLE_EQ(again->fileTypeHelper().sampleRate(),
                         recorder->fileTypeHelper().sampleRate());
    }
}

TEST_F(RecorderWindowTest, CompressedFormatsOfferRatesAndBitRatesAndTheBoxTurnsThemOff) {
    KORecorderController* recorder = newRecorder();
    // Types that only hold compressed data stay off the list until the box is ticked.
    EXPECT_EQ(recorder->fileFormatPopUp()->findText(QStringLiteral("(m4a)"), Qt::MatchContains), -1)
        << "compressed-only types need the box";
    QTest::mouseClick(recorder->nonLinearPCMCheckBox(), Qt::LeftButton);
    ASSERT_TRUE(recorder->nonLinearPCMCheckBox()->isChecked());
    choose(recorder->fileFormatPopUp(), QStringLiteral("(m4a)"));
    choose(recorder->dataFormatPopUp(), QStringLiteral("AAC"));
    // With a compressed format the second pop-up lists sample rates, starting at the device's
    // 48000 Hz, and the bit-rate pop-up opens at 128000 bps.
    EXPECT_EQ(recorder->streamFormatLabel()->text(), QStringLiteral("Sample Rate"));
    EXPECT_EQ(recorder->streamFormatPopUp()->currentText(), QStringLiteral("48000 Hz"))
        << "a compressed format starts at the device's rate";
    EXPECT_TRUE(recorder->bitRatePopUp()->isEnabled());
    const int bitRate128 = recorder->bitRatePopUp()->findText(QStringLiteral("128000 bps"));
    EXPECT_GE(bitRate128, 0);
    EXPECT_EQ(recorder->bitRatePopUp()->currentIndex(), bitRate128);
    EXPECT_TRUE(recorder->nameLabel()->text().contains(QStringLiteral("kbps")));

    // Going back to the caf type keeps AAC available there; turning the box off goes to PCM.
    choose(recorder->fileFormatPopUp(), QStringLiteral("(caf)"));
    // Unticking the box returns the format to linear PCM, and the state is stored as false in the
    // user defaults.
    QTest::mouseClick(recorder->nonLinearPCMCheckBox(), Qt::LeftButton);
    EXPECT_EQ(recorder->fileTypeHelper().formatID(), kAudioFormatLinearPCM);
    EXPECT_EQ(recorder->streamFormatLabel()->text(), QStringLiteral("Stream Format:"));
    EXPECT_FALSE(recorder->nameLabel()->text().contains(QStringLiteral("kbps")));
    EXPECT_FALSE(koru::platform::UserDefaults::standardUserDefaults().boolForKey(
        QStringLiteral("KORU.Recorder.SupportNonLinearPCM")));
}

// Every rate the encoder writes is offered, and the bit rates follow the rate and the channels
// chosen, whichever inputs the patch names.
TEST_F(RecorderWindowTest, CompressedRatesAndBitRatesFollowTheChoices) {
    KORecorderController* recorder = newRecorder();
    QTest::mouseClick(recorder->nonLinearPCMCheckBox(), Qt::LeftButton);
    choose(recorder->fileFormatPopUp(), QStringLiteral("(m4a)"));
    struct Case {
        const char* format;
        std::vector<const char*> offered;
        const char* notOffered;
    };
    // Each format must offer the listed rates and must not offer the one it cannot write. Both
    // start at the device's rate.
    for (const Case& c :
         {Case{"AAC", {"8000 Hz", "44100 Hz", "48000 Hz", "96000 Hz"}, "176400 Hz"},
          Case{"Apple Lossless", {"44100 Hz", "96000 Hz", "192000 Hz"}, "7350 Hz"}}) {
        SCOPED_TRACE(c.format);
        choose(recorder->dataFormatPopUp(), QString::fromLatin1(c.format));
        QComboBox* rates = recorder->streamFormatPopUp();
        EXPECT_EQ(rates->currentText(), QStringLiteral("48000 Hz")) << "the device's rate first";
        for (const char* rate : c.offered)
            EXPECT_GE(rates->findText(QString::fromLatin1(rate)), 0) << rate;
        EXPECT_EQ(rates->findText(QString::fromLatin1(c.notOffered)), -1);
    }

    choose(recorder->dataFormatPopUp(), QStringLiteral("AAC"));
    // For 1 to 4 channels, with the last entry on input 3, every rate must leave a bit rate
    // selected whose value is the one the file type helper uses.
    for (std::uint32_t channels = 1; channels <= 4; ++channels) {
        recorder->setNumberChannels(channels);
        // The last file channel takes the device's last input.
        recorder->patchMatrix()->patchItemAtIndex(channels - 1)->setChannelNumber(3);
        for (const char* rate : {"8000 Hz", "44100 Hz", "96000 Hz"}) {
            SCOPED_TRACE(std::to_string(channels) + " channels at " + rate);
            choose(recorder->streamFormatPopUp(), QString::fromLatin1(rate));
            EXPECT_EQ(recorder->streamFormatPopUp()->currentText(), QString::fromLatin1(rate));
            QComboBox* bitRates = recorder->bitRatePopUp();
            EXPECT_TRUE(bitRates->isEnabled());
            ASSERT_GT(bitRates->count(), 0);
            EXPECT_GE(bitRates->currentIndex(), 0);
            EXPECT_EQ(recorder->fileTypeHelper().bitrate(), bitRates->currentData().toUInt());
            EXPECT_TRUE(recorder->nameLabel()->text().contains(QStringLiteral("kbps")));
        }
    }
}

// Rising zero crossings per second of one channel, away from the file's ends.
double pitchOf(const std::vector<float>& samples, double rate) {
    // 4096 samples are skipped at each end of the file.
    const std::size_t from = 4096;
    const std::size_t to = samples.size() - 4096;
    std::size_t first = 0;
    std::size_t last = 0;
    int crossings = 0;
    for (std::size_t i = from; i < to; ++i) {
        // A rising crossing is a step from a negative sample to zero or above.
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
            if (crossings == 0)
                first = i;
            last = i;
            ++crossings;
        }
    }
    // (crossings − 1) full periods over the samples between the first and last crossing. For
    // example, 11 crossings spanning 480 samples at 48000 Hz give 10 × 48000 / 480 = 1000 Hz.
    // Fewer than two crossings give 0.
    return crossings > 1 ? (crossings - 1) * rate / double(last - first) : 0.0;
}

// A compressed recording at a rate other than the device's is converted, not relabelled: its
// file has the rate chosen, the length the take had, and the tone its pitch.
TEST_F(RecorderWindowTest, ACompressedRecordingHasTheRateChosenInTheWindow) {
    constexpr double kTone = 1000.0;
    // Puts a 0.5-amplitude sine on input 2 for the test and restores that input's signal when the
    // object is destroyed, even if an assertion returns early.
    struct ToneOnInput2 {
        ToneOnInput2() {
            RecorderInput::shared().setSignal(2, koru::platform::VirtualSignal::sine(kTone, 0.5f));
        }
        ~ToneOnInput2() { RecorderInput::shared().restoreSignal(2); }
    } tone;
    struct Case {
        const char* format;
        const char* rate;
        double fileRate;
    };
    for (const Case c : {Case{"AAC", "44100 Hz", 44100}, Case{"AAC", "24000 Hz", 24000},
                         Case{"Apple Lossless", "96000 Hz", 96000}}) {
        SCOPED_TRACE(std::string(c.format) + " at " + c.rate);
        KORecorderController* recorder = newRecorder();
        // A window in a later round may start with the box already ticked, so it is clicked only
        // when it is off.
        if (!recorder->nonLinearPCMCheckBox()->isChecked())
            QTest::mouseClick(recorder->nonLinearPCMCheckBox(), Qt::LeftButton);
        choose(recorder->fileFormatPopUp(), QStringLiteral("(m4a)"));
        choose(recorder->dataFormatPopUp(), QString::fromLatin1(c.format));
        choose(recorder->streamFormatPopUp(), QString::fromLatin1(c.rate));
        // One file channel, patched to the tone on input 2.
        recorder->setNumberChannels(1);
        recorder->patchMatrix()->patchItemAtIndex(0)->setChannelNumber(2);
        const QString path = target(QStringLiteral("tone-%1-%2.m4a").arg(c.format).arg(c.fileRate));
        prompter.prompter.panelAnswers.push_back(path);
        record(recorder);
        ASSERT_TRUE(recorder->isRecording()) << recorder->statusLabel()->text().toStdString();
        constexpr std::uint32_t kBuffers = 96;
        RecorderInput::shared().pump(kBuffers);
        record(recorder);
        ASSERT_FALSE(recorder->isRecording());
        EXPECT_TRUE(listed.damagedPaths.isEmpty());

        double rate = 0.0;
        const auto channels = readChannels(path, &rate);
        ASSERT_EQ(channels.size(), 1u);
        EXPECT_EQ(rate, c.fileRate);
        // The take lasts 96 blocks of input time. Its file must hold that duration at the chosen
        // rate within 2048 frames. The tone must stay within 1 Hz of 1000 Hz, which a file merely
        // relabelled with another rate would not.
        const double seconds = kBuffers * RecorderInput::kBufferFrames / RecorderInput::kRate;
        EXPECT_NEAR(double(channels[0].size()), seconds * c.fileRate, 2048.0);
        EXPECT_NEAR(pitchOf(channels[0], rate), kTone, 1.0);
    }
}

// On mono and stereo devices at their own rates, AAC starts at the device's rate with its bit
// rates offered, and records the device's channels at that rate.
TEST_F(RecorderWindowTest, AacRecordsOnMonoAndStereoDevicesAtTheirRates) {
    struct Case {
        std::uint32_t channels;
        double rate;
    };
    for (const Case c : {Case{1, 44100}, Case{1, 96000}, Case{2, 44100}, Case{2, 96000}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels at " + std::to_string(c.rate));
        // Replaces the input with a device of the given channel count and rate for this round
        // only.
        koru::test::ScopedToneInput input(c.channels, c.rate);
        KORecorderController* recorder = newRecorder();
        if (!recorder->nonLinearPCMCheckBox()->isChecked())
            QTest::mouseClick(recorder->nonLinearPCMCheckBox(), Qt::LeftButton);
        choose(recorder->fileFormatPopUp(), QStringLiteral("(m4a)"));
        choose(recorder->dataFormatPopUp(), QStringLiteral("AAC"));
        // The window takes the device's channel count and rate, and AAC opens at 128000 bps.
        EXPECT_EQ(recorder->numberChannels(), c.channels);
        EXPECT_EQ(recorder->streamFormatPopUp()->currentText(),
                  QStringLiteral("%1 Hz").arg(qint64(c.rate)));
        EXPECT_EQ(recorder->bitRatePopUp()->currentText(), QStringLiteral("128000 bps"));

        const QString path = target(QStringLiteral("device-%1-%2.m4a").arg(c.channels).arg(c.rate));
        prompter.prompter.panelAnswers.push_back(path);
        record(recorder);
        ASSERT_TRUE(recorder->isRecording()) << recorder->statusLabel()->text().toStdString();
        constexpr std::uint32_t kBuffers = 64;
        input.pump(kBuffers);
        record(recorder);
        ASSERT_FALSE(recorder->isRecording());

        double rate = 0.0;
        const auto channels = readChannels(path, &rate);
        ASSERT_EQ(channels.size(), c.channels);
        EXPECT_EQ(rate, c.rate);
        EXPECT_NEAR(double(channels[0].size()), kBuffers * RecorderInput::kBufferFrames, 2048.0);
        // The last file channel is the one checked for the tone.
        EXPECT_NEAR(pitchOf(channels.back(), rate), koru::test::ScopedToneInput::kTone, 1.0);
        // Closes the window before the scoped input goes away at the end of the round.
        windows.clear();
    }
}

TEST(RecorderCounter, ShowsMinutesThenHours) {
    struct Case {
        std::uint64_t seconds;
        const char* text;
    };
    // Below an hour the counter shows m:ss. From 3600 seconds it shows h:mm:ss, and the hours are
    // not capped: 360005 seconds gives "100:00:05".
    for (const Case c :
         {Case{0, "0:00"}, Case{9, "0:09"}, Case{3599, "59:59"}, Case{3600, "1:00:00"},
          Case{3661, "1:01:01"}, Case{100 * 3600 + 5, "100:00:05"}}) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(KORecorderController::counterText(c.seconds), QString::fromLatin1(c.text));
    }
}

// What cannot be written is refused with a clear word before anything records.
TEST_F(RecorderWindowTest, TargetsThatCannotBeWrittenAreRefusedBeforeRecording) {
    // A recording running on busy.wav, so a second window can be pointed at the same file.
    KORecorderController* busy = newRecorder();
    choose(busy->fileFormatPopUp(), QStringLiteral("(wav)"));
    prompter.prompter.panelAnswers.push_back(target(QStringLiteral("busy.wav")));
    record(busy);
    ASSERT_TRUE(busy->isRecording());
    // An ordinary file named "plain", so the path "plain/take.aifc" places the take under a file
    // instead of a folder.
    QFile plainFile(target(QStringLiteral("plain")));
    ASSERT_TRUE(plainFile.open(QIODevice::WriteOnly));
    plainFile.close();

    struct Case {
        const char* what;
        QString path;
        qint64 freeBytes;
        const char* words;
    };
    // Two folder problems, too little free space, and a file already being written by another
    // window. Each must end in one alert whose text contains the expected words.
    const Case cases[] = {
        {"folder missing", target(QStringLiteral("gone/take.aifc")), -1, "cannot be written"},
        {"folder is a file", target(QStringLiteral("plain/take.aifc")), -1, "cannot be written"},
        {"disk full", target(QStringLiteral("full.aifc")), 1024 * 1024, "is full"},
        {"another recorder writes it", target(QStringLiteral("busy.wav")), -1,
         "being recorded by another recorder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KORecorderController* recorder = newRecorder();
        // The free space each case reports replaces the real disk query.
        recorder->setFreeSpaceProbe([&c](const QString&) { return c.freeBytes; });
        // The busy case uses the wav type, as the running take does, so its answer names the same
        // file.
        if (QString(c.what) == QLatin1String("another recorder writes it"))
            choose(recorder->fileFormatPopUp(), QStringLiteral("(wav)"));
        prompter.prompter.alerts.clear();
        prompter.prompter.panelAnswers.push_back(c.path);
        record(recorder);
        EXPECT_FALSE(recorder->isRecording());
        EXPECT_TRUE(recorder->showsSettings());
        ASSERT_EQ(prompter.prompter.alerts.size(), 1u);
        EXPECT_EQ(prompter.prompter.alerts[0].messageText,
                  QStringLiteral("Error creating Recorder!"));
        EXPECT_TRUE(
            prompter.prompter.alerts[0].informativeText.contains(QString::fromLatin1(c.words)))
            << prompter.prompter.alerts[0].informativeText.toStdString();
        // The status label shows the same words as the alert.
        EXPECT_EQ(recorder->statusLabel()->text(), prompter.prompter.alerts[0].informativeText);
        EXPECT_TRUE(busy->isRecording()) << "the running recording goes on";
    }
    // The refused full-disk take left no file behind.
    EXPECT_FALSE(QFile::exists(target(QStringLiteral("full.aifc"))));
    // Stopping the one running take takes the device out of safe mode.
    record(busy);
    EXPECT_FALSE(koru::test::programAudioDevice().inSafeMode());
}

TEST_F(RecorderWindowTest, CancellingTheSavePanelLeavesNoRecorderAndNoFile) {
    KORecorderController* recorder = newRecorder();
    // An empty answer cancels the save panel.
    prompter.prompter.panelAnswers.push_back(QString()); // cancel
    record(recorder);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_TRUE(recorder->showsSettings());
    EXPECT_TRUE(prompter.prompter.alerts.empty());
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty());
    EXPECT_FALSE(koru::test::programAudioDevice().inSafeMode());
}

// A recorder the file layer refuses (a format it cannot write) reports the engine's code.
TEST_F(RecorderWindowTest, ARecorderThatCannotBeMadeShowsItsErrorCode) {
    KORecorderController* recorder = newRecorder();
    // Each recorder this window creates throws CAException(2). The code shows up as "Error 2" at
    // the end of the alert.
    recorder->setRecorderFactory(
        [](const KORecorderController::RecorderRequest&) -> std::unique_ptr<KORecorder> {
            throw CAException(2);
        });
    prompter.prompter.panelAnswers.push_back(target(QStringLiteral("refused.aifc")));
    record(recorder);
    EXPECT_FALSE(recorder->isRecording());
    ASSERT_EQ(prompter.prompter.alerts.size(), 1u);
    EXPECT_EQ(prompter.prompter.alerts[0].messageText, QStringLiteral("Error creating Recorder!"));
    EXPECT_EQ(prompter.prompter.alerts[0].informativeText,
              QStringLiteral("An error occurred when trying to create the recorder. Maybe try an "
                             "other format.\nError 2"));
    EXPECT_FALSE(koru::test::programAudioDevice().inSafeMode());
}

// A file layer that fails after a few blocks, reported from the audio thread without an
// exception: the window stops that recording, says so and lists the take as damaged.
TEST_F(RecorderWindowTest, AWriteFailureOnTheAudioThreadStopsTheRecordingAndSaysSo) {
    // Accepts the first four blocks' worth of frames and reports failure from the next write on.
    // Finishing always succeeds.
    class FailingSink : public koru::platform::AudioFileSink {
    public:
        bool write(const float*, std::uint64_t frames) override {
            written += frames;
            return written <= 4 * RecorderInput::kBufferFrames;
        }
        bool finish() override { return true; }

    private:
        std::uint64_t written = 0;
    };
    KORecorderController* recorder = newRecorder();
    // Builds real KORecorder objects around the failing sink with the request's path, map and
    // rate.
    recorder->setRecorderFactory([](const KORecorderController::RecorderRequest& request) {
        return std::make_unique<KORecorder>(std::make_unique<FailingSink>(), request.path,
                                            request.map, request.clientFormat.sampleRate(), 1.0);
    });
    const QString path = target(QStringLiteral("failing.aifc"));
    prompter.prompter.panelAnswers.push_back(path);
    record(recorder);
    ASSERT_TRUE(recorder->isRecording());
    // Pumps one block per poll until the window stops the recording on its own.
    ASSERT_TRUE(koru::test::spinUntil(
        [&] {
            RecorderInput::shared().pump(1);
            return !recorder->isRecording();
        },
        30000));
    EXPECT_TRUE(recorder->showsSettings());
    EXPECT_FALSE(koru::test::programAudioDevice().inSafeMode());
    ASSERT_EQ(prompter.prompter.alerts.size(), 1u);
    EXPECT_EQ(prompter.prompter.alerts[0].messageText, QStringLiteral("Error in Recorder"));
    EXPECT_TRUE(recorder->statusLabel()->text().contains(QStringLiteral("failed")));
    // The failed take is listed as damaged.
    EXPECT_EQ(listed.damagedPaths, QStringList{path});
}

// The disk fills during a recording: that recording stops, keeps what was written, is listed
// and says so; another recorder that can still write goes on.
TEST_F(RecorderWindowTest, AFullDiskStopsOnlyTheRecordingThatFailed) {
    KORecorderController* failing = newRecorder();
    choose(failing->fileFormatPopUp(), QStringLiteral("(wav)"));
    choose(failing->streamFormatPopUp(), QStringLiteral("32-bit"));
    KORecorderController* healthy = newRecorder();
    healthy->setNumberChannels(1);
    // Two takes run at once: a 32-bit stereo WAVE file and a mono AIFC file.
    prompter.prompter.panelAnswers.push_back(target(QStringLiteral("full.wav")));
    record(failing);
    prompter.prompter.panelAnswers.push_back(target(QStringLiteral("fine.aifc")));
    record(healthy);
    ASSERT_TRUE(failing->isRecording());
    ASSERT_TRUE(healthy->isRecording());
    // 8 bytes a frame against 3: the failing file reaches the limit long before the healthy one.
    {
        // At 8 bytes a frame, 256 KiB holds 32768 frames, or 32 blocks, before the WAVE file
        // fails. The mono file at 3 bytes a frame would need about 87000 frames to reach the same
        // limit.
        koru::test::ScopedFileSizeLimit limit(256 * 1024);
        // Skips where the process cannot set a file-size limit.
        if (!limit.active())
            GTEST_SKIP() << "no file-size limit here";
        ASSERT_TRUE(koru::test::spinUntil(
            [&] {
                RecorderInput::shared().pump(1);
                return !failing->isRecording();
            },
            30000));
    }
    EXPECT_TRUE(healthy->isRecording());
    ASSERT_FALSE(prompter.prompter.alerts.empty());
    EXPECT_EQ(prompter.prompter.alerts.back().messageText, QStringLiteral("Error in Recorder"));
    EXPECT_EQ(prompter.prompter.alerts.back().informativeText, failing->statusLabel()->text());
    EXPECT_TRUE(failing->statusLabel()->text().contains(QStringLiteral("failed")));
    EXPECT_TRUE(failing->showsSettings());
    // Only the failed take is listed so far. The healthy one is added when it stops.
    EXPECT_EQ(listed.paths, QStringList{target(QStringLiteral("full.wav"))});
    double rate = 0.0;
    const auto kept = readChannels(target(QStringLiteral("full.wav")), &rate);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_GT(kept[0].size(), 1024u) << "what was written before is kept";
    // The device stays in safe mode while any take still runs.
    EXPECT_TRUE(koru::test::programAudioDevice().inSafeMode()) << "the healthy one holds it";
    record(healthy);
    EXPECT_FALSE(koru::test::programAudioDevice().inSafeMode());
    EXPECT_EQ(listed.paths.size(), 2);
}

// The encoder's last frames and the file's index are written when the take stops: a disk that
// fills just then leaves a file that does not play. That is reported, and the file is listed as
// damaged, never as a good take.
TEST_F(RecorderWindowTest, AFileThatCannotBeFinishedIsReportedAndListedAsDamaged) {
    KORecorderController* recorder = newRecorder();
    QTest::mouseClick(recorder->nonLinearPCMCheckBox(), Qt::LeftButton);
    choose(recorder->fileFormatPopUp(), QStringLiteral("(m4a)"));
    choose(recorder->dataFormatPopUp(), QStringLiteral("AAC"));
    const QString path = target(QStringLiteral("cut.m4a"));
    prompter.prompter.panelAnswers.push_back(path);
    record(recorder);
    ASSERT_TRUE(recorder->isRecording()) << recorder->statusLabel()->text().toStdString();
    RecorderInput::shared().pump(20);
    // Waits until everything pumped so far is on disk, so the limit set next falls exactly at the
    // file's current size.
    ASSERT_TRUE(koru::test::spinUntil([&] { return recorder->recorder()->WriterCaughtUp(); }));
    ASSERT_FALSE(recorder->recorder()->WriteFailed());
    {
        // The disk is full from here on.
        koru::test::ScopedFileSizeLimit limit(static_cast<unsigned long>(QFileInfo(path).size()));
        if (!limit.active())
            GTEST_SKIP() << "no file-size limit here";
        // Stops inside the scope, while the limit still holds.
        record(recorder);
    }
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_TRUE(recorder->showsSettings());
    EXPECT_FALSE(koru::test::programAudioDevice().inSafeMode());
    ASSERT_EQ(prompter.prompter.alerts.size(), 1u);
    EXPECT_EQ(prompter.prompter.alerts[0].messageText, QStringLiteral("Error in Recorder"));
    EXPECT_TRUE(recorder->statusLabel()->text().contains(QStringLiteral("failed")));
    EXPECT_EQ(listed.paths, QStringList{path});
    // The take is listed, but as damaged rather than as a good recording.
    EXPECT_EQ(listed.damagedPaths, QStringList{path});
}

TEST_F(RecorderWindowTest, ClosingARecordingWindowAsksFirst) {
    KORecorderController* recorder = newRecorder();
    recorder->instrumentWindow()->show();
    prompter.prompter.panelAnswers.push_back(target(QStringLiteral("closing.aifc")));
    record(recorder);
    ASSERT_TRUE(recorder->isRecording());
    // A recording window refuses to close without asking first.
    EXPECT_FALSE(recorder->canBeClosed());

    // The default button is "Cancel". Answering with it refuses the close and lets the take go on.
    prompter.prompter.alertAnswers.push_back(Response::Default); // "Cancel"
    EXPECT_FALSE(recorder->instrumentWindow()->close());
    ASSERT_EQ(prompter.prompter.alerts.size(), 1u);
    EXPECT_EQ(prompter.prompter.alerts[0].messageText, QStringLiteral("Really Quit Recorder?"));
    EXPECT_EQ(prompter.prompter.alerts[0].informativeText,
              QStringLiteral("The recording will be stopped when the recorder window is closed."));
    EXPECT_EQ(prompter.prompter.alerts[0].defaultButton, QStringLiteral("Cancel"));
    EXPECT_EQ(prompter.prompter.alerts[0].alternateButton, QStringLiteral("Yes"));
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_TRUE(recorder->instrumentWindow()->isVisible());

    // The alternate button is "Yes". It closes the window, stops the take and lists the file.
    prompter.prompter.alertAnswers.push_back(Response::Alternate); // "Yes"
    EXPECT_TRUE(recorder->instrumentWindow()->close());
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(listed.paths, QStringList{target(QStringLiteral("closing.aifc"))});
    EXPECT_FALSE(koru::test::programAudioDevice().inSafeMode());
}

// A window that goes away while recording (the program tears it down) still finishes and lists
// its file.
TEST_F(RecorderWindowTest, AWindowDeletedWhileRecordingListsItsFile) {
    KORecorderController* recorder = newRecorder();
    prompter.prompter.panelAnswers.push_back(target(QStringLiteral("teardown.aifc")));
    record(recorder);
    ASSERT_TRUE(recorder->isRecording());
    RecorderInput::shared().pump(3);
    // Destroys the controller while it is still recording.
    windows.clear();
    EXPECT_EQ(listed.paths, QStringList{target(QStringLiteral("teardown.aifc"))});
    EXPECT_FALSE(koru::test::programAudioDevice().inSafeMode());
    double rate = 0.0;
    EXPECT_EQ(readChannels(target(QStringLiteral("teardown.aifc")), &rate).size(), 2u);
}

// Record turns into Stop in the same place: a click meant for it must not land where it was.
TEST_F(RecorderWindowTest, TheRecordButtonStaysInPlaceWhileRecording) {
    for (const std::uint32_t channels : {1u, 2u, 4u}) {
        SCOPED_TRACE(channels);
        KORecorderController* recorder = newRecorder();
        recorder->setNumberChannels(channels);
        QMainWindow* window = recorder->instrumentWindow();
        window->show();
        // Delivers posted and pending events so the layout settles, then returns the button's
        // rectangle in window coordinates together with the window size.
        auto placeOfButton = [&] {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            QToolButton* button = recorder->recordButton();
            return std::pair(QRect(button->mapTo(window, QPoint(0, 0)), button->size()),
                             window->size());
        };
        const auto before = placeOfButton();
        EXPECT_TRUE(window->rect().contains(before.first));

        prompter.prompter.panelAnswers.push_back(target(QStringLiteral("still-%1").arg(channels)));
        record(recorder);
        ASSERT_TRUE(recorder->isRecording());
        RecorderInput::shared().pump(2);
        // Neither the button nor the window may move or resize while recording. After two blocks
        // the counter reads "0:00".
        EXPECT_EQ(placeOfButton(), before) << "while recording";
        EXPECT_EQ(recorder->counterLabel()->text(), QStringLiteral("0:00"));

        record(recorder);
        ASSERT_FALSE(recorder->isRecording());
        EXPECT_EQ(placeOfButton(), before) << "after stopping";
        // After the stop the counter label is empty again.
        EXPECT_TRUE(recorder->counterLabel()->text().isEmpty());
        window->hide();
    }
}

TEST_F(RecorderWindowTest, TheLevelViewAndTheWindowAreDrawn) {
    KORecorderController* recorder = newRecorder();
    prompter.prompter.panelAnswers.push_back(target(QStringLiteral("picture.aifc")));
    record(recorder);
    ASSERT_TRUE(recorder->isRecording());
    KORecorderView* view = recorder->recorderView();
    // Repainted here only, so the strips drawn are the ones looked at.
    view->setRedrawRate(0);
    recorder->instrumentWindow()->show();
    RecorderInput::shared().pump(30);
    ASSERT_EQ(view->numChannels(), 2u);
    (void)view->grab();
    RecorderInput::shared().pump(3);
    ASSERT_TRUE(view->hasPendingLayer());
    const QImage shown = view->grab().toImage();
    // Samples a column 4 pixels from the right edge. Each channel gets a band of height s.
    const int x = shown.width() - 4;
    const int s = shown.height() / 2;
    // Channel 0 carries 0.5 (sqrt: 0.707), channel 1 −0.25 (sqrt of its magnitude: 0.5).
    auto lit = [&](int y) { return shown.pixelColor(x, y).blue() > 150; };
    EXPECT_TRUE(lit(s / 2));
    // Channel 0's bar rises 0.45 × s × 0.707 from the middle of its band. With s = 100 it reaches
    // y = 19, so y = 21 is lit and y = 16 is dark.
    EXPECT_TRUE(lit(s / 2 - int(0.45 * s * 0.707) + 2));
    EXPECT_FALSE(lit(s / 2 - int(0.45 * s * 0.707) - 3));
    // Channel 1's bar falls 0.45 × s × 0.5 from the middle of the second band. With s = 100 it
    // reaches y = 172, so y = 170 is lit and y = 175 is dark.
    EXPECT_TRUE(lit(s + s / 2 + int(0.45 * s * 0.5) - 2));
    EXPECT_FALSE(lit(s + s / 2 + int(0.45 * s * 0.5) + 3));
    record(recorder);
}

} // namespace

namespace {

// The take's file goes away while it is recorded: its folder removed, or the file replaced by
// another one under its name. The recording stops with the recorder's error, and the take is
// listed as missing, never as recorded or merely damaged.
TEST_F(RecorderWindowTest, ATakeWhoseFileWentDuringTheRecordingEndsAsAnErrorAndIsMissing) {
    struct Case {
        const char* name;
        void (*remove)(const QString& folder, const QString& path);
    };
    // The folder is removed with everything in it, or a new file is renamed over the take's path,
    // so the path names a different file.
    const Case cases[] = {
        {"folder removed",
         [](const QString& folder, const QString&) { QDir(folder).removeRecursively(); }},
        {"file replaced",
         [](const QString&, const QString& path) {
             QFile other(path + QStringLiteral(".other"));
             ASSERT_TRUE(other.open(QIODevice::WriteOnly));
             other.write("not the take");
             other.close();
             ASSERT_EQ(::rename(QFile::encodeName(other.fileName()).constData(),
                                QFile::encodeName(path).constData()),
                       0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list and the alerts are reset for each case, so each case's checks see only its own
        // take.
        listed = ListedRecordings();
        prompter.prompter.alerts.clear();
        // Each case records into a folder of its own, so removing it touches no other take.
        const QString takes = target(QString::fromLatin1(c.name));
        ASSERT_TRUE(QDir().mkpath(takes));
        const QString path = takes + QStringLiteral("/take.wav");
        KORecorderController* recorder = newRecorder();
        choose(recorder->fileFormatPopUp(), QStringLiteral("(wav)"));
        prompter.prompter.panelAnswers.push_back(path);
        record(recorder);
        ASSERT_TRUE(recorder->isRecording()) << recorder->statusLabel()->text().toStdString();
        RecorderInput::shared().pump(4);
        c.remove(takes, path);
        // Pumps one block per poll until the recording stops by itself.
        ASSERT_TRUE(koru::test::spinUntil(
            [&] {
                RecorderInput::shared().pump(1);
                return !recorder->isRecording();
            },
            30000));
        EXPECT_TRUE(recorder->showsSettings());
        EXPECT_FALSE(koru::test::programAudioDevice().inSafeMode());
        ASSERT_EQ(prompter.prompter.alerts.size(), 1u);
        EXPECT_EQ(prompter.prompter.alerts[0].messageText, QStringLiteral("Error in Recorder"));
        // The alert names the cause the window shows.
        EXPECT_EQ(prompter.prompter.alerts[0].informativeText, recorder->statusLabel()->text());
        EXPECT_TRUE(recorder->statusLabel()->text().contains(QStringLiteral("removed or replaced")))
            << recorder->statusLabel()->text().toStdString();
        // The take is listed, and listed as lost, never as damaged.
        EXPECT_EQ(listed.paths, QStringList{path});
        EXPECT_EQ(listed.lostPaths, QStringList{path});
        EXPECT_TRUE(listed.damagedPaths.isEmpty());
    }
}

// The take's file is renamed, moved out of its folder, or removed while it records. Renamed or
// moved it still has a name: the take goes on into it, is finished there and listed where it is
// found in its folder, else as moved; only a removed file ends the take as lost, with an alert
// that names the cause.
TEST_F(RecorderWindowTest, ARenamedOrMovedTakeIsFinishedWhereItWentAndOnlyARemovedOneIsLost) {
    const QString elsewhere = target(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    struct Case {
        const char* name;
        const char* to; // relative to the take's folder; null: removed
        bool listedThere;
    };
    const Case cases[] = {
        {"renamed", "renamed take.wav", true},
        {"moved out of its folder", "../elsewhere/moved take.wav", false},
        {"removed", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        listed = ListedRecordings();
        prompter.prompter.alerts.clear();
        const QString takes = target(QString::fromLatin1(c.name));
        ASSERT_TRUE(QDir().mkpath(takes));
        const QString path = takes + QStringLiteral("/take.wav");
        // cleanPath resolves "../elsewhere", so the moved case lands in the sibling folder made
        // above. Removal leaves `to` empty.
        const QString to =
            c.to ? QDir::cleanPath(takes + "/" + QString::fromLatin1(c.to)) : QString();
        KORecorderController* recorder = newRecorder();
        choose(recorder->fileFormatPopUp(), QStringLiteral("(wav)"));
        prompter.prompter.panelAnswers.push_back(path);
        record(recorder);
        ASSERT_TRUE(recorder->isRecording()) << recorder->statusLabel()->text().toStdString();
        RecorderInput::shared().pump(4);
        if (c.to)
            ASSERT_EQ(
                ::rename(QFile::encodeName(path).constData(), QFile::encodeName(to).constData()),
                0);
        else
            ASSERT_TRUE(QFile::remove(path));
        // A check that saw the file gone, or two more checks: the second began after the change.
        const KORecorder* take = recorder->recorder();
        // Snapshot of the file-check count, taken just after the change.
        const std::uint64_t checks = take->FileChecks();
        // Waits until the recorder object has been replaced, the check has seen the file lost, or
        // two more checks have run. The second of those began after the change.
        ASSERT_TRUE(koru::test::spinUntil([&] {
            return recorder->recorder() != take || take->FileLost() ||
                   take->FileChecks() >= checks + 2;
        }));
        // A renamed or moved take keeps recording. Four more blocks go into it before the stop.
        if (c.to) {
            ASSERT_TRUE(recorder->isRecording()) << recorder->statusLabel()->text().toStdString();
            RecorderInput::shared().pump(4);
            record(recorder);
        } else {
            ASSERT_TRUE(koru::test::spinUntil([&] {
                RecorderInput::shared().pump(1);
                return !recorder->isRecording();
            }));
        }
        EXPECT_FALSE(recorder->isRecording());
        // A removed file ends the take with one alert naming the removal, and it is listed as lost
        // with no move.
        if (!c.to) {
            ASSERT_EQ(prompter.prompter.alerts.size(), 1u);
            EXPECT_EQ(prompter.prompter.alerts[0].informativeText, recorder->statusLabel()->text());
            EXPECT_TRUE(recorder->statusLabel()->text().contains(QStringLiteral("removed")));
            EXPECT_EQ(listed.lostPaths, QStringList{path});
            EXPECT_TRUE(listed.moves.empty());
            continue;
        }
        EXPECT_TRUE(prompter.prompter.alerts.empty());
        EXPECT_TRUE(listed.lostPaths.isEmpty());
        EXPECT_TRUE(listed.damagedPaths.isEmpty());
        ASSERT_EQ(listed.moves.size(), 1u);
        EXPECT_EQ(listed.moves[0].first, path);
        // The move is listed with its new path when the file stayed in its folder, and with an
        // empty path when it went elsewhere.
        EXPECT_EQ(listed.moves[0].second, c.listedThere ? to : QString());
        // The whole take, in the file where it went: before and after the change.
        double rate = 0.0;
        const auto channels = readChannels(to, &rate);
        ASSERT_EQ(channels.size(), 2u);
        EXPECT_EQ(rate, RecorderInput::kRate);
        // 4 + 4 blocks: the whole take is in the file where it went.
        EXPECT_EQ(channels[0].size(), 8u * 1024);
    }
}

// Removed just before Stop, before any check on the way could see it: the check at the end does.
TEST_F(RecorderWindowTest, AFileRemovedJustBeforeStopIsListedAsMissing) {
    KORecorderController* recorder = newRecorder();
    choose(recorder->fileFormatPopUp(), QStringLiteral("(wav)"));
    const QString path = target(QStringLiteral("gone.wav"));
    prompter.prompter.panelAnswers.push_back(path);
    record(recorder);
    ASSERT_TRUE(recorder->isRecording());
    RecorderInput::shared().pump(4);
    // Removed right before the stop, so no check during the take can see it.
    ASSERT_TRUE(QFile::remove(path));
    record(recorder);
    EXPECT_FALSE(recorder->isRecording());
    ASSERT_EQ(prompter.prompter.alerts.size(), 1u);
    EXPECT_EQ(prompter.prompter.alerts[0].messageText, QStringLiteral("Error in Recorder"));
    // The check at the stop finds the file gone, so the take is listed as lost rather than
    // damaged.
    EXPECT_EQ(listed.lostPaths, QStringList{path});
    EXPECT_TRUE(listed.damagedPaths.isEmpty());
}

} // namespace
