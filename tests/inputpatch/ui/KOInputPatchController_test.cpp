/*
 * Tests the input patch window against a live device and the engine behind it. The fixture
 * registers four virtual inputs with 2, 8, 1 and 32 channels, starts a data collector, opens a
 * KOAudioDevice on the 2-channel input and gives each test its own UserDefaults file. Each test
 * calls open() to build a KOInputPatchController, then drives it with mouse clicks, key events
 * sent to the window, device switches or loaded settings. It then checks the view's matrix, the
 * engine's input channel map, the window geometry and the stored defaults.
 */
#include "inputpatch/ui/KOInputPatchController.h"

#include "PatchViewTestSupport.h"

#include "engine/KOAudioDevice.h"
#include "engine/KODataCollectorThread.h"
#include "inputpatch/ui/KOInputPatchView.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/defaults/UserDefaults.h"
#include "support/TestSupport.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using koru::platform::DeviceRegistry;
using koru::platform::UserDefaults;
using koru::platform::VirtualInputConfig;

// Settings-dictionary keys for the saved patch and the device UID, used with
// loadSettingsFromDictionary.
const QString kPatchKey = QStringLiteral("AudioDevice.InputPatchMatrixDictionary");
const QString kUIDKey = QStringLiteral("AudioDevice.UID");

