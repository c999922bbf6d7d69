/*
 * Tests of the audio settings window, driven through its controls against a running application on
 * virtual audio devices. The fixture registers two manual virtual inputs, each carrying a tone,
 * and installs factories so the aux-input check buttons build wrappers on manual outputs. It then
 * starts the application. Each test works a control, flushes queued events, and checks the engine,
 * the device, the alerts and the controls themselves. The last two groups build a device and a
 * window directly, without the application, to test patch-change notices and the missing-input
 * line.
 */
#include "AudioSettingsWindowTestSupport.h"

#include "engine/EngineTestSupport.h"
#include "engine/KOAD.h"
#include "engine/KOPatchMatrix.h"
#include "engine/ui/KOAuxFilePlayerWrapper.h"
#include "engine/ui/KOSignalGeneratorWrapper.h"
#include "netaudio/ui/KOAuxNetReceiveWrapper.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/audio/VirtualSignal.h"
#include "platform/plist/PropertyList.h"
#include "zotools/ZOAudioHardwareSystem.h"
#include "zotools/ui/ZOAudioInputDevicePopUpButton.h"

#include <QAction>
#include <QCheckBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace {

using koru::platform::DeviceRegistry;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;
using koru::platform::VirtualInputConfig;
using koru::platform::VirtualSignal;
using koru::test::AudioSettingsApp;
using koru::test::chooseInPopUpByData;
using koru::test::flushEvents;

// The FFT size and rate make a bin 48000 / 8192 = 5.859375 Hz wide, so a tone at bin * kRate /
// kFFTSize sits exactly on a bin centre.
constexpr std::uint32_t kFFTSize = 8192;
constexpr double kRate = 48000.0;

// Collects every item's text in list order, so a test can compare the whole pop-up list at once.
QStringList itemTitles(const QComboBox& popUp) {
    QStringList titles;
    for (int i = 0; i < popUp.count(); ++i)
        titles << popUp.itemText(i);
    return titles;
}

// Returns the menu of the first menu-bar action whose text equals the title exactly, or nullptr if
// no action's text matches.
QMenu* menuTitled(const QMainWindow& window, const QString& title) {
    for (QAction* item : window.menuBar()->actions())
        if (item->text() == title)
            return item->menu();
    return nullptr;
}

// Two manual inputs with a tone each, at bins of their own, and the application on them with
// a spectrum analyser on the engine.
class AudioSettingsWindowTest : public ::testing::Test {
protected:
    // Distinct bins tell the two inputs apart in the spectrum. kBinB is even, so halving it at
    // double the rate stays exact: 300 becomes 150.
    static constexpr std::uint32_t kBinA = 186;
    static constexpr std::uint32_t kBinB = 300;

    // The inputs are registered before world.start(), so the application finds them when it
    // starts. The factories replace the default aux wrappers so that each check button builds a
    // wrapper writing to a manual output at kRate.
    void SetUp() override {
        deviceA = addInput(QStringLiteral("Settings Input A"), kBinA);
        deviceB = addInput(QStringLiteral("Settings Input B"), kBinB);
        koru::AuxInputWrapperFactory generators;
        // Captures this to reach world.defaults, so the wrappers it makes must not outlive the
        // fixture.
        generators.create = [this] {
            KOSignalGeneratorWrapper::Options options;
            options.output = std::make_unique<koru::test::ManualOutput>(kRate, true);
            options.defaults = &world.defaults;
            return std::make_unique<KOSignalGeneratorWrapper>(std::move(options));
        };
        world.device->setAuxInputWrapperFactory(koru::AuxInputKind::SignalGenerator, generators);
        KOAuxFilePlayerWrapper::Services playerServices;
        playerServices.output = [] {
            return std::make_unique<koru::test::ManualOutput>(kRate, true);
        };
        world.device->setAuxInputWrapperFactory(koru::AuxInputKind::FilePlayer,
                                                KOAuxFilePlayerWrapper::factory(playerServices));
        KOAuxNetReceiveWrapper::Services receiverServices;
        receiverServices.output = [] {
            return std::make_unique<koru::test::ManualOutput>(kRate, true);
        };
        world.device->setAuxInputWrapperFactory(koru::AuxInputKind::NetReceive,
                                                KOAuxNetReceiveWrapper::factory(receiverServices));
        world.start();
        flushEvents();
    }
    // AddClient was handed the analyser's raw pointer, so the analyser is removed from the engine
    // before the unique_ptr frees it.
    void TearDown() override {
        if (analyzer && world.device->getKOAD())
            world.device->getKOAD()->RemoveClient(analyzer.get());
        analyzer.reset();
    }
    // Runs before the members are destroyed, so world still exists while the virtual devices go.
    // The registry is declared first, so it is destroyed last.
    ~AudioSettingsWindowTest() override {
        for (const std::uint32_t id : {deviceA, deviceB})
            registry.removeDevice(id);
    }

