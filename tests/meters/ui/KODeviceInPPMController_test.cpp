/*
 * Tests the input-device PPM meters controller against virtual input devices that the test pumps
 * by hand. Each test adds a device to a DeviceRegistry, starts a KOAD engine on it (or uses a
 * KOAudioDevice), and gets the controller from an InstrumentRegistry or builds it directly. It
 * then pumps blocks, refreshes, and checks the levels, clip latches, notices, layout and saved
 * dictionary the controller and its view report. PPMRig owns its own engine. SharedDeviceMeters
 * borrows the program's audio device and puts its previous device and running state back
 * afterwards. Teardown releases the controller, then the engine, then removes the device.
 */
#include "engine/AudioSettingsDictionary.h"
#include "engine/KOAD.h"
#include "engine/KOAudioDevice.h"
#include "engine/KOAuxSummingChannel.h"
#include "framework/AudioDeviceForwarder.h"
#include "meters/ui/KODeviceInPPMController.h"
#include "meters/ui/KOMeterViews.h"
#include "meters/ui/MeterInstruments.h"
#include "platform/audio/DeviceRegistry.h"
#include "shell/InstrumentRegistry.h"
#include "support/AwayNotice.h"
#include "support/InputAway.h"
#include "support/InstrumentAudioDevices.h"
#include "support/ProgramAudioDevice.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QMenu>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

using koru::platform::DeviceRegistry;
using koru::platform::VirtualInputConfig;
using koru::platform::VirtualSignal;