// Several passes, so events posted while handling earlier ones are also delivered before the test
// checks state.
void flushEvents() {
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// The entries of the engine's input channel map that feed hardware channels.
std::vector<std::int32_t> engineChannelMap(KOAD& engine) {
    // The buffer starts at the largest possible map, and size is given in bytes.
    std::vector<std::int32_t> map(KOAD::kMaxChannels);
    std::uint32_t size = std::uint32_t(map.size() * sizeof(std::int32_t));
    engine.GetProperty(kAudioOutputUnitProperty_ChannelMap, map.data(), &size, 1,
                       kAudioUnitScope_Input);
    // The byte count left in size after the call gives the entry count, capped at the hardware
    // channel count. On the 2-channel device this yields two entries, matching the two-element
    // vectors the tests expect.
    map.resize(std::min<std::size_t>(size / sizeof(std::int32_t), engine.HardwareChannels()));
    return map;
}

class InputPatchWindowTest : public testing::Test {
protected:
    void SetUp() override {
        two = addDevice(QStringLiteral("Device Two"), 2);
        eight = addDevice(QStringLiteral("Device Eight"), 8);
        one = addDevice(QStringLiteral("Device One"), 1);
        many = addDevice(QStringLiteral("Device Many"), 32);
        // The collector is created first because the device receives its pointer through services.
        collector = KODataCollectorThread::createPrivate();
        KOAudioDevice::Services services;
        services.collector = collector.get();
        device = std::make_unique<KOAudioDevice>(registry, services);
        // Every test starts on the 2-channel input, so the first patch is a 2 by 2 grid.
        device->createAudioDevice(two);
        flushEvents();
        // The static counter gives each test a fresh plist, so no stored default leaks between
        // tests. Reusing one UserDefaults within a test stands in for a restart.
        static int stores = 0;
        defaults = std::make_unique<UserDefaults>(
            QDir(koru::test::testRoot()).filePath(QStringLiteral("patch-%1.plist").arg(++stores)));
    }

    // The window goes before the device it refers to, and the device before its registry inputs
    // are removed.
    void TearDown() override {
        window.reset();
        device.reset();
        for (const std::uint32_t id : devices)
            registry.removeDevice(id);
    }

    std::uint32_t addDevice(const QString& name, std::uint32_t channels) {
        VirtualInputConfig config;
        config.name = name;
        config.channels = channels;
        config.manual = true;
        devices.push_back(registry.addVirtualInput(config));
        return devices.back();
    }

    void open() {
        window = std::make_unique<KOInputPatchController>(*device, *defaults);
        window->move(100, 300);
        window->showWindow();
        flushEvents();
    }
    KOInputPatchView& view() { return *window->patchView(); }
    // Clicks the centre of the cell's rectangle in view coordinates.
    void clickCell(std::int32_t source, std::int32_t destination) {
        QTest::mouseClick(&view(), Qt::LeftButton, {},
                          view().cellRect(source, destination).center().toPoint());
    }
    void pressKey(Qt::Key code) {
        // Sent to the window, as when the focus is on one of its other controls.
        QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
        // Sent to the window rather than the view, so the test checks that the window forwards
        // patch keys.
        QCoreApplication::sendEvent(window.get(), &press);
    }
    std::vector<std::int32_t> engineMap() { return engineChannelMap(*device->getKOAD()); }
    QPoint bottomLeft() const { return window->geometry().bottomLeft(); }

    DeviceRegistry registry{koru::platform::AudioBackend::Virtual};
    std::vector<std::uint32_t> devices;
    std::uint32_t two = 0, eight = 0, one = 0, many = 0;
    std::unique_ptr<KODataCollectorThread> collector;
    std::unique_ptr<KOAudioDevice> device;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<KOInputPatchController> window;
};

TEST_F(InputPatchWindowTest, ShowsTheDevicesPatchAndEditsReachTheEngine) {
    open();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Input Patch"));
    ASSERT_EQ(view().patchMatrix(), device->inputPatchMatrix());
    EXPECT_EQ(view().labelWidth(), view().idealLabelWidth());

    // Clicking cell (0, 1) feeds destination 1 from source 0, so both engine entries read 0.
    // Destination 1 is then named after source channel 1.
    clickCell(0, 1);
    EXPECT_EQ(engineMap(), (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(device->nameForChannelAtIndex(1), QStringLiteral("(2) Device Two 1"));

    // Keys patch wherever the window's focus is.
    view().setSelection(1, 0);
    // With cell (1, 0) selected, Space feeds destination 0 from source 1, giving {1, 0}.
    pressKey(Qt::Key_Space);
    EXPECT_EQ(engineMap(), (std::vector<std::int32_t>{1, 0}));
    pressKey(Qt::Key_Down);
    EXPECT_EQ(view().selectedDestination(), 1);

    // Clearing restores the identity map {0, 1}.
    QTest::mouseClick(window->clearPatchButton(), Qt::LeftButton);
    EXPECT_EQ(engineMap(), (std::vector<std::int32_t>{0, 1}));

    device->inputPatchMatrix()->setDestinationChannelAlias(QStringLiteral("Kick"), 0);
    EXPECT_EQ(device->nameForChannelAtIndex(0), QStringLiteral("(1) Kick"));
    QTest::mouseClick(window->clearAliasesButton(), Qt::LeftButton);
    // Clearing aliases brings back the device's own channel name.
    EXPECT_EQ(device->nameForChannelAtIndex(0), QStringLiteral("(1) Device Two 1"));
}

TEST_F(InputPatchWindowTest, MousePermissionIsAUserDefaultThatSurvivesARestart) {
    const QString key = QString::fromLatin1(KOInputPatchController::kCanPatchWithMouseDefault);
    // The key is absent until the window opens, and opening stores true.
    ASSERT_FALSE(defaults->objectForKey(key).isValid());
    open();
    EXPECT_TRUE(window->canPatchWithMouse());
    EXPECT_TRUE(window->canPatchWithMouseBox()->isChecked());
    EXPECT_EQ(defaults->objectForKey(key), QVariant(true));

    QTest::mouseClick(window->canPatchWithMouseBox(), Qt::LeftButton);
    EXPECT_FALSE(window->canPatchWithMouse());
    // Closing the window and reloading the file shows that the unchecked box was written to disk.
    window.reset();
    defaults->reload();
    EXPECT_EQ(defaults->objectForKey(key), QVariant(false));

    open();
    EXPECT_FALSE(window->canPatchWithMouse());
    EXPECT_FALSE(window->canPatchWithMouseBox()->isChecked());
    // With mouse patching off, the click leaves the map at {0, 1}, but Return on the selection
    // still patches, giving {1, 1}.
    clickCell(1, 0);
    EXPECT_EQ(engineMap(), (std::vector<std::int32_t>{0, 1}));
    view().setSelection(1, 0);
    pressKey(Qt::Key_Return);
    EXPECT_EQ(engineMap(), (std::vector<std::int32_t>{1, 1}));
}

TEST_F(InputPatchWindowTest, TheWindowFollowsTheDevicesChannelCount) {
    open();
    // The bottom-left corner is the anchor the window keeps as it resizes.
    const QPoint corner = bottomLeft();
    const int smallHeight = window->height();
    EXPECT_EQ(window->scrollArea()->maximumViewportSize().height(),
              view().preferredSize().height());

    device->setAudioObjectID(eight);
    flushEvents();
    ASSERT_EQ(view().patchMatrix(), device->inputPatchMatrix());
    ASSERT_EQ(view().patchMatrix()->numChannels(), 8u);
    // The grid shows every cell, the bottom-left corner stays.
    EXPECT_EQ(window->scrollArea()->maximumViewportSize().height(),
              view().preferredSize().height());
    EXPECT_GE(window->scrollArea()->maximumViewportSize().width(), view().preferredSize().width());
    EXPECT_EQ(bottomLeft(), corner);
    // Going from 2 to 8 channels adds six rows, and the test expects 16 pixels per row.
    EXPECT_EQ(window->height(), smallHeight + 6 * 16);

    device->setAudioObjectID(one);
    flushEvents();
    ASSERT_EQ(view().patchMatrix()->numChannels(), 1u);
    EXPECT_EQ(bottomLeft(), corner);
    // Never below the window's minimum: its controls are wider than one channel's grid.
    EXPECT_EQ(window->width(), window->minimumWidth());
    EXPECT_GE(window->scrollArea()->maximumViewportSize().width(), view().preferredSize().width());

    // More than the screen can show: the window stops at the screen's edges and scrolls.
    device->setAudioObjectID(many);
    flushEvents();
    ASSERT_EQ(view().patchMatrix()->numChannels(), 32u);
    // The assert below checks that the grid is now taller than the available screen area.
    view().setMatrixHeight(30.0);
    window->syncWithCurrentInputPatchMatrix();
    flushEvents();
    const QRect screen = window->screen()->availableGeometry();
    ASSERT_GT(view().preferredSize().height(), screen.height());
    // The whole frame, title bar included, must stay inside the available screen area.
    EXPECT_TRUE(screen.contains(window->frameGeometry())) << window->frameGeometry().y();
    EXPECT_GE(view().height(), view().preferredSize().height());
    EXPECT_GT(window->scrollArea()->verticalScrollBar()->maximum(), 0);
    // Keys scroll the selected cell into sight.
    view().setSelection(31, 30);
    pressKey(Qt::Key_Down);
    EXPECT_EQ(view().selectedDestination(), 31);
    const QRect cell = view().cellRect(31, 31).toAlignedRect();
    // The part of the view in sight, in the view's coordinates: the scroll area shifts the view by
    // minus its scroll offset.
    const QRect shown(-view().pos(), window->scrollArea()->viewport()->size());
    EXPECT_TRUE(shown.contains(cell)) << shown.y() << " " << cell.y();
}

// A 5-channel saved patch is loaded into the 2-channel device.
TEST_F(InputPatchWindowTest, ASavedPatchOfAnotherLayoutIsFittedAndShown) {
    open();
    const auto shownBefore = view().patchMatrix();
    koru::test::LogLines log;
    const QVariantMap patch{
        {"KOPatchMatrix.matrixSize", 5},
        {"KOPatchMatrix.sourceChannelArray", QVariantList{1, 0, 4, 3, 2}},
        {"KOPatchMatrix.destinationAliasDictionary", QVariantMap{{"Device Two-1", "Bass"}}},
    };
    device->loadSettingsFromDictionary(
        QVariantMap{{kUIDKey, QStringLiteral("virtual:Device Two")}, {kPatchKey, patch}});
    flushEvents();

    // Fitting must be logged exactly once.
    EXPECT_EQ(log.count("does not match the device's 2 inputs; fitted"), 1);
    // Loading replaces the matrix object, and the view must follow the new one.
    ASSERT_NE(view().patchMatrix(), shownBefore);
    ASSERT_EQ(view().patchMatrix(), device->inputPatchMatrix());
    EXPECT_EQ(view().patchMatrix()->numChannels(), 2u);
    // The alias keyed by the device channel name lands on destination 1.
    EXPECT_EQ(view().patchMatrix()->humanReadableDestinationNameAtIndex(1), QStringLiteral("Bass"));
    // The first two sources of the saved array, 1 and 0, survive the fitting.
    EXPECT_EQ(engineMap(), (std::vector<std::int32_t>{1, 0}));

    // Edits from the window reach the restored patch.
    clickCell(1, 1);
    EXPECT_EQ(engineMap(), (std::vector<std::int32_t>{1, 1}));
}

} // namespace