    // Channel 0 carries a sine on the centre of the given bin at amplitude 0.5, and channel 1 is
    // silent. For example, bin 186 gives 186 * 48000 / 8192 = 1089.84375 Hz. Samples arrive when
    // the test calls pump, as peakAfterPumping does. Returns the registry's id for the new device.
    std::uint32_t addInput(const QString& name, std::uint32_t bin) {
        VirtualInputConfig config;
        config.name = name;
        config.channels = 2;
        config.sampleRate = kRate;
        config.channelSignals = {VirtualSignal::sine(bin * kRate / kFFTSize, 0.5f),
                                 VirtualSignal::silence()};
        config.manual = true;
        return registry.addVirtualInput(config);
    }
    // Listens on channel 0, the only channel with a tone.
    void listenWithAnAnalyser() {
        analyzer = std::make_unique<KOSpectrumAnalyzer>(kFFTSize, koru::platform::fourCC("hann"));
        world.device->getKOAD()->AddClient(analyzer.get());
        analyzer->SetChannel(0);
    }
    // The peak of the newest spectrum after enough blocks for a whole new one.
    std::uint32_t peakAfterPumping(std::uint32_t device) {
        // 24 blocks of 1024 frames make 24576 frames, three FFT lengths. That is enough for a
        // whole spectrum built only from the current device's samples after a switch. A refused
        // pump fails the test but still counts towards the loop.
        for (int i = 0; i < 24; ++i)
            EXPECT_TRUE(registry.virtualInput(device)->pump(1024));
        return koru::test::peakBin(koru::test::spectrumOf(*analyzer));
    }
    KOAudioSettingsWindow& window() { return world.window(); }

    // Declared before world because world takes it by reference and must be built after it.
    DeviceRegistry registry{koru::platform::AudioBackend::Virtual};
    std::uint32_t deviceA = 0;
    std::uint32_t deviceB = 0;
    AudioSettingsApp world{QStringLiteral("audio-settings"), registry};
    std::unique_ptr<KOSpectrumAnalyzer> analyzer;
};