namespace {

// Three channels are chosen so each gives a different outcome: -1.0 has full-scale magnitude (0
// dB, clips), -0.5 is half scale and does not clip, and silence sits at the engine's floor.
TEST(KODeviceInPPMController, ClipLatchesFromTheEngineAndClearsOnReset) {
    DeviceRegistry devices{koru::platform::AudioBackend::Virtual};
    VirtualInputConfig config;
    config.name = QStringLiteral("PPM Test");
    config.channels = 3;
    config.sampleRate = 48000.0;
    config.channelSignals = {VirtualSignal::constant(-1.0f), VirtualSignal::constant(-0.5f),
                             VirtualSignal::silence()};
    // Manual, so nothing reaches the engine until the test calls pump; every refresh below
    // therefore sees exactly the blocks the test pumped.
    config.manual = true;
    const std::uint32_t device = devices.addVirtualInput(config);
    auto engine = std::make_unique<KOAD>(devices, device, 1024);
    engine->Start();

    koru::InstrumentRegistry registry;
    koru::registerMeterInstruments(registry, koru::test::installedAudioDevice());
    // The controller is created by its registered name with no parent; the dynamic_cast proves the
    // registry returned this controller type and not some other instrument.
    auto made = registry.createNew(QStringLiteral("KODeviceInPPMController"), nullptr);
    auto* meters = dynamic_cast<KODeviceInPPMController*>(made.get());
    ASSERT_NE(meters, nullptr);
    // The dictionary is taken from an untouched controller, so it checks the default state
    // round-trips; only the creation's success is checked here, not the restored values.
    const QVariantMap saved = meters->dictionaryRepresentation();
    EXPECT_TRUE(registry.createFromDictionary(saved, nullptr)) << "restored from a session";

    ASSERT_TRUE(devices.virtualInput(device)->pump(1024));
    // Refresh copies the engine's levels into the view's meter list, one entry per shown channel,
    // in channel order.
    meters->refreshMeters(engine.get());
    const auto& shown = meters->view()->meters();
    ASSERT_EQ(shown.size(), 3u);
    // The full-scale negative signal: 0 dB and a lit clip box; half of it and silence: neither.
    EXPECT_NEAR(shown[0].peak, 0.0f, 1e-4f);
    EXPECT_TRUE(shown[0].clipped);
    // Worked value: 20 * log10(0.5) is about -6.02 dB, checked within 0.001 dB.
    EXPECT_NEAR(shown[1].peak, 20.0f * std::log10(0.5f), 1e-3f);
    EXPECT_FALSE(shown[1].clipped);
    // Silence is compared exactly, not within a tolerance, so the controller must pass the
    // engine's floor value through unchanged.
    EXPECT_EQ(shown[2].peak, KOAD::kFloorDecibels);
    EXPECT_FALSE(shown[2].clipped);

    // The application's clip-notification click resets every meter window through reset().
    meters->reset();
    // reset() clears both the latch and the view's flag at once, before any refresh runs.
    EXPECT_FALSE(meters->clipLatches().isClipped(0));
    EXPECT_FALSE(meters->view()->meters()[0].clipped);
    // Still at full scale: lit again at the next refresh.
    ASSERT_TRUE(devices.virtualInput(device)->pump(1024));
    meters->refreshMeters(engine.get());
    EXPECT_TRUE(meters->view()->meters()[0].clipped);
    // With no engine there is nothing to show, and the view's meter list becomes empty rather than
    // keeping stale entries.
    meters->refreshMeters(nullptr);
    EXPECT_TRUE(meters->view()->meters().empty());

    // Hidden channels drop out of the view; the last visible one stays.
    meters->setShowsChannel(1, false);
    meters->refreshMeters(engine.get());
    ASSERT_EQ(meters->view()->meters().size(), 2u);
    EXPECT_EQ(meters->view()->meters()[1].peak, KOAD::kFloorDecibels) << "channel 2 moved up";
    // Channel 0 hides normally; hiding channel 2 would leave none visible, so that request is
    // refused.
    meters->setShowsChannel(0, false);
    meters->setShowsChannel(2, false);
    EXPECT_TRUE(meters->showsChannel(2)) << "the last visible channel";

    // Release order: controller first, then the engine it reads, then the device the engine runs
    // on.
    made.reset();
    engine.reset();
    devices.removeDevice(device);
}

// While the device is away its meters show no level at all (no bar, no peak line) and latch no
// clip, though the engine's own levels still hold the last real block; the next real block
// brings them back.
TEST(KODeviceInPPMController, AnAwayDeviceShowsNoLevels) {
    DeviceRegistry devices{koru::platform::AudioBackend::Virtual};
    VirtualInputConfig config;
    config.name = QStringLiteral("PPM Away Test");
    config.channels = 2;
    config.sampleRate = 48000.0;
    config.channelSignals = {VirtualSignal::constant(-1.0f), VirtualSignal::constant(-0.5f)};
    config.manual = true;
    const std::uint32_t device = devices.addVirtualInput(config);
    auto engine = std::make_unique<KOAD>(devices, device, 1024);
    engine->Start();
    koru::InstrumentRegistry registry;
    koru::registerMeterInstruments(registry, koru::test::installedAudioDevice());
    auto made = registry.createNew(QStringLiteral("KODeviceInPPMController"), nullptr);
    auto* meters = dynamic_cast<KODeviceInPPMController*>(made.get());
    ASSERT_NE(meters, nullptr);

    // A real full-scale block reaches the engine first, so its stored levels are real ones that
    // the away block must not let through.
    ASSERT_TRUE(devices.virtualInput(device)->pump(1024));
    // Clearing the latch here means the clipped checks below depend only on the away block's
    // refresh.
    meters->reset();
    // A test helper hands the engine an away block of the same 1024 size as the pumps.
    koru::test::deliverAwayBlock(*engine, 1024);
    meters->refreshMeters(engine.get());
    ASSERT_EQ(meters->view()->meters().size(), 2u);
    for (const auto& meter : meters->view()->meters()) {
        // NaN in both rms and peak is how the view is told to draw no bar and no peak line.
        EXPECT_TRUE(std::isnan(meter.rms));
        EXPECT_TRUE(std::isnan(meter.peak));
        EXPECT_FALSE(meter.clipped);
    }
    meters->view()->grab(); // draws without a level

    // One real block is enough to restore both the level and the clip latch.
    ASSERT_TRUE(devices.virtualInput(device)->pump(1024));
    meters->refreshMeters(engine.get());
    EXPECT_NEAR(meters->view()->meters()[1].peak, 20.0f * std::log10(0.5f), 1e-3f);
    EXPECT_TRUE(meters->view()->meters()[0].clipped);
    made.reset();
    engine.reset();
    devices.removeDevice(device);
}

TEST(KODeviceInPPMController, ShownChannelsAndLabelsRestoreEntryByEntry) {
    koru::InstrumentRegistry registry;
    koru::registerMeterInstruments(registry, koru::test::installedAudioDevice());
    auto made = registry.createNew(QStringLiteral("KODeviceInPPMController"), nullptr);
    auto* meters = dynamic_cast<KODeviceInPPMController*>(made.get());
    ASSERT_NE(meters, nullptr);
    // A new controller starts with labels on, so the setShowsLabels(true) below changes nothing
    // and only makes the saved value explicit.
    EXPECT_TRUE(meters->showsLabels()) << "a new window names its meters";
    // Channel 3 is within a small device and channel 200 lies beyond it but inside the saved
    // array; both must survive a restore.
    meters->setShowsChannel(3, false);
    meters->setShowsChannel(200, false);
    meters->setShowsLabels(true);
    const QVariantMap saved = meters->dictionaryRepresentation();
    // The meters' settings travel as one dictionary beside the window's keys.
    const QString settingsKey = QStringLiteral("PPMMeter.View.Setting");
    const QVariantMap settings = saved.value(settingsKey).toMap();
    // The saved array has 256 entries whatever the device's channel count, which is why channel
    // 200 can be stored.
    EXPECT_EQ(settings.value(QStringLiteral("Meter.ShowChannel")).toList().size(), 256);
    EXPECT_TRUE(settings.value(QStringLiteral("Meter.ShowLabels")).toBool());
    EXPECT_FALSE(saved.contains(QStringLiteral("Meter.ShowChannel")));
    EXPECT_FALSE(saved.contains(QStringLiteral("Meter.ShowLabels")));

    // The same settings as this version saves them, and as older sessions kept them: the two
    // keys beside the window's own.
    QVariantMap older = saved;
    older.remove(settingsKey);
    older.insert(settings);
    // Lets the same edits run against either shape of dictionary.
    struct Shape {
        const char* what;
        QVariantMap dictionary;
        // Puts `key` = `value` where this shape keeps the settings, or removes it when invalid.
        std::function<void(QVariantMap&, const QString&, const QVariant&)> set;
    };
    // The inner map comes back as a copy from toMap(), so it is edited and written back whole.
    const auto nested = [&](QVariantMap& d, const QString& key, const QVariant& value) {
        QVariantMap inner = d.value(settingsKey).toMap();
        // An invalid QVariant means delete the key; this is how a test simulates a missing
        // setting.
        value.isValid() ? void(inner.insert(key, value)) : void(inner.remove(key));
        d.insert(settingsKey, inner);
    };
    const auto flat = [](QVariantMap& d, const QString& key, const QVariant& value) {
        value.isValid() ? void(d.insert(key, value)) : void(d.remove(key));
    };
    // Both dictionaries must restore to the same state and save back identically.
    const Shape shapes[] = {{"saved now", saved, nested}, {"an older session", older, flat}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        auto restoredMade = registry.createFromDictionary(shape.dictionary, nullptr);
        auto* restored = dynamic_cast<KODeviceInPPMController*>(restoredMade.get());
        ASSERT_NE(restored, nullptr);
        EXPECT_FALSE(restored->showsChannel(3));
        EXPECT_FALSE(restored->showsChannel(200));
        // Channel 4 was never hidden, so it stays shown; only the stored false entries take
        // effect.
        EXPECT_TRUE(restored->showsChannel(4));
        EXPECT_TRUE(restored->showsLabels());
        // Even the flat older shape is saved again nested, with settings equal to what this
        // version wrote.
        EXPECT_EQ(restored->dictionaryRepresentation().value(settingsKey).toMap(), settings)
            << "saved again in this version's shape";

        // A short array changes only its own entries; missing labels mean off.
        QVariantMap edited = shape.dictionary;
        // The two-entry list replaces the stored 256, so channel 3's stored false is gone and
        // channel 3 falls back to shown.
        shape.set(edited, QStringLiteral("Meter.ShowChannel"), QVariantList{true, false});
        // Removing the labels key yields off, although a new window defaults to on.
        shape.set(edited, QStringLiteral("Meter.ShowLabels"), QVariant());
        auto shortMade = registry.createFromDictionary(edited, nullptr);
        auto* fromShort = dynamic_cast<KODeviceInPPMController*>(shortMade.get());
        ASSERT_NE(fromShort, nullptr);
        EXPECT_TRUE(fromShort->showsChannel(0));
        EXPECT_FALSE(fromShort->showsChannel(1));
        EXPECT_TRUE(fromShort->showsChannel(3));
        EXPECT_FALSE(fromShort->showsLabels());
    }
}

// A manually pumped virtual device of four channels, the first at full scale.
class PPMRig {
public:
    // Channel 0 is a negative half-wave of amplitude 1.0, which reaches full scale; channel 1 is a
    // 0.25 sine that never clips; the other two are silent.
    PPMRig() {
        VirtualInputConfig config;
        config.name = QStringLiteral("PPM Table Test");
        config.channels = 4;
        config.sampleRate = 48000.0;
        config.channelSignals = {VirtualSignal::negativeHalfWave(1000.0, 1.0f),
                                 VirtualSignal::sine(1000.0, 0.25f), VirtualSignal::silence(),
                                 VirtualSignal::silence()};
        config.manual = true;
        device = devices.addVirtualInput(config);
        engine = std::make_unique<KOAD>(devices, device, 1024);
        engine->Start();
        koru::registerMeterInstruments(registry, koru::test::installedAudioDevice());
        made = registry.createNew(QStringLiteral("KODeviceInPPMController"), nullptr);
        // Left null if the registry makes something else; each test asserts on it before use.
        meters = dynamic_cast<KODeviceInPPMController*>(made.get());
    }
    // The controller is released before the engine, and the engine before its device is removed.
    // The registry itself is destroyed last, since it is declared first.
    ~PPMRig() {
        made.reset();
        engine.reset();
        devices.removeDevice(device);
    }
    // A failing ASSERT inside this helper returns only from the helper, not from the calling test.
    void pumpAndRefresh() {
        ASSERT_TRUE(devices.virtualInput(device)->pump(1024));
        meters->refreshMeters(engine.get());
    }
    // The shown flags of the rig's four channels, in channel order, for comparison with a step's
    // expected list.
    std::vector<bool> shown() const {
        std::vector<bool> flags;
        for (std::uint32_t channel = 0; channel < 4; ++channel) {
            flags.push_back(meters->showsChannel(channel));
        }
        return flags;
    }

