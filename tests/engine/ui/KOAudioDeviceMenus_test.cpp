/*
 * These tests check the menus and table built from a KOAudioDevice on a two-channel virtual input
 * with a file player whose channels are named "Player 1" and "Player 2". Input channel menus list
 * hardware channels numbered and aliased, then auxiliary channels, then summing channels, tagged
 * with consecutive channel numbers. A summing table model and its delegate edit each cell through
 * a pop-up. That pop-up offers only hardware and auxiliary sources, and it copes with a source
 * that was removed. With the desktop presenters installed, a device change shows up in the shared
 * info panel.
 */
#include "engine/KOAudioDevice.h"

#include "engine/KODataCollectorThread.h"
#include "engine/ui/DesktopPresenters.h"
#include "engine/ui/KOAudioDeviceMenus.h"
#include "engine/ui/SummingChannelDelegate.h"
#include "engine/ui/SummingChannelTableModel.h"
#include "platform/audio/DeviceRegistry.h"
#include "support/TestSupport.h"
#include "utility/ui/KOInfoPanel.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QStyleOptionViewItem>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using koru::AuxInputKind;
using koru::platform::DeviceRegistry;
using koru::platform::VirtualInputConfig;

namespace {

// Several passes let events posted while earlier ones were handled, such as the table model's
// resets, run too.
void flushEvents() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
}

// Two channels of a constant, named after the input.
class NamedAux : public KOAuxInput {
public:
    std::uint32_t NumberOfChannels() const override { return 2; }
    void Start() override {}
    void Render(AudioBufferList*, std::uint32_t, std::uint32_t) override {}
    // The channel is zero-based and the names are one-based.
    QString Name(int channel) const override {
        return QStringLiteral("Player %1").arg(channel + 1);
    }
};

class PlayerWrapper : public koru::AuxInputWrapper {
public:
    KOAuxInput* auxInput() override { return &mInput; }
    void showWindow(const void*) override {}
    QVariantMap dictionaryRepresentation() const override { return {}; }

private:
    NamedAux mInput;
};

class ScriptedAlerts : public koru::AlertPresenter {
public:
    // Every alert is answered with Response::Alternate at once, so no test ever waits on a dialog.
    Response runModal(const koru::Alert&) override { return Response::Alternate; }
};

QStringList titles(const QMenu& menu) {
    QStringList result;
    for (const QAction* item : menu.actions()) {
        result.append(item->text());
    }
    return result;
}

// The tag is each action's data read as an int.
std::vector<int> tags(const QMenu& menu) {
    std::vector<int> result;
    for (const QAction* item : menu.actions()) {
        result.push_back(item->data().toInt());
    }
    return result;
}

// A device on a two-channel virtual input whose file player names its channels "Player 1/2".
class AudioDeviceMenusTest : public ::testing::Test {
protected:
    void SetUp() override {
        two = addDevice(QStringLiteral("Device Two"), 2, 48000.0);
        // The collector is declared before the device, so it outlives the device that holds its
        // raw pointer.
        collector = KODataCollectorThread::createPrivate();
        KOAudioDevice::Services services;
        services.collector = collector.get();
        services.alerts = std::make_shared<ScriptedAlerts>();
        device = std::make_unique<KOAudioDevice>(registry, services);
        koru::AuxInputWrapperFactory factory;
        factory.create = [] { return std::make_unique<PlayerWrapper>(); };
        // The factory must be in place before any addFilePlayer call builds a player through it.
        device->setAuxInputWrapperFactory(AuxInputKind::FilePlayer, factory);
        device->createAudioDevice(two);
        flushEvents();
    }

    void TearDown() override {
        // The device goes first, then every virtual input it may still refer to.
        device.reset();
        for (const std::uint32_t id : devices) {
            registry.removeDevice(id);
        }
    }

    std::uint32_t addDevice(const QString& name, std::uint32_t channels, double rate) {
        VirtualInputConfig config;
        config.name = name;
        config.channels = channels;
        config.sampleRate = rate;
        config.manual = true;
        devices.push_back(registry.addVirtualInput(config));
        return devices.back();
    }

    DeviceRegistry registry{koru::platform::AudioBackend::Virtual};
    std::vector<std::uint32_t> devices;
    std::uint32_t two = 0;
    std::unique_ptr<KODataCollectorThread> collector;
    std::unique_ptr<KOAudioDevice> device;
};

} // namespace