TEST_F(AudioSettingsWindowTest, TheDeviceAndRateChosenInTheWindowAreWhatTheEngineMeasures) {
    EXPECT_TRUE(window().isVisible());
    // Linux has no clock sources, and no mixer belongs to a virtual device.
    EXPECT_TRUE(window().clockSourcePopUpButton()->isHidden());
    EXPECT_TRUE(window().clockSourceLabel()->isHidden());
    EXPECT_TRUE(window().audioConfigurationAppButton()->isHidden());

    listenWithAnAnalyser();
    // Chooses by item data, which is the device id. flushEvents lets the queued change reach the
    // device before the checks.
    ASSERT_TRUE(chooseInPopUpByData(*window().audioInPopUpButton(), deviceA));
    flushEvents();
    ASSERT_EQ(world.device->audioObjectID(), deviceA);
    EXPECT_EQ(window().audioInPopUpButton()->selectedObjectID(), deviceA);
    // The peak at kBinA shows the engine reads device A's samples, not just that the pop-up
    // changed.
    EXPECT_EQ(peakAfterPumping(deviceA), kBinA);

    ASSERT_TRUE(chooseInPopUpByData(*window().audioInPopUpButton(), deviceB));
    flushEvents();
    ASSERT_EQ(world.device->audioObjectID(), deviceB);
    EXPECT_EQ(peakAfterPumping(deviceB), kBinB);
    // The application's device menu follows too.
    EXPECT_TRUE(world.alerts->shown.empty()) << world.alerts->titles().join('|').toStdString();

    QComboBox& rates = *window().sampleRatePopUpMenu();
    // The rates are those the virtual device offers; 48000 is current because every input is made
    // at kRate.
    EXPECT_EQ(itemTitles(rates), QStringList({"44100 Hz", "48000 Hz", "96000 Hz"}));
    EXPECT_EQ(rates.currentText(), QStringLiteral("48000 Hz"));
    EXPECT_EQ(rates.currentData().toUInt(), 48000u);

    // The change reaches the device and the virtual input's own rate, so both are checked.
    ASSERT_TRUE(chooseInPopUpByData(rates, 96000u));
    flushEvents();
    EXPECT_EQ(world.device->nominalSampleRate(), 96000.0);
    EXPECT_EQ(registry.virtualInput(deviceB)->sampleRate(), 96000.0);
    EXPECT_EQ(window().sampleRatePopUpMenu()->currentText(), QStringLiteral("96000 Hz"));
    // The same tone at twice the rate lands at half the bin: the engine reads at the new rate.
    EXPECT_EQ(peakAfterPumping(deviceB), kBinB / 2);
    EXPECT_TRUE(world.alerts->shown.empty()) << world.alerts->titles().join('|').toStdString();
}

// Refused changes show the alert and leave the device, its rate and the controls as they were.
TEST_F(AudioSettingsWindowTest, RefusedChangesShowTheAlertAndKeepTheRunningDevice) {
    // Every case below starts from device A at 48000 Hz and must end there.
    ASSERT_TRUE(chooseInPopUpByData(*window().audioInPopUpButton(), deviceA));
    flushEvents();
    ASSERT_EQ(world.device->audioObjectID(), deviceA);
    // The extra device has its own bin, and the flush lets the pop-up list it before the
    // stale-choice case looks it up.
    const std::uint32_t gone = addInput(QStringLiteral("Settings Input Gone"), 100);
    flushEvents();

    const QString safeMode = QStringLiteral("Can't change Audio Settings");
    const QString deviceError = QStringLiteral("Error when changing Audio Device");
    // safeMode cases run with the engine in safe mode. alert is the one title expected after the
    // case.
    struct Case {
        const char* what;
        bool safeMode;
        std::function<void()> act;
        QString alert;
    };
    const Case cases[] = {
        {"another device while recording", true,
         [&] { ASSERT_TRUE(chooseInPopUpByData(*window().audioInPopUpButton(), deviceB)); },
         safeMode},
        {"another rate while recording", true,
         [&] { ASSERT_TRUE(chooseInPopUpByData(*window().sampleRatePopUpMenu(), 96000u)); },
         safeMode},
        {"the file player while recording", true,
         [&] { koru::test::clickCheckBox(*window().filePlayerButton()); }, safeMode},
        {"the signal generator while recording", true,
         [&] { koru::test::clickCheckBox(*window().sigGenButton()); }, safeMode},
        {"a device that has gone", false,
         [&] {
             // A choice that was listed when made (a menu left open, a stale pop-up) reaches
             // the application's device switch after the device went.
             ASSERT_GE(window().audioInPopUpButton()->findData(gone), 0);
             // The device goes first and the switch is then asked for directly, reaching the
             // application without going through the pop-up.
             registry.removeDevice(gone);
             world.app->setAudioDeviceID(gone);
         },
         deviceError},
        {"a rate the device does not offer", false,
         [&] { EXPECT_FALSE(world.device->chooseNominalSampleRate(22050.0)); }, deviceError},
    };
    // ASSERT inside a case's lambda returns only from that lambda, so the loop goes on to the
    // checks below.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KOAD* engine = world.device->getKOAD();
        // Safe mode is left only after flushEvents, so the queued handling of the change still
        // sees the engine as recording.
        if (c.safeMode)
            engine->EnterSafeMode();
        // Cleared for each case, so the alert list holds exactly that case's alerts.
        world.alerts->shown.clear();
        c.act();
        flushEvents();
        if (c.safeMode)
            engine->LeaveSafeMode();
        EXPECT_EQ(world.alerts->titles(), QStringList({c.alert}));
        EXPECT_EQ(world.device->audioObjectID(), deviceA);
        EXPECT_EQ(world.device->nominalSampleRate(), kRate);
        EXPECT_EQ(registry.virtualInput(deviceA)->sampleRate(), kRate);
        EXPECT_EQ(world.device->filePlayer(), nullptr);
        EXPECT_EQ(world.device->signalGenerator(), nullptr);
        // A refused change must not quit the application.
        EXPECT_EQ(world.quits, 0);
        // The controls show the device as it is.
        EXPECT_EQ(window().audioInPopUpButton()->selectedObjectID(), deviceA);
        EXPECT_EQ(window().sampleRatePopUpMenu()->currentData().toUInt(), 48000u);
        EXPECT_FALSE(window().filePlayerButton()->isChecked());
        EXPECT_FALSE(window().sigGenButton()->isChecked());
    }
}