    DeviceRegistry devices{koru::platform::AudioBackend::Virtual};
    std::uint32_t device = 0;
    std::unique_ptr<KOAD> engine;
    koru::InstrumentRegistry registry;
    std::unique_ptr<KOInstrumentController> made;
    KODeviceInPPMController* meters = nullptr;
};

TEST(KODeviceInPPMController, TheChannelTableListsEveryChannelAndChoosesTheShownOnes) {
    PPMRig rig;
    ASSERT_NE(rig.meters, nullptr);
    rig.pumpAndRefresh();
    // The table has one row per engine channel, with a check box column and a name column.
    QTableWidget* table = rig.meters->channelTable();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->rowCount(), 4);
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        // A new controller shows every channel.
        EXPECT_EQ(table->item(row, KODeviceInPPMController::kShowColumn)->checkState(),
                  Qt::Checked);
        EXPECT_EQ(table->item(row, KODeviceInPPMController::kNameColumn)->text(),
                  rig.engine->ChannelName(std::uint32_t(row)));
        // The view's meter names come from the same engine names as the table.
        EXPECT_EQ(rig.meters->view()->meters()[std::size_t(row)].name,
                  rig.engine->ChannelName(std::uint32_t(row)));
    }

    using Flags = std::vector<bool>;
    struct Step {
        const char* what;
        std::uint32_t row;
        bool show;
        Qt::KeyboardModifiers modifiers;
        Flags after;
    };
    // Each step starts from the state the previous one left, as follows. Row 1 off gives T F T T.
    // Alt on row 2 keeps only row 2: F F T F. Unchecking that last visible row is refused.
    // Alt-check on row 0 gives F T T T. Checking row 0 then gives all four, and row 7 lies past
    // the channels, so it changes nothing.
    const Step steps[] = {
        {"uncheck one", 1, false, Qt::NoModifier, {true, false, true, true}},
        {"Alt-uncheck shows only this one", 2, false, Qt::AltModifier, {false, false, true, false}},
        {"the last visible one stays", 2, false, Qt::NoModifier, {false, false, true, false}},
        {"Alt-check shows all others, hides this one",
         0,
         true,
         Qt::AltModifier,
         {false, true, true, true}},
        {"check one", 0, true, Qt::NoModifier, {true, true, true, true}},
        {"a row past the channels changes nothing",
         7,
         false,
         Qt::NoModifier,
         {true, true, true, true}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The modifiers decide whether the click affects one row or all the others.
        rig.meters->setShowsChannelFromTable(step.row, step.show, step.modifiers);
        EXPECT_EQ(rig.shown(), step.after);
        // The table's check boxes are updated to match the controller, not only the reverse.
        for (int row = 0; row < 4; ++row) {
            EXPECT_EQ(table->item(row, KODeviceInPPMController::kShowColumn)->checkState() ==
                          Qt::Checked,
                      step.after[std::size_t(row)])
                << "the table follows, row " << row;
        }
    }
    // A click in the table goes the same way.
    table->item(3, KODeviceInPPMController::kShowColumn)->setCheckState(Qt::Unchecked);
    // The change takes effect at once, before any refresh.
    EXPECT_FALSE(rig.meters->showsChannel(3));
    rig.pumpAndRefresh();
    // Three of the four channels are shown after the refresh.
    EXPECT_EQ(rig.meters->view()->meters().size(), 3u);
}