TEST_F(AudioDeviceMenusTest, MenusAreFreshCheckableAndTaggedWithTheChannel) {
    device->addFilePlayer();
    device->addSummingChannel();
    device->inputPatchMatrix()->setDestinationChannelAlias(QStringLiteral("Left"), 1);

    const auto input = KOAudioDeviceMenus::inputChannelMenu(*device);
    EXPECT_EQ(input->title(), QStringLiteral("Input Channel"));
    // The alias replaces the hardware name of channel 2. Auxiliary channels carry no number. The
    // one summing channel gives two entries, sum and difference, both naming hardware channel 1 as
    // their sources.
    EXPECT_EQ(titles(*input),
              (QStringList{"(1) Device Two 1", "(2) Left", "Player 1", "Player 2",
                           "Device Two 1 + Device Two 1", "Device Two 1 - Device Two 1"}));
    // Tags run on, without gaps, across hardware, auxiliary and summing entries.
    EXPECT_EQ(tags(*input), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    const auto actions = input->actions();
    EXPECT_TRUE(std::all_of(actions.begin(), actions.end(), [](const QAction* item) {
        return item->isCheckable() && !item->isChecked();
    }));

    // Each pop-up button owns its menu: a second call builds another one.
    const auto again = KOAudioDeviceMenus::inputChannelMenu(*device);
    EXPECT_NE(again.get(), input.get());
    EXPECT_EQ(titles(*again), titles(*input));

    const auto native = KOAudioDeviceMenus::nativeAndAuxChannelMenu(*device);
    EXPECT_EQ(native->title(), QStringLiteral("Input Channel"));
    // This menu stops after the auxiliary channels: there are no summing entries.
    EXPECT_EQ(tags(*native), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(AudioDeviceMenusTest, ASummingCellsMenuOffersNoSummingChannelAndSelectsItsSource) {
    device->addSummingChannel();
    device->addSummingChannel();
    device->setSummingTableValue(1, QStringLiteral("cha"), 1);

    int selected = -1;
    const auto menu =
        KOAudioDeviceMenus::summingTableMenu(*device, QStringLiteral("cha"), 1, &selected);
    // The menu reports the tag of the cell's stored source through the out-parameter.
    EXPECT_EQ(selected, 1);
    // Two summing channels exist, yet only the two hardware channels are offered.
    EXPECT_EQ(tags(*menu), (std::vector<int>{0, 1}));
    // A null out-parameter is accepted.
    EXPECT_EQ(KOAudioDeviceMenus::summingTableMenu(*device, QStringLiteral("chb"), 1, nullptr)
                  ->actions()
                  .size(),
              2);
}

TEST_F(AudioDeviceMenusTest, TheSummingTableFollowsTheDeviceAndEditsThroughAPopUp) {
    koru::SummingChannelTableModel model(*device);
    koru::SummingChannelDelegate delegate(*device);
    int resets = 0;
    // Resets are counted to show that the model follows device changes once the posted events run.
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    device->addFilePlayer();
    device->addSummingChannel();
    flushEvents();
    ASSERT_GT(resets, 0);
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.headerData(1, Qt::Horizontal, koru::SummingChannelTableModel::kIdentifierRole),
              QVariant(QStringLiteral("chb")));

    const QModelIndex b = model.index(0, 1);
    QWidget parent;
    std::unique_ptr<QWidget> editor(delegate.createEditor(&parent, QStyleOptionViewItem(), b));
    auto* popUp = qobject_cast<QComboBox*>(editor.get());
    ASSERT_NE(popUp, nullptr);
    // Hardware and auxiliary channels only: a summing channel cannot feed another.
    EXPECT_EQ(popUp->count(), 4);
    delegate.setEditorData(popUp, b);
    EXPECT_EQ(popUp->currentIndex(), 0);

    // Index 3 is "Player 2". Writing it stores tag 3 on the device for row 0 of "chb".
    popUp->setCurrentIndex(3);
    delegate.setModelData(popUp, &model, b);
    EXPECT_EQ(device->summingTableValue(QStringLiteral("chb"), 0).toUInt(), 3u);
    EXPECT_EQ(model.data(b, Qt::DisplayRole).toString(), QStringLiteral("Player 2"));
    EXPECT_EQ(model.data(model.index(0, 0), Qt::DisplayRole).toString(),
              QStringLiteral("(1) Device Two 1"));
    // Display text cannot be written back through setData.
    EXPECT_FALSE(model.setData(b, QStringLiteral("x"), Qt::DisplayRole));

    // Its input gone, the cell says so instead of naming the channel that took the number.
    device->removeFilePlayer();
    flushEvents();
    EXPECT_EQ(model.data(b, Qt::DisplayRole).toString(), QStringLiteral("(removed source)"));
    // The cell in column 0 keeps its hardware source.
    EXPECT_EQ(model.data(model.index(0, 0), Qt::DisplayRole).toString(),
              QStringLiteral("(1) Device Two 1"));
    // A source chosen in the pop-up takes its place.
    std::unique_ptr<QWidget> again(delegate.createEditor(&parent, QStyleOptionViewItem(), b));
    auto* choices = qobject_cast<QComboBox*>(again.get());
    ASSERT_NE(choices, nullptr);
    // With the player gone, only the two hardware channels remain.
    ASSERT_EQ(choices->count(), 2);
    // Nothing is selected, so closing the pop-up unchanged picks no neighbour.
    delegate.setEditorData(choices, b);
    EXPECT_EQ(choices->currentIndex(), -1);
    delegate.setModelData(choices, &model, b);
    EXPECT_EQ(model.data(b, Qt::DisplayRole).toString(), QStringLiteral("(removed source)"));
    int selected = 0;
    // The menu also reports no selection (-1) for a removed source.
    KOAudioDeviceMenus::summingTableMenu(*device, QStringLiteral("chb"), 0, &selected);
    EXPECT_EQ(selected, -1);
    choices->setCurrentIndex(1);
    // Index 1 is hardware channel 2, which shows with its number.
    delegate.setModelData(choices, &model, b);
    EXPECT_EQ(model.data(b, Qt::DisplayRole).toString(), QStringLiteral("(2) Device Two 2"));
}

TEST_F(AudioDeviceMenusTest, OnTheDesktopADeviceChangeShowsInTheInfoPanel) {
    const std::uint32_t eight = addDevice(QStringLiteral("Device Eight"), 8, 96000.0);
    // Installing the desktop presenters comes first, and the scripted alerts replace whatever
    // presenter they set.
    koru::installDesktopPresenters(*device);
    // An unexpected alert fails the test instead of waiting for a click that never comes.
    device->setAlertPresenter(std::make_shared<ScriptedAlerts>());

    // Moving to the eight-channel, 96 kHz input shows in the panel only after the posted events
    // run.
    device->setAudioObjectID(eight);
    flushEvents();

    EXPECT_EQ(KOInfoPanel::sharedInfoPanel().firstLine()->text(), QStringLiteral("Device Eight"));
    EXPECT_EQ(KOInfoPanel::sharedInfoPanel().secondLine()->text(),
              QStringLiteral("Sample Rate: 96000Hz"));
}