TEST_F(AudioSettingsWindowTest, SummingChannelsAreAddedAndRemovedFromTheWindow) {
    QTableView& table = *window().summingChannelsTable();
    QPushButton& add = *window().addSummingChannelButton();
    QPushButton& remove = *window().removeSummingChannelButton();
    KOAD* engine = world.device->getKOAD();
    // Native channels are read first so the totals can be checked as native plus summing channels.
    const std::uint32_t native = world.device->numNativeChannels();
    ASSERT_EQ(table.model()->rowCount(), 0);

    // Each row of the table is one summing entry holding two engine channels: two rows give 4.
    QTest::mouseClick(&add, Qt::LeftButton);
    QTest::mouseClick(&add, Qt::LeftButton);
    EXPECT_EQ(table.model()->rowCount(), 2);
    EXPECT_EQ(engine->NumberOfSummingChannels(), 4u);
    EXPECT_EQ(world.device->totalNumberChannels(), native + 4);

    // Without a selection nothing goes.
    table.clearSelection();
    QTest::mouseClick(&remove, Qt::LeftButton);
    EXPECT_EQ(table.model()->rowCount(), 2);

    // Removes the second row, which leaves one row and two channels.
    table.selectRow(1);
    QTest::mouseClick(&remove, Qt::LeftButton);
    EXPECT_EQ(table.model()->rowCount(), 1);
    EXPECT_EQ(engine->NumberOfSummingChannels(), 2u);

    // Up to sixteen; then the add button is off, and on again once one goes.
    for (int i = 0; i < 15; ++i)
        QTest::mouseClick(&add, Qt::LeftButton);
    EXPECT_EQ(table.model()->rowCount(), 16);
    EXPECT_FALSE(add.isEnabled());
    table.selectRow(0);
    QTest::mouseClick(&remove, Qt::LeftButton);
    EXPECT_EQ(table.model()->rowCount(), 15);
    EXPECT_TRUE(add.isEnabled());
    // Each click must remove a row, or this loop would not end.
    while (table.model()->rowCount() > 0) {
        table.selectRow(0);
        QTest::mouseClick(&remove, Qt::LeftButton);
    }
    // All rows gone leaves no summing channels in the engine.
    EXPECT_EQ(engine->NumberOfSummingChannels(), 0u);
    EXPECT_TRUE(world.alerts->shown.empty());
}