TEST(KODeviceInPPMController, ClipBoxesClearFromTheMenuAndFromAClickNearTheTop) {
    PPMRig rig;
    ASSERT_NE(rig.meters, nullptr);
    QMenu* menu = rig.meters->instrumentMenu();
    ASSERT_NE(menu, nullptr);
    // Finds a menu action by its exact title, or returns null if there is none.
    auto item = [menu](const QString& title) -> QAction* {
        for (QAction* action : menu->actions()) {
            if (action->text() == title) {
                return action;
            }
        }
        return nullptr;
    };
    ASSERT_NE(item(QStringLiteral("Reset Peak")), nullptr);
    ASSERT_NE(item(QStringLiteral("Rotate")), nullptr);
    ASSERT_NE(item(QStringLiteral("Draw Labels")), nullptr);

    KODeviceInPPMView* view = rig.meters->view();
    // A fixed size so the point (30, 5) lands near the top and (30, 100) lands well below it.
    view->resize(60, 208);
    struct Case {
        const char* how;
        std::function<void()> reset;
        bool clears;
    };
    // Every case starts with a fresh full-scale block, so the latch is lit before each reset
    // attempt, even after a case that left it lit.
    const Case cases[] = {
        {"Reset Peak", [&] { item(QStringLiteral("Reset Peak"))->trigger(); }, true},
        {"a click near the top",
         [&] {
             QTest::mouseClick(view, Qt::LeftButton, {}, {30, 5});
         },
         true},
        {"a click lower down",
         [&] {
             QTest::mouseClick(view, Qt::LeftButton, {}, {30, 100});
         },
         false},
        // The application resets every meter window when the clip notification is clicked.
        {"the clip notification", [&] { rig.meters->reset(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // The negative half-wave reaches full scale: 0 dB peak, the clip box lights.
        rig.pumpAndRefresh();
        ASSERT_NEAR(view->meters()[0].peak, 0.0f, 1e-4f);
        ASSERT_TRUE(view->meters()[0].clipped);
        EXPECT_FALSE(view->meters()[1].clipped);
        c.reset();
        // The latch and the view's flag must agree after each attempt.
        EXPECT_EQ(rig.meters->clipLatches().isClipped(0), !c.clears);
        EXPECT_EQ(view->meters()[0].clipped, !c.clears);
    }

    // Draw Labels turns the names off and on.
    item(QStringLiteral("Draw Labels"))->trigger();
    EXPECT_FALSE(rig.meters->showsLabels());
    EXPECT_FALSE(view->drawLabels());
    item(QStringLiteral("Draw Labels"))->trigger();
    EXPECT_TRUE(view->drawLabels());
}

// The menu lives in the main window's menu bar; its keys must work from the meters' own window.
TEST(KODeviceInPPMController, TheMenuKeysWorkWhileTheMetersWindowIsActive) {
    PPMRig rig;
    ASSERT_NE(rig.meters, nullptr);
    QMainWindow* window = rig.meters->instrumentWindow();
    window->show();
    // Key shortcuts depend on which window is active, so the test waits until the meters' window
    // really is.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    rig.pumpAndRefresh();
    ASSERT_TRUE(rig.meters->clipLatches().isClipped(0));

    KODeviceInPPMView* view = rig.meters->view();
    struct Case {
        const char* command;
        Qt::Key key;
        std::function<bool()> done;
    };
    // Each command's shortcut is Ctrl+Shift with the given key.
    const Case cases[] = {
        {"Reset Peak", Qt::Key_P, [&] { return !rig.meters->clipLatches().isClipped(0); }},
        {"Rotate", Qt::Key_R, [&] { return view->rotated(); }},
        {"Draw Labels", Qt::Key_L, [&] { return !view->drawLabels(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Before the key: the clip is latched, the view is upright and labels are drawn, so each
        // check starts false.
        EXPECT_FALSE(c.done());
        // Sent to whatever window is active, which is the meters' window, not the main window that
        // holds the menu.
        QTest::keyClick(QApplication::activeWindow(), c.key,
                        Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_TRUE(c.done());
    }
}

TEST(KODeviceInPPMController, RotateLaysTheMetersDownAndTheWindowFitsThem) {
    PPMRig rig;
    ASSERT_NE(rig.meters, nullptr);
    QMainWindow* window = rig.meters->instrumentWindow();
    window->show();
    rig.pumpAndRefresh();
    // Lets the controller size its window for the device's channels before the width is read.
    rig.meters->synchronizeWithAudioSettings();
    // Four meters: between 11 and 32 points each, plus the scale.
    const int across = rig.meters->view()->width();
    // The upright view's width lies between the least and preferred widths for four meters.
    EXPECT_GE(across, int(KODeviceInPPMView::minWidth(4)));
    EXPECT_LE(across, int(KODeviceInPPMView::preferredWidth(4)));
    EXPECT_FALSE(rig.meters->view()->rotated());
    // The view's sides swap, so the meters keep their width whatever the toolbar takes.
    const QSize before = window->size();
    const QSize viewBefore = rig.meters->view()->size();
    QToolButton* button = rig.meters->rotationButton();
    ASSERT_NE(button, nullptr);
    // The icon's cache key changes when the icon changes, so comparing keys shows whether the
    // arrow was swapped.
    const qint64 uprightIcon = button->icon().cacheKey();
    // The button and toggleRotation() reach the same rotation; the test uses one to lie down and
    // the other to stand back up.
    button->click();
    EXPECT_EQ(rig.meters->view()->size(), viewBefore.transposed());
    EXPECT_TRUE(rig.meters->view()->rotated());
    EXPECT_NE(button->icon().cacheKey(), uprightIcon) << "the arrow turns the other way";
    rig.meters->toggleRotation();
    // Turning back restores both the window and the view to their exact earlier sizes.
    EXPECT_EQ(window->size(), before);
    EXPECT_EQ(rig.meters->view()->size(), viewBefore);
    EXPECT_FALSE(rig.meters->view()->rotated());
    EXPECT_EQ(button->icon().cacheKey(), uprightIcon);
}

// Meters on the program's own audio device, which their refresh timer reads too, here a
// four-channel virtual input, shown in a window whose queued corrections have run.
class SharedDeviceMeters {
public:
    // The shared device's current device and running state are saved so the destructor can put
    // them back for later tests.
    explicit SharedDeviceMeters(std::uint32_t deviceChannels = 4) {
        KOAudioDevice& shared = koru::test::programAudioDevice();
        previousDevice = shared.audioObjectID();
        wasRunning = shared.isRunning();
        VirtualInputConfig config;
        config.name = QStringLiteral("PPM Window Test");
        config.channels = deviceChannels;
        config.sampleRate = 48000.0;
        // Every channel is silent; these tests look at layout and notices, not levels.
        config.channelSignals.assign(deviceChannels, VirtualSignal::silence());
        config.manual = true;
        device = shared.deviceRegistry().addVirtualInput(config);
        shared.setAudioObjectID(device);
        shared.start();
        koru::registerMeterInstruments(registry, koru::test::installedAudioDevice());
        made = registry.createNew(QStringLiteral("KODeviceInPPMController"), nullptr);
        meters = dynamic_cast<KODeviceInPPMController*>(made.get());
        // Leaves channels at 0; tests assert on meters before going on.
        if (meters == nullptr || shared.getKOAD() == nullptr) {
            return;
        }
        channels = shared.getKOAD()->TotalNumberOfChannels();
        // Fills the view's meters before the window is first shown and sized.
        meters->refreshMeters(shared.getKOAD());
        meters->instrumentWindow()->show();
        // Events are settled after showing and again after synchronizing, because each can queue
        // resize corrections.
        settle();
        meters->synchronizeWithAudioSettings();
        settle();
    }
    ~SharedDeviceMeters() {
        made.reset();
        // The device as the next test expects to find it.
        KOAudioDevice& shared = koru::test::programAudioDevice();
        shared.setAudioObjectID(previousDevice);
        // The device is left running only if it was running before.
        wasRunning ? shared.start() : shared.stop();
        shared.deviceRegistry().removeDevice(device);
    }
    // Corrections of a resize run queued, and may queue one more.
    static void settle() {
        for (int pass = 0; pass < 3; ++pass) {
            QApplication::processEvents();
        }
    }

    std::uint32_t previousDevice = 0;
    bool wasRunning = false;
    std::uint32_t device = 0;
    koru::InstrumentRegistry registry;
    std::unique_ptr<KOInstrumentController> made;
    KODeviceInPPMController* meters = nullptr;
    std::uint32_t channels = 0;
};

// An engine made here, as instruments see the program's device: they ask it about outages.
class EngineAudioDevice final : public koru::test::FakeInstrumentAudioDevice {
public:
    // Fills the inherited channel-name list from the engine's channels, which include any summing
    // pairs.
    explicit EngineAudioDevice(KOAD& engine) : mEngine(engine) {
        for (std::uint32_t channel = 0; channel < engine.TotalNumberOfChannels(); ++channel) {
            names << engine.ChannelName(channel);
        }
    }
    // Instruments that ask this device for its engine get the test's engine, so their outage
    // checks read its state.
    KOAD* getKOAD() override { return &mEngine; }

private:
    KOAD& mEngine;
};

// Meters on `device` that show only `channels`.
std::unique_ptr<KODeviceInPPMController>
metersShowing(koru::framework::InstrumentAudioDevice& device,
              const std::vector<std::uint32_t>& channels) {
    // Built directly from the controller's nib name, bypassing the registry.
    auto meters = KOInstrumentController::create<KODeviceInPPMController>(
        device, QString::fromLatin1(KODeviceInPPMController::kNibName), nullptr);
    // Wanted channels are shown first. The controller refuses to hide its last visible channel, so
    // hiding first could block a hide.
    for (const std::uint32_t channel : channels) {
        meters->setShowsChannel(channel, true);
    }
    // The channel total includes summing pairs, so pair channels can be hidden or shown too.
    for (std::uint32_t channel = 0; channel < device.totalNumberChannels(); ++channel) {
        if (std::find(channels.begin(), channels.end(), channel) == channels.end()) {
            meters->setShowsChannel(channel, false);
        }
    }
    return meters;
}

// "Input device away" only while the device is, wherever its channels are shown (a pair made of
// them too); "Input source removed" only on meters showing the pair that lost its source.
TEST(KODeviceInPPMController, EachNoticeShowsOnlyOnTheMetersOfTheChannelsItConcerns) {
    DeviceRegistry devices{koru::platform::AudioBackend::Virtual};
    VirtualInputConfig config;
    config.name = QStringLiteral("PPM Notice Test");
    config.channels = 2;
    config.sampleRate = 48000.0;
    config.channelSignals = {VirtualSignal::constant(0.5f), VirtualSignal::constant(0.25f)};
    config.manual = true;
    const std::uint32_t device = devices.addVirtualInput(config);
    auto engine = std::make_unique<KOAD>(devices, device, 1024);
    engine->Start();
    // The pair sums device channels 0 and 1 and adds two channels of its own.
    auto made = std::make_unique<KOAuxSummingChannel>();
    made->setChannelA(0);
    made->setChannelB(1);
    KOAuxSummingChannel* pair = made.get();
    ASSERT_TRUE(engine->AddSummingChannel(std::move(made))); // channels 2, 3
    {
        EngineAudioDevice audio(*engine);
        // Reader 0 shows only a device channel, reader 1 only the pair, and reader 2 one of each.
        const std::vector<std::uint32_t> shown[] = {{0}, {2, 3}, {0, 2}};
        const char* readers[] = {"the device's channel", "the pair", "both"};
        std::vector<std::unique_ptr<KODeviceInPPMController>> meters;
        for (const auto& channels : shown) {
            meters.push_back(metersShowing(audio, channels));
        }

        // Each outage is a pair of flags: device away, then source removed.
        const ChannelOutage none;
        const ChannelOutage away{true, false};
        const ChannelOutage removed{false, true};
        const ChannelOutage both{true, true};
        struct Case {
            const char* label;
            bool deviceAway;
            bool sourceRemoved;
            ChannelOutage expected[3]; // by reader
        };
        // Reader 0 never shows the pair, so it never reports a removed source. Readers 1 and 2
        // show both notices when both happen.
        const Case cases[] = {
            {"neither", false, false, {none, none, none}},
            {"device away", true, false, {away, away, away}},
            {"pair's source removed", false, true, {none, removed, removed}},
            {"both", true, true, {away, both, both}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            // Channel A is set again at the start of every case, before any removal is marked.
            pair->setChannelA(0);
            if (c.sourceRemoved) {
                pair->markChannelAGone();
            }
            // The away state comes from the block the engine last received: an away block or a
            // real pumped one.
            if (c.deviceAway) {
                koru::test::deliverAwayBlock(*engine, 1024);
            } else {
                ASSERT_TRUE(devices.virtualInput(device)->pump(1024));
            }
            for (std::size_t k = 0; k < meters.size(); ++k) {
                SCOPED_TRACE(readers[k]);
                // The overlay is updated explicitly before its words are read, so no timer is
                // needed.
                meters[k]->updateInputAwayOverlay();
                EXPECT_EQ(koru::test::awayNoticeWords(*meters[k]),
                          koru::test::awayNoticeWordsFor(c.expected[k]));
            }
        }
    }
    engine.reset();
    devices.removeDevice(device);
}

// A session saved with a summing pair that had lost its source comes back with it at every
// start. A working device shows no "Input device away" then, neither before the first block nor
// after it; only the meters showing that pair say its source is removed.
TEST(KODeviceInPPMController, AtStartAWorkingDeviceShowsNoDeviceAwayNotice) {
    using Keys = koru::AudioSettingsDictionary;
    DeviceRegistry devices{koru::platform::AudioBackend::Virtual};
    VirtualInputConfig config;
    config.name = QStringLiteral("PPM Start Test");
    config.channels = 2;
    config.sampleRate = 48000.0;
    config.channelSignals = {VirtualSignal::constant(0.5f), VirtualSignal::constant(0.25f)};
    config.manual = true;
    const std::uint32_t id = devices.addVirtualInput(config);
    // A KOAudioDevice on the same registry, so the settings below load as a session would.
    KOAudioDevice device(devices);
    device.createAudioDevice(id);
    // Source A is stored as removed and source B as a device channel, so this pair starts with a
    // lost source.
    const QVariantMap pair{
        {Keys::kChannelAKey, 0u},
        {Keys::kChannelBKey, 1u},
        {Keys::kSourceAKey, QVariantMap{{Keys::kSourceKindKey, Keys::kRemovedSourceKind},
                                        {Keys::kSourceChannelKey, 0u}}},
        {Keys::kSourceBKey, QVariantMap{{Keys::kSourceKindKey, Keys::kDeviceSourceKind},
                                        {Keys::kSourceChannelKey, 1u}}}};
    // The UID names the virtual device added above, so the settings apply to it.
    device.loadSettingsFromDictionary(QVariantMap{
        {Keys::kUIDKey, QStringLiteral("virtual:PPM Start Test")},
        {Keys::kSummingChannelsKey, QVariantList{pair}},
    });
    // The pair is loaded as one summing row, and its channel A is already marked gone before the
    // device starts.
    ASSERT_EQ(device.numberOfSummingTableRows(), 1);
    ASSERT_TRUE(
        device.summingTableSourceGone(QString::fromLatin1(KOAudioDevice::kSummingColumnA), 0));
    device.start();
    {
        // The forwarder presents the KOAudioDevice to instruments as their audio device.
        koru::framework::AudioDeviceForwarder audio(device);
        // Channels 0 to 3 include the pair's two channels; the hardware meters show only the
        // device's channels 0 and 1.
        auto every = metersShowing(audio, {0, 1, 2, 3});
        auto hardware = metersShowing(audio, {0, 1});
        for (const auto* meters : {every.get(), hardware.get()}) {
            meters->instrumentWindow()->show();
        }
        // Lets the shown windows process their start-up events before any block has been pumped.
        QApplication::processEvents();
        EXPECT_EQ(koru::test::awayNoticeWords(*every), QString()) << "before the first block";
        EXPECT_EQ(koru::test::awayNoticeWords(*hardware), QString()) << "before the first block";

        // Real blocks arrive, so the device is plainly working when the overlays are updated.
        ASSERT_TRUE(devices.virtualInput(id)->pump(1024));
        ASSERT_TRUE(devices.virtualInput(id)->pump(1024));
        every->updateInputAwayOverlay();
        hardware->updateInputAwayOverlay();
        // Only the meters showing the pair report the removed source, with no device-away words.
        EXPECT_EQ(koru::test::awayNoticeWords(*every),
                  QString::fromLatin1(KOInstrumentController::kSourceRemovedText));
        EXPECT_EQ(koru::test::awayNoticeWords(*hardware), QString());
    }
    device.stop();
}

// The notice shows whole, its words unbroken, in the input meters' window as it opens for two
// channels and in the narrowest the window goes, upright or lying.
TEST(KODeviceInPPMController, TheNoticeShowsWholeInTheNarrowestWindow) {
    // Two channels, so the window opens at its two-meter size.
    SharedDeviceMeters rig(2);
    ASSERT_NE(rig.meters, nullptr);
    QMainWindow* window = rig.meters->instrumentWindow();
    // Device away, source removed, and both together, each checked for unbroken words.
    const ChannelOutage outages[] = {{true, false}, {false, true}, {true, true}};
    const auto check = [&](const char* what) {
        SCOPED_TRACE(testing::Message()
                     << what << ", " << window->width() << " x " << window->height());
        for (const ChannelOutage outage : outages) {
            EXPECT_TRUE(koru::test::awayNoticeShowsWhole(*rig.meters, outage))
                << koru::test::awayNoticeWordsFor(outage).toStdString();
        }
    };
    check("two meters");
    // The window as it opens for two meters is at most 100 wide, which is where the notice must
    // still fit.
    EXPECT_LE(window->width(), 100) << "the window as it opens for two channels";
    // The notice is shown on purpose so the saved picture of the window includes it.
    rig.meters->showInputOutage({true, false});
    const QString picture = QDir::temp().filePath(QStringLiteral("labels-ppm-notice.png"));
    EXPECT_TRUE(window->grab().save(picture));

    // Hiding one channel lets the window go narrower than the two-meter opening width.
    rig.meters->setShowsChannel(1, false);
    rig.settle();
    // Asking for 1 pixel of width, so the window stops at its least width.
    window->resize(1, 400);
    rig.settle();
    check("one meter, the least width");
    // Lying down, the least side is the height, so the next resize asks for 1 pixel of height.
    rig.meters->toggleRotation();
    rig.settle();
    window->resize(400, 1);
    rig.settle();
    check("one meter lying, the least height");
    window->resize(1, 1);
    rig.settle();
    check("one meter lying, the least size");
    // An empty outage clears the notice.
    rig.meters->showInputOutage({});
    EXPECT_FALSE(rig.meters->inputAwayShown());
}

// Across the meters the view keeps between the least and the preferred width of the meters
// shown, whichever way they stand; along them it is free. A resize that turns the meters is
// brought within the other orientation's limits.
TEST(KODeviceInPPMController, TheSideAcrossTheMetersStaysWithinItsLimits) {
    // The default four channels, which fix the limits asserted below.
    SharedDeviceMeters rig;
    ASSERT_NE(rig.meters, nullptr);
    ASSERT_EQ(rig.channels, 4u);
    QMainWindow* window = rig.meters->instrumentWindow();
    KODeviceInPPMView* view = rig.meters->view();
    // Four meters: 69 to 163 across; the least is more than the view's least length (60).
    const int least = int(KODeviceInPPMView::minWidth(4));
    const int most = int(KODeviceInPPMView::maxWidth(4));
    ASSERT_EQ(least, 69);
    ASSERT_EQ(most, 163);
    // The window's toolbar and margins around the view.
    const QSize chrome = window->size() - view->size();

    struct Step {
        const char* what;
        std::function<void()> act;
        bool lying;
        int across; // the view's side across the meters, 0: any within the limits
        int along;  // the other side, 0: not checked
    };
    // Worked trace. Widening to 700 clamps across to 163, and a width of 20 is raised to 69. A
    // width of 100 keeps 100 minus the chrome. Turning keeps that side across, now as the height.
    // Lying, 700 and 20 high clamp the same way, and an exact 100 across is kept. Turning back
    // leaves 100 across.
    const Step steps[] = {
        {"widened past the preferred width", [&] { window->resize(700, 700); }, false, most, 0},
        {"narrowed below the least", [&] { window->resize(20, 400); }, false, least, 0},
        {"taller stays free", [&] { window->resize(100, 700); }, false, 100 - chrome.width(),
         700 - chrome.height()},
        {"turned from the menu", [&] { rig.meters->toggleRotation(); }, true, 100 - chrome.width(),
         700 - chrome.height()},
        {"lying, made too tall", [&] { window->resize(700, 700); }, true, most, 0},
        {"lying, made too low", [&] { window->resize(700, 20); }, true, least, 0},
        {"lying, longer stays free", [&] { window->resize(600, 100 + chrome.height()); }, true, 100,
         600 - chrome.width()},
        {"turned back", [&] { rig.meters->toggleRotation(); }, false, 100, 0},
        // Upright, dragged down to less than the least across: the meters lie down, and the
        // new side across them is raised to the least.
        {"a drag that lays the meters down",
         [&] {
             window->resize(QSize(100, 400) + chrome);
             rig.settle();
             window->resize(QSize(100, 20) + chrome);
         },
         true, least, 100},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        rig.settle();
        EXPECT_EQ(view->rotated(), step.lying);
        // The side across the meters is the width when upright and the height when lying.
        const int across = step.lying ? view->height() : view->width();
        EXPECT_GE(across, least);
        EXPECT_LE(across, most);
        if (step.across != 0) {
            EXPECT_EQ(across, step.across);
        }
        if (step.along != 0) {
            EXPECT_EQ(step.lying ? view->width() : view->height(), step.along);
        }
        // The window tells the desktop the same limits, so a drag stops at them.
        const QSize limitLeast = window->minimumSize() - chrome;
        const QSize limitMost = window->maximumSize() - chrome;
        EXPECT_EQ(step.lying ? limitLeast.height() : limitLeast.width(), least);
        EXPECT_EQ(step.lying ? limitMost.height() : limitMost.width(), most);
    }

    // One meter fewer: the limits shrink with them.
    rig.meters->setShowsChannelFromTable(0, false, Qt::NoModifier);
    rig.settle();
    EXPECT_EQ(window->maximumSize().height() - chrome.height(),
              int(KODeviceInPPMView::maxWidth(rig.channels - 1)));
    EXPECT_EQ(window->minimumSize().height() - chrome.height(),
              int(KODeviceInPPMView::minWidth(rig.channels - 1)));
}

// A touchpad turn lays the meters down (clockwise) or stands them up (anticlockwise); a wobble
// below 0.2 degrees, or a turn the way they already lie, does nothing.
TEST(KODeviceInPPMController, ATouchpadTurnRotatesTheMeters) {
    SharedDeviceMeters rig;
    ASSERT_NE(rig.meters, nullptr);
    KODeviceInPPMView* view = rig.meters->view();
    ASSERT_FALSE(view->rotated());
    struct Turn {
        double degrees;
        bool lyingAfter;
    };
    // Positive degrees turn clockwise. 0.1 is below the threshold, and -3 while upright is the way
    // the meters already stand. 3 lays them down, and 4 is already the way they lie. -0.19 is
    // below 0.2, and -0.2 stands them up, so exactly 0.2 counts.
    const Turn turns[] = {
        {0.1, false}, {-3.0, false}, {3.0, true}, {4.0, true}, {-0.19, true}, {-0.2, false},
    };
    for (const Turn& turn : turns) {
        SCOPED_TRACE(turn.degrees);
        const QPointF at(10.0, 10.0);
        // A two-finger rotate gesture at a point inside the view, with the turn's degrees as its
        // value and no delta.
        QNativeGestureEvent event(Qt::RotateNativeGesture, QPointingDevice::primaryPointingDevice(),
                                  2, at, at, view->mapToGlobal(at), turn.degrees, QPointF());
        QApplication::sendEvent(view, &event);
        // Each turn's effect, and any resize it queues, must finish before the check.
        rig.settle();
        EXPECT_EQ(view->rotated(), turn.lyingAfter);
    }
}

} // namespace