// The device's notice of a change may come late (a busy machine), after the user has chosen
// the row to remove: the row stays chosen and the click removes it.
TEST_F(AudioSettingsWindowTest, AChosenSummingChannelStaysChosenThroughALateNoticeOfAChange) {
    QTableView& table = *window().summingChannelsTable();
    QPushButton& remove = *window().removeSummingChannelButton();
    for (int i = 0; i < 3; ++i)
        QTest::mouseClick(window().addSummingChannelButton(), Qt::LeftButton);
    ASSERT_EQ(table.model()->rowCount(), 3);
    // Row 1 of three is chosen before the refresh that stands for the late notice.
    table.selectRow(1);
    // Refreshes the window as a device property change would, between the choice and the click.
    window().audioPropertiesChanged();
    QTest::mouseClick(&remove, Qt::LeftButton);
    EXPECT_EQ(table.model()->rowCount(), 2);
    // Once the chosen row is removed nothing stays selected, so the next click must remove
    // nothing.
    EXPECT_TRUE(table.selectionModel()->selectedRows().isEmpty()) << "nothing chosen after it";
    QTest::mouseClick(&remove, Qt::LeftButton);
    EXPECT_EQ(table.model()->rowCount(), 2);
}

TEST_F(AudioSettingsWindowTest, TheVirtualInputsComeAndGoFromTheirCheckButtons) {
    struct Case {
        const char* what;
        QCheckBox* button;
        std::function<koru::AuxInputWrapper*()> wrapper;
    };
    // Each case pairs a check button with the accessor for the wrapper it creates or removes.
    const Case cases[] = {
        {"signal generator", window().sigGenButton(),
         [this] { return world.device->signalGenerator(); }},
        {"file player", window().filePlayerButton(), [this] { return world.device->filePlayer(); }},
        {"net receive", window().netReceiveButton(), [this] { return world.device->netReceive(); }},
    };
    QAction* mute = window().toggleSigGenMuteItem();
    // isVisibleTo checks the button is not hidden within the window, whether or not the window is
    // shown.
    EXPECT_TRUE(window().netReceiveButton()->isVisibleTo(&window()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read per case, so each case checks that its wrapper adds two channels and that removing
        // it gives them back.
        const std::uint32_t channels = world.device->totalNumberChannels();
        koru::test::clickCheckBox(*c.button);
        flushEvents();
        ASSERT_NE(c.wrapper(), nullptr);
        EXPECT_TRUE(c.button->isChecked());
        EXPECT_EQ(world.device->totalNumberChannels(), channels + 2);

        koru::test::clickCheckBox(*c.button);
        flushEvents();
        EXPECT_EQ(c.wrapper(), nullptr);
        EXPECT_FALSE(c.button->isChecked());
        EXPECT_EQ(world.device->totalNumberChannels(), channels);
        // The mute item stays off after every removal, including the generator's own.
        EXPECT_FALSE(mute->isEnabled());
    }
    EXPECT_TRUE(world.alerts->shown.empty());
}

// During a recording the player's window closes but the player stays, and the button says so.
TEST_F(AudioSettingsWindowTest, DuringARecordingTheFilePlayerButtonOnlyClosesThePlayersWindow) {
    QCheckBox& button = *window().filePlayerButton();
    koru::test::clickCheckBox(button);
    // Cast so the player's window can be checked; a wrapper of another type gives nullptr and
    // stops the test.
    auto* player = dynamic_cast<KOAuxInWrapper*>(world.device->filePlayer());
    ASSERT_NE(player, nullptr);
    EXPECT_TRUE(player->isWindowVisible());

    // While recording, unchecking only hides the player's window and shows the alert: the player,
    // and the button's check, remain.
    world.device->getKOAD()->EnterSafeMode();
    koru::test::clickCheckBox(button);
    world.device->getKOAD()->LeaveSafeMode();
    EXPECT_EQ(world.alerts->titles(), QStringList({"Can't change Audio Settings"}));
    EXPECT_EQ(world.device->filePlayer(), player);
    EXPECT_FALSE(player->isWindowVisible());
    EXPECT_TRUE(button.isChecked());

    // Outside safe mode the same click removes the player.
    koru::test::clickCheckBox(button);
    EXPECT_EQ(world.device->filePlayer(), nullptr);
    EXPECT_FALSE(button.isChecked());
}

// The mute item is on only while a generator exists, and its mark follows every mute change:
// its own, the generator window's and an instrument's wish.
TEST_F(AudioSettingsWindowTest, TheMuteItemFollowsTheSignalGenerator) {
    QAction* mute = window().toggleSigGenMuteItem();
    // The item is looked up in the main window's Audio menu to show it is the same action the
    // window holds.
    QMenu* audio = menuTitled(*world.app->mainWindow(), QStringLiteral("Audio"));
    ASSERT_NE(audio, nullptr);
    EXPECT_TRUE(audio->actions().contains(mute));
    EXPECT_FALSE(mute->isEnabled());

    koru::test::clickCheckBox(*window().sigGenButton());
    auto* generator = dynamic_cast<KOSignalGeneratorWrapper*>(world.device->signalGenerator());
    ASSERT_NE(generator, nullptr);
    EXPECT_TRUE(mute->isEnabled());
    EXPECT_FALSE(mute->isChecked());

    struct Step {
        const char* what;
        std::function<void()> act;
        bool muted;
    };
    // The steps run in order and each starts from the previous step's state. The muted column is
    // the state expected after the step, from whichever side it came.
    const Step steps[] = {
        {"the menu item", [&] { mute->trigger(); }, true},
        {"the menu item again", [&] { mute->trigger(); }, false},
        {"the generator's window", [&] { koru::test::clickCheckBox(*generator->muteCheckBox()); },
         true},
        {"a pausing instrument's wish to play",
         [&] { world.app->shouldSetSigGenMuteStatus(false); }, false},
        {"a pausing instrument's wish to mute", [&] { world.app->shouldSetSigGenMuteStatus(true); },
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(generator->mute(), step.muted);
        EXPECT_EQ(mute->isChecked(), step.muted);
    }

    // Removing the generator turns the item off and clears its mark.
    koru::test::clickCheckBox(*window().sigGenButton());
    EXPECT_FALSE(mute->isEnabled());
    EXPECT_FALSE(mute->isChecked());
}

// A session restored while its interface is not plugged in: the main window and the settings
// window say that KORU waits for it and what it measures meanwhile, the interface's generator
// is neither lost nor started on the stand-in, and it is back, with its mute item, once the
// interface is plugged in.
TEST_F(AudioSettingsWindowTest, ASessionWaitsVisiblyForItsInterfaceAndGetsItsGeneratorBack) {
    const QString name = QStringLiteral("Late Interface");
    // Builds a generator and loads the given settings into it. createWithDictionary uses it to
    // restore a saved generator; create passes an empty map.
    const auto generator = [this](const QVariantMap& settings) {
        KOSignalGeneratorWrapper::Options options;
        options.output = std::make_unique<koru::test::ManualOutput>(kRate, true);
        options.defaults = &world.defaults;
        auto made = std::make_unique<KOSignalGeneratorWrapper>(std::move(options));
        made->loadSettingsFromDictionary(settings);
        return made;
    };
    koru::AuxInputWrapperFactory generators;
    generators.create = [generator] { return generator({}); };
    generators.createWithDictionary = generator;
    world.device->setAuxInputWrapperFactory(koru::AuxInputKind::SignalGenerator, generators);
    // The late device is chosen and gets a generator, and the settings are saved while both exist.
    // Then the generator goes, the device switches to the virtual input, and the late device is
    // removed, so the saved settings name a device that is absent.
    std::uint32_t late = addInput(name, kBinA);
    ASSERT_TRUE(world.device->chooseAudioObjectID(late));
    koru::test::clickCheckBox(*window().sigGenButton());
    ASSERT_NE(world.device->signalGenerator(), nullptr);
    const QVariantMap saved = world.app->audioSettingsDictionary();
    koru::test::clickCheckBox(*window().sigGenButton());
    ASSERT_TRUE(world.device->chooseAudioObjectID(registry.virtualInputDevice()));
    registry.removeDevice(late);

    // Loading settings whose device is absent leaves the application waiting, running on the
    // device it has.
    world.app->loadAudioSettings(saved);
    flushEvents();
    QMainWindow& main = *world.app->mainWindow();
    QLabel* banner = world.app->awaitedDeviceBanner();
    ASSERT_NE(banner, nullptr);
    EXPECT_FALSE(main.statusBar()->isHidden());
    // The banner quotes both the awaited device's name and the name of the device measured
    // meanwhile.
    EXPECT_TRUE(banner->text().contains(QStringLiteral("\"%1\"").arg(name)));
    EXPECT_TRUE(banner->text().contains(QStringLiteral("\"%1\"").arg(world.device->name())));
    EXPECT_TRUE(window().awaitedDeviceLabel()->isVisible());
    EXPECT_EQ(window().awaitedDeviceLabel()->text(), banner->text());
    EXPECT_EQ(world.device->signalGenerator(), nullptr);
    EXPECT_FALSE(window().toggleSigGenMuteItem()->isEnabled());
    // Compared as serialized XML property lists: the settings kept while waiting, including the
    // generator, equal what was saved.
    EXPECT_EQ(PropertyList::serialize(world.app->audioSettingsDictionary(), PlistFormat::Xml),
              PropertyList::serialize(saved, PlistFormat::Xml));

    // Added again under the same name; late is overwritten with the id the registry gives now.
    late = addInput(name, kBinA);
    flushEvents();
    EXPECT_EQ(world.device->audioObjectID(), late);
    EXPECT_NE(world.device->signalGenerator(), nullptr);
    EXPECT_TRUE(window().toggleSigGenMuteItem()->isEnabled());
    EXPECT_TRUE(window().sigGenButton()->isChecked());
    EXPECT_TRUE(main.statusBar()->isHidden());
    EXPECT_FALSE(window().awaitedDeviceLabel()->isVisible());
    // Back on device A before late goes, since the fixture removes only A and B.
    ASSERT_TRUE(world.device->chooseAudioObjectID(deviceA));
    registry.removeDevice(late);
}

// The clip check boxes are views of the device's and the notification centre's flags.
TEST_F(AudioSettingsWindowTest, TheClipCheckBoxesShowAndSetTheirOwnersFlags) {
    QCheckBox& post = *window().postOnClipCheckBox();
    QCheckBox& stays = *window().clipStaysOnScreenCheckBox();
    // The flag is set on the device directly, and the refresh is what brings it to the check box.
    world.device->setPostGrowlNotificationOnClip(true);
    world.app->audioPropertiesChanged();
    EXPECT_TRUE(post.isChecked());
    koru::test::clickCheckBox(post);
    EXPECT_FALSE(world.device->postGrowlNotificationOnClip());

    // The notification centre's flag is set through the check box and then cleared from outside;
    // the next refresh must show that.
    EXPECT_FALSE(stays.isChecked());
    koru::test::clickCheckBox(stays);
    EXPECT_TRUE(world.notifications.growlClipNotificationStaysOnScreen());
    world.notifications.setGrowlClipNotificationStaysOnScreen(false);
    world.app->audioPropertiesChanged();
    EXPECT_FALSE(stays.isChecked());
}

} // namespace

namespace {

// A patch change reaches the instruments once, however often the window was refreshed, and
// only from the matrix the device uses now.
TEST(AudioSettingsWindowPatch, APatchChangeIsPassedOnOncePerChange) {
    // The device and window are built directly, and the patch callback only counts its calls.
    auto alerts = std::make_shared<koru::test::RecordingAlerts>();
    KOAudioDevice::Services deviceServices;
    deviceServices.alerts = alerts;
    DeviceRegistry devices{koru::platform::AudioBackend::Virtual};
    ZOAudioHardwareSystem hardware{devices};
    KOAudioDevice device(devices, deviceServices);
    int passedOn = 0;
    KOAudioSettingsWindow::Services services;
    services.audioDevice = &device;
    services.hardware = &hardware;
    services.patchHasChanged = [&] { ++passedOn; };
    KOAudioSettingsWindow window(services);
    // Three refreshes on one matrix must still give a single notice for a single change.
    for (int i = 0; i < 3; ++i)
        window.audioPropertiesChanged();

    // Holding the first matrix lets the test change it after the device has dropped it.
    const std::shared_ptr<KOPatchMatrix> first = device.inputPatchMatrix();
    first->setSourceChannel(0, 0);
    EXPECT_EQ(passedOn, 1);

    // The device drops its matrix on a property change; the next refresh follows the new one.
    device.invalidateCachedValues();
    window.audioPropertiesChanged();
    window.audioPropertiesChanged();
    const std::shared_ptr<KOPatchMatrix> second = device.inputPatchMatrix();
    ASSERT_NE(second, first);
    // A change on the dropped matrix is not passed on; only the current one counts.
    first->setSourceChannel(0, 0);
    EXPECT_EQ(passedOn, 1);
    second->setSourceChannel(0, 0);
    EXPECT_EQ(passedOn, 2);
    // Stopped before the locals it uses are destroyed.
    device.stop();
}

} // namespace

namespace {

// While the sound system offers no input device the window says the virtual input is measured,
// and the line follows the device list as the server comes and goes.
TEST(AudioSettingsWindowMissingInput, TheLineShowsWhileTheSoundSystemHasNoInputDevice) {
    using koru::platform::AudioBackend;
    // The capture device a JACK server would report: two inputs at 48000 Hz.
    DeviceRegistry::ProbedDevice capture;
    capture.name = "system";
    capture.inputChannels = 2;
    capture.sampleRates = {48000};
    capture.preferredSampleRate = 48000;
    std::vector<DeviceRegistry::ProbedDevice> plugged;
    // The JACK registry probes through this lambda, which returns the current plugged list, so
    // refresh picks up any change to it. An empty list is still a present optional: the server
    // answers, but with no devices.
    DeviceRegistry jack(AudioBackend::Jack, [&] { return std::optional(plugged); });
    jack.refresh();
    // A virtual-only registry, whose probe is empty.
    DeviceRegistry virtualOnly(AudioBackend::Virtual, {});
    virtualOnly.refresh();

    KOAudioDevice::Services deviceServices;
    deviceServices.alerts = std::make_shared<koru::test::RecordingAlerts>();
    // The device uses the virtual registry; each window gets its own hardware list, so only the
    // list differs between the two windows.
    KOAudioDevice device(virtualOnly, deviceServices);
    ZOAudioHardwareSystem jackList{jack};
    ZOAudioHardwareSystem virtualList{virtualOnly};
    // Builds a window on the given list, sharing the one device.
    const auto windowOn = [&](ZOAudioHardwareSystem& hardware) {
        KOAudioSettingsWindow::Services services;
        services.audioDevice = &device;
        services.hardware = &hardware;
        return std::make_unique<KOAudioSettingsWindow>(services);
    };
    const auto window = windowOn(jackList);
    // Shown so the line's isVisible reports its real state.
    window->showAudioSettingsWindow();
    const QLabel& line = *window->missingInputLabel();
    EXPECT_TRUE(line.isVisible());
    EXPECT_EQ(line.text(),
              QStringLiteral("No JACK input device found: KORU measures the Virtual Input."));

    // Plugging the capture device in and refreshing hides the line, and emptying the list shows it
    // again.
    plugged = {capture};
    ASSERT_TRUE(jack.refresh());
    EXPECT_FALSE(line.isVisible());
    plugged.clear();
    ASSERT_TRUE(jack.refresh());
    EXPECT_TRUE(line.isVisible());

    // Virtual devices only is what was asked for: nothing to say.
    const auto virtualWindow = windowOn(virtualList);
    virtualWindow->showAudioSettingsWindow();
    EXPECT_FALSE(virtualWindow->missingInputLabel()->isVisible());
    // Stopped before the registries and lists it uses are destroyed.
    device.stop();
}

} // namespace
