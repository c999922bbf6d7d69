/*
 * Exercises KOAudioDevice and its KOAD engine on virtual inputs of a DeviceRegistry whose audio
 * runs only when a test pumps it, so each buffer and each notification can be counted. The
 * AudioDeviceTest fixture builds a two-channel and an eight-channel input, a private data
 * collector and a device whose auxiliary-input factories make fakes, and it records every reload
 * notification. Tests then switch devices, add and remove auxiliary inputs and summing pairs, edit
 * the patch matrix, raise I/O errors and clips, and save and restore settings through property
 * lists. SummingSourcesTest reopens the device with auxiliary inputs that each output their own
 * constants, so a summing pair or an instrument channel shows by its value which source it reads.
 * AbsentDeviceSettings saves settings on a four-channel card and then unplugs it, to check what is
 * kept, written back and restored while that card is awaited, and OwnDeviceList gives a device a
 * registry of its own to show that two registries never mix.
 */
#include "engine/KOAudioDevice.h"

#include "EngineTestSupport.h"

#include "engine/KODataCollectorThread.h"
#include "engine/KOTwoChannelInstrument.h"
#include "platform/audio/AudioInputUnit.h"
#include "platform/audio/AudioOutputUnit.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/log/Log.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/plist/PropertyList.h"
#include "support/ConstantAuxInputs.h"
#include "support/TestSupport.h"
#include "zotools/ZOInputClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

using koru::AuxInputKind;
using koru::platform::DeviceRegistry;
using koru::platform::Notification;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;
using koru::platform::VirtualInputConfig;
using koru::platform::VirtualInputFaults;
using koru::platform::VirtualSignal;

namespace {

// Keys of the settings dictionary that dictionaryRepresentation writes and
// loadSettingsFromDictionary reads; the tests use them both to look into saved settings and to
// build damaged or older settings by hand.
const QString kUIDKey = QStringLiteral("AudioDevice.UID");
const QString kNameKey = QStringLiteral("AudioDevice.DeviceName");
const QString kAuxKey = QStringLiteral("AudioDevice.AuxInputs");
const QString kSummingKey = QStringLiteral("AudioDevice.SummingChannels");
const QString kChannelAKey = QStringLiteral("AudioDevice.SummingChannel.ChannelA");
const QString kChannelBKey = QStringLiteral("AudioDevice.SummingChannel.ChannelB");
const QString kClipKey = QStringLiteral("AudioDevice.SendGrowlNotificationOnClip");
const QString kPatchKey = QStringLiteral("AudioDevice.InputPatchMatrixDictionary");

// Several passes of the Qt event loop, so that queued notifications, and work a handler queues
// while they are delivered, have run before a test asserts on reloads, alerts or device changes.
void flushEvents() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
}

// Alert presenter that records every modal alert and every notice in shown, in order, and answers
// each modal with answer; tests count and inspect alerts through shown instead of displaying
// anything.
class ScriptedAlerts : public koru::AlertPresenter {
public:
    Response runModal(const koru::Alert& alert) override {
        shown.push_back(alert);
        return answer;
    }
    void showNotice(const koru::Alert& notice) override { shown.push_back(notice); }
    std::vector<koru::Alert> shown;
    Response answer = Response::Alternate;
};

// A signal generator whose speakers are the given output device.
class GeneratorWrapper : public koru::AuxInputWrapper {
public:
    GeneratorWrapper(DeviceRegistry& registry, std::uint32_t speakers)
        : mGenerator(makeGenerator(registry, speakers)) {}
    KOAuxInput* auxInput() override { return mGenerator.get(); }
    void showWindow(const void*) override {}
    // Only the type tag is saved, which is enough for the device to know what kind of input this
    // wrapper holds.
    QVariantMap dictionaryRepresentation() const override {
        return {{QStringLiteral("KOType"), koru::auxInputTypeName(AuxInputKind::SignalGenerator)}};
    }

private:
    // Points a fresh AudioOutputUnit of the registry at speakers through the CurrentDevice
    // property (global scope, element 0) and hands it, with a SineSource, to a TestGenerator; when
    // those speakers refuse to start, starting the generator fails, which
    // AFailedAuxiliaryStartLeavesNothingAttachedAndNamesTheCause relies on.
    static std::unique_ptr<koru::test::TestGenerator> makeGenerator(DeviceRegistry& registry,
                                                                    std::uint32_t speakers) {
        auto output = std::make_unique<koru::platform::AudioOutputUnit>(registry);
        output->setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                            &speakers, sizeof speakers);
        return std::make_unique<koru::test::TestGenerator>(
            std::make_unique<koru::test::SineSource>(1000.0), std::move(output));
    }
    std::unique_ptr<koru::test::TestGenerator> mGenerator;
};

// Input client that counts audio passes and records channel-layout changes; processed is atomic so
// the test thread can read the count whichever thread calls Process.
class CountingClient : public ZOInputClient {
public:
    void Process(const AudioBufferList*, std::uint32_t) override { processed.fetch_add(1); }
    void SetNumberOfChannels(std::uint32_t count) override { m_numberOfChannels.store(count); }
    void ChannelsChanged(std::uint32_t position, std::uint32_t delta) override {
        // delta arrives unsigned and is stored as std::int32_t, so a value above INT32_MAX reads
        // back as negative; a growth by six at position 2 is kept as {2, 6}.
        changes.emplace_back(position, std::int32_t(delta));
    }
    std::atomic<int> processed{0};
    std::vector<std::pair<std::uint32_t, std::int32_t>> changes;
};

// Records layout changes like CountingClient but does nothing with audio; used where only the
// {position, delta} pairs matter.
class RecordingClient : public ZOInputClient {
public:
    void Process(const AudioBufferList*, std::uint32_t) override {}
    void SetNumberOfChannels(std::uint32_t count) override { m_numberOfChannels.store(count); }
    void ChannelsChanged(std::uint32_t position, std::uint32_t delta) override {
        changes.emplace_back(position, std::int32_t(delta));
    }
    std::vector<std::pair<std::uint32_t, std::int32_t>> changes;
};

// Two channels of a constant, named after the input.
class ConstantAux : public KOAuxInput {
public:
    // Render writes 0.25 into channels first and first + 1, stopping at mNumberBuffers so an input
    // placed at the end of a shorter buffer list writes only what fits. Name numbers channels from
    // 1, so channel 0 of an input named Player is "Player 1".
    explicit ConstantAux(QString name) : mName(std::move(name)) {}
    std::uint32_t NumberOfChannels() const override { return 2; }
    void Start() override {}
    void Render(AudioBufferList* buffers, std::uint32_t first, std::uint32_t frames) override {
        for (std::uint32_t c = first; c < first + 2 && c < buffers->mNumberBuffers; ++c) {
            auto* samples = static_cast<float*>(buffers->mBuffers[c].mData);
            std::fill(samples, samples + frames, 0.25f);
        }
    }
    QString Name(int channel) const override {
        return QStringLiteral("%1 %2").arg(mName).arg(channel + 1);
    }

private:
    QString mName;
};

class FakeWrapper : public koru::AuxInputWrapper {
public:
    // The wrapped input is named Player for FilePlayer and Generator for every other kind,
    // NetReceive included; the KOType entry is inserted over whatever settings held, so the saved
    // type always matches kind.
    FakeWrapper(AuxInputKind kind, QVariantMap settings)
        : mInput(kind == AuxInputKind::FilePlayer ? QStringLiteral("Player")
                                                  : QStringLiteral("Generator")),
          mSettings(std::move(settings)) {
        mSettings.insert(QStringLiteral("KOType"), koru::auxInputTypeName(kind));
    }
    KOAuxInput* auxInput() override { return &mInput; }
    // Counts window requests; this is how a test sees a second add of the same kind reach the
    // wrapper that already exists.
    void showWindow(const void*) override { ++windowShown; }
    QVariantMap dictionaryRepresentation() const override { return mSettings; }
    int windowShown = 0;

private:
    ConstantAux mInput;
    QVariantMap mSettings;
};

// Notifier that collects clipping channels in batch and, on each run, moves the batch into clipped
// and counts the run. The mutex guards both vectors because adds and runs can happen on another
// thread than the test's while the test reads clipped under the same lock; runs is atomic so
// spinUntil can poll it without locking.
class FakeNotifier : public koru::AudioDeviceNotifier {
public:
    void addClippingChannelToNextGrowlNotifications(unsigned channel) override {
        std::lock_guard lock(mutex);
        batch.push_back(channel);
    }
    void runGrowlNotificationsForClippingChannels() override {
        std::lock_guard lock(mutex);
        clipped = batch;
        batch.clear();
        ++runs;
    }
    void postAudioHardwareNotification(const QString& text) override { hardware.append(text); }
    // The device hands over its channel-naming and clip-switch callbacks here; keeping them lets a
    // test call them as a notifier would, and setNotifier(nullptr) is expected to clear
    // channelName.
    void setChannelNameProvider(ChannelNameProvider provider) override {
        channelName = std::move(provider);
    }
    void setClipSwitch(ClipSwitchReader reader, ClipSwitchWriter writer) override {
        clipReader = std::move(reader);
        clipWriter = std::move(writer);
    }

    std::mutex mutex;
    std::vector<unsigned> batch;
    std::vector<unsigned> clipped;
    std::atomic<int> runs{0};
    QStringList hardware;
    ChannelNameProvider channelName;
    ClipSwitchReader clipReader;
    ClipSwitchWriter clipWriter;
};

// Menu titles in menu order, so a whole menu compares against one QStringList.
QStringList titles(const koru::ChannelMenuCache::Entries& entries) {
    QStringList result;
    for (const koru::ChannelMenuCache::Entry& entry : entries) {
        result.append(entry.title);
    }
    return result;
}

// Menu tags in menu order; the tests expect them to run 0, 1, 2 and on, one per channel in channel
// order.
std::vector<int> tags(const koru::ChannelMenuCache::Entries& entries) {
    std::vector<int> result;
    for (const koru::ChannelMenuCache::Entry& entry : entries) {
        result.push_back(entry.tag);
    }
    return result;
}

// The entries of the engine's input channel map that feed hardware channels.
std::vector<std::int32_t> engineChannelMap(KOAD& engine) {
    // Reads the engine's input-scope channel map on element 1 into a buffer of kMaxChannels
    // entries; size goes in as the buffer's byte count and comes back as the bytes written. The
    // result is cut to the entries returned and then to HardwareChannels, so on Device Two it
    // holds two entries: entry d is the hardware channel feeding destination d, or -1 where the
    // patch connects nothing.
    std::vector<std::int32_t> map(KOAD::kMaxChannels);
    std::uint32_t size = std::uint32_t(map.size() * sizeof(std::int32_t));
    engine.GetProperty(kAudioOutputUnitProperty_ChannelMap, map.data(), &size, 1,
                       kAudioUnitScope_Input);
    map.resize(std::min<std::size_t>(size / sizeof(std::int32_t), engine.HardwareChannels()));
    return map;
}

// Builds one saved summing pair; an invalid QVariant leaves its key out entirely, which is how
// tests write a pair with a missing channel.
QVariantMap summingPair(const QVariant& a, const QVariant& b) {
    QVariantMap pair;
    if (a.isValid()) {
        pair.insert(kChannelAKey, a);
    }
    if (b.isValid()) {
        pair.insert(kChannelBKey, b);
    }
    return pair;
}

class AudioDeviceTest : public ::testing::Test {
protected:
    // Device Two plays a constant 1.0 on channel 0 and 0.5 on channel 1, full scale and -6 dB,
    // which the clip test relies on; Device Eight has no channel signals. Every test starts on
    // Device Two.
    void SetUp() override {
        two = addDevice(QStringLiteral("Device Two"), 2, 48000.0,
                        {VirtualSignal::constant(1.0f), VirtualSignal::constant(0.5f)});
        eight = addDevice(QStringLiteral("Device Eight"), 8, 96000.0, {});
        collector = KODataCollectorThread::createPrivate();
        device = makeDevice();
        device->createAudioDevice(two);
        // The reload observer is installed once the engine exists, and the flush and clear below
        // drop whatever was posted during set-up, so each test counts reloads from zero; each
        // entry is the notification's object, the new sample rate or an invalid QVariant.
        reloadToken = koru::platform::observeNotification(
            QString::fromLatin1(KOAudioDevice::kReloadAudioPropNotification), nullptr,
            [this](const Notification& n) { reloads.push_back(n.object); });
        flushEvents();
        reloads.clear();
    }

    // The device is released while its devices are still listed; the registry, a member, outlives
    // both.
    void TearDown() override {
        device.reset();
        for (const std::uint32_t id : devices) {
            registry.removeDevice(id);
        }
    }

    // Manual inputs render only when pumped; every ID is remembered so TearDown removes it.
    std::uint32_t addDevice(const QString& name, std::uint32_t channels, double rate,
                            std::vector<VirtualSignal> channelSignals) {
        VirtualInputConfig config;
        config.name = name;
        config.channels = channels;
        config.sampleRate = rate;
        config.channelSignals = std::move(channelSignals);
        config.manual = true;
        devices.push_back(registry.addVirtualInput(config));
        return devices.back();
    }

    // Wires the device to this fixture: alerts go to ScriptedAlerts, info text lands in infoLines,
    // a quit request only counts, and errorHoldOff is whatever holdOff holds at this moment, so a
    // test must set holdOff before calling makeDevice. Every auxiliary kind gets a factory that
    // makes a FakeWrapper, counts it in created, and records each restore's dictionary in
    // restoredFrom.
    std::unique_ptr<KOAudioDevice> makeDevice() {
        KOAudioDevice::Services services;
        services.collector = collector.get();
        services.alerts = alerts;
        services.info = [this](const QString& text, const QString& additional) {
            infoLines = {text, additional};
        };
        services.quit = [this] { ++quits; };
        services.errorHoldOff = holdOff;
        auto made = std::make_unique<KOAudioDevice>(registry, services);
        for (const AuxInputKind kind : koru::kAuxInputKinds) {
            koru::AuxInputWrapperFactory factory;
            factory.create = [this, kind] {
                ++created;
                return std::make_unique<FakeWrapper>(kind, QVariantMap{});
            };
            factory.createWithDictionary = [this, kind](const QVariantMap& settings) {
                ++created;
                restoredFrom.append(settings);
                return std::make_unique<FakeWrapper>(kind, settings);
            };
            made->setAuxInputWrapperFactory(kind, factory);
        }
        return made;
    }

    // The static_cast holds only for wrappers made as FakeWrapper, by the factories of makeDevice
    // or by a test's own FakeWrapper factory.
    FakeWrapper* wrapperOf(AuxInputKind kind) {
        return static_cast<FakeWrapper*>(device->wrapper(kind));
    }

    // Virtual backend: every device the tests use is a virtual input or a null output added to
    // this registry.
    DeviceRegistry registry{koru::platform::AudioBackend::Virtual};
    std::vector<std::uint32_t> devices;
    std::uint32_t two = 0;
    std::uint32_t eight = 0;
    // Shared with each device through Services, so recorded alerts stay readable after the device
    // is replaced.
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
    std::unique_ptr<KODataCollectorThread> collector;
    std::unique_ptr<KOAudioDevice> device;
    koru::platform::ObserverToken reloadToken;
    // The object of each reload notification since it was last cleared.
    std::vector<QVariant> reloads;
    QStringList infoLines;
    int quits = 0;
    int created = 0;
    std::function<void(std::function<void()>)> holdOff; // empty: the device's own timer
    QList<QVariantMap> restoredFrom;
};

} // namespace

TEST_F(AudioDeviceTest, SwitchingFromTwoToEightChannelsRemapsClientsAndReloadsOnce) {
    RecordingClient client;
    device->addInputClient(&client);
    // The file player is added, and the reloads and client changes it caused are cleared, so what
    // follows counts only the switch.
    device->addFilePlayer();
    flushEvents();
    reloads.clear();
    client.changes.clear();

    device->setAudioObjectID(eight);
    flushEvents();

    // One reload, carrying the new rate 96000; the device now reports eight native channels at
    // that rate.
    ASSERT_EQ(reloads.size(), 1u);
    EXPECT_EQ(reloads[0].toDouble(), 96000.0);
    EXPECT_EQ(device->audioObjectID(), eight);
    EXPECT_EQ(device->nominalSampleRate(), 96000.0);
    EXPECT_EQ(device->numNativeChannels(), 8u);
    // The file player's channels move from 2 to 8; the client hears of six new ones at 2.
    EXPECT_EQ(client.changes, (std::vector<std::pair<std::uint32_t, std::int32_t>>{{2, 6}}));
    // Ten channels: eight native, then the file player's two, which is why hardware channel 8 is
    // index 7 and the player's first channel is index 8.
    EXPECT_EQ(client.NumberOfChannels(), 10u);
    EXPECT_EQ(device->nameForChannelAtIndex(7), QStringLiteral("(8) Device Eight 8"));
    EXPECT_EQ(device->nameForChannelAtIndex(8), QStringLiteral("Player 1"));
    // The patch matrix is rebuilt for eight channels as the identity: destination d reads source
    // d.
    const auto patch = device->inputPatchMatrix();
    ASSERT_EQ(patch->numChannels(), 8u);
    for (std::uint32_t d = 0; d < 8; ++d) {
        EXPECT_EQ(patch->sourceChannelForDestination(d), std::int32_t(d));
    }
    // The info service got the device name and the rate; a switch that worked shows no alert.
    EXPECT_EQ(infoLines, (QStringList{"Device Eight", "Sample Rate: 96000Hz"}));
    EXPECT_TRUE(alerts->shown.empty());
    // The client is a local; it is taken off the engine before it goes out of scope.
    device->getKOAD()->RemoveClient(&client);
}

TEST_F(AudioDeviceTest, ARememberedDeviceThatIsGoneFallsBackToTheVirtualInput) {
    // A device added and at once removed gives an ID the registry no longer lists.
    const std::uint32_t gone = addDevice(QStringLiteral("Device Gone"), 4, 48000.0, {});
    registry.removeDevice(gone);

    device->setAudioObjectID(gone);
    flushEvents();

    // Setting that ID lands on the registry's virtual input with one reload and no alert.
    EXPECT_EQ(device->audioObjectID(), registry.virtualInputDevice());
    EXPECT_EQ(reloads.size(), 1u);
    EXPECT_TRUE(alerts->shown.empty()); // no "inconsistent state" alert for a known cause
}

TEST_F(AudioDeviceTest, AnEngineForADeviceThatIsGoneRunsOnTheVirtualInput) {
    const std::uint32_t gone = addDevice(QStringLiteral("Device Gone"), 4, 48000.0, {});
    registry.removeDevice(gone);
    // The same missing ID, this time when the engine is first created: an engine still exists and
    // runs on the virtual input.
    device.reset();
    device = makeDevice();
    device->createAudioDevice(gone);
    ASSERT_NE(device->getKOAD(), nullptr);
    EXPECT_EQ(device->audioObjectID(), registry.virtualInputDevice());
}

TEST_F(AudioDeviceTest, SafeModeRefusesDeviceAndListEdits) {
    // A file player and a summing channel exist before safe mode, so the removal calls below have
    // something to refuse.
    device->addFilePlayer();
    device->addSummingChannel();
    KOAD* engine = device->getKOAD();
    const std::uint32_t channels = device->totalNumberChannels();
    // EnterSafeMode on the engine is what makes the device refuse; earlier alerts are cleared so
    // only the refusals are counted.
    engine->EnterSafeMode();
    alerts->shown.clear();

    device->setAudioObjectID(eight);
    device->addSummingChannel();
    device->removeSummingChannelAtIndex(0);
    device->removeFilePlayer();
    device->addSignalGenerator();

    // Five refused calls give five identical alerts: a device change, an add and a remove of a
    // summing channel, and a remove and an add of an auxiliary input.
    ASSERT_EQ(alerts->shown.size(), 5u);
    for (const koru::Alert& alert : alerts->shown) {
        EXPECT_EQ(alert.messageText, QStringLiteral("Can't change Audio Settings"));
        EXPECT_EQ(alert.informativeText,
                  QStringLiteral("KORU is currently recording and can't change audio "
                                 "settings.\nStop recording and try again."));
        EXPECT_EQ(alert.defaultButton, QStringLiteral("OK"));
    }
    // Nothing changed: same device, same channel count, the player still attached and no
    // generator.
    EXPECT_EQ(device->audioObjectID(), two);
    EXPECT_EQ(device->totalNumberChannels(), channels);
    EXPECT_NE(device->filePlayer(), nullptr);
    EXPECT_EQ(device->signalGenerator(), nullptr);
    // canAddSummingChannel reports false during safe mode and true again after LeaveSafeMode.
    EXPECT_FALSE(device->canAddSummingChannel());
    engine->LeaveSafeMode();
    EXPECT_TRUE(device->canAddSummingChannel());
}

TEST_F(AudioDeviceTest, AddingAnAuxiliaryInputTwiceKeepsOneAndShowsItsWindowTwice) {
    // The second add creates nothing, so created stays 1, but asks the existing wrapper to show
    // its window again.
    device->addSignalGenerator();
    device->addSignalGenerator();
    EXPECT_EQ(created, 1);
    ASSERT_NE(wrapperOf(AuxInputKind::SignalGenerator), nullptr);
    EXPECT_EQ(wrapperOf(AuxInputKind::SignalGenerator)->windowShown, 2);
    // Four channels, two of Device Two and two of the generator; removing the generator brings the
    // count back to two.
    EXPECT_EQ(device->totalNumberChannels(), 4u);
    device->removeSignalGenerator();
    EXPECT_EQ(device->signalGenerator(), nullptr);
    EXPECT_EQ(device->totalNumberChannels(), 2u);
}

TEST_F(AudioDeviceTest, SummingChannelsStopAtSixteenAndTheTableEditsThem) {
    // Fifteen adds leave room for one more; the sixteenth reaches the limit and a seventeenth is
    // ignored, leaving sixteen rows.
    for (int i = 0; i < 15; ++i) {
        device->addSummingChannel();
    }
    EXPECT_TRUE(device->canAddSummingChannel());
    device->addSummingChannel();
    EXPECT_FALSE(device->canAddSummingChannel());
    device->addSummingChannel();
    EXPECT_EQ(device->numberOfSummingTableRows(), 16);
    flushEvents();
    reloads.clear();

    // Arguments are value, column, row: source 1 goes into column cha of row 3, and the edit posts
    // exactly one reload.
    device->setSummingTableValue(1, QStringLiteral("cha"), 3);
    flushEvents();
    ASSERT_EQ(reloads.size(), 1u);
    EXPECT_FALSE(reloads[0].isValid()); // a table edit carries no rate

    // Reading the table: the edited cell gives 1, its untouched chb neighbour 0, and an unknown
    // column or a row outside 0 to 15 also give 0.
    const struct {
        const char* column;
        int row;
        unsigned value;
    } cases[] = {{"cha", 3, 1}, {"chb", 3, 0}, {"xyz", 3, 0}, {"cha", 99, 0}, {"cha", -1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        EXPECT_EQ(device->summingTableValue(QString::fromLatin1(c.column), c.row).toUInt(),
                  c.value);
    }
    // A summing channel's source is a hardware or auxiliary channel, never another summing one.
    EXPECT_EQ(tags(device->nativeAndAuxChannelMenuEntries()), (std::vector<int>{0, 1}));
}

TEST_F(AudioDeviceTest, PatchEditsAreAnnouncedAppliedAndRenameTheMenus) {
    int patchPosts = 0;
    // Counts posts of the patch-change notification for as long as token lives.
    const auto token = koru::platform::observeNotification(
        QString::fromLatin1(KOPatchMatrix::kDidChangePatchNotification), nullptr,
        [&](const Notification&) { ++patchPosts; });
    EXPECT_EQ(titles(device->nativeAndAuxChannelMenuEntries()),
              (QStringList{"(1) Device Two 1", "(2) Device Two 2"}));

    const auto patch = device->inputPatchMatrix();
    patchPosts = 0;
    // setSourceChannel(0, 1) routes source 0 to destination 1, so both entries of the engine map
    // now read hardware channel 0; each edit posts once.
    patch->setSourceChannel(0, 1);
    EXPECT_EQ(patchPosts, 1);
    EXPECT_EQ(engineChannelMap(*device->getKOAD()), (std::vector<std::int32_t>{0, 0}));
    // An alias is an edit too and posts again; it renames destination 1 in the input menus.
    patch->setDestinationChannelAlias(QStringLiteral("Left"), 1);
    EXPECT_EQ(patchPosts, 2);

    // Auxiliary channels name themselves; the alias survives the reconfiguration.
    device->addFilePlayer();
    device->addSummingChannel();
    // Menu order is hardware, auxiliary, summing: "(2) Left" keeps the alias, the player names its
    // own channels, and the summing pair shows as a sum and a difference of its sources, both
    // channel 0 by default. The native-and-aux menu leaves out the two summing entries.
    const auto entries = device->inputChannelMenuEntries();
    EXPECT_EQ(titles(entries),
              (QStringList{"(1) Device Two 1", "(2) Left", "Player 1", "Player 2",
                           "Device Two 1 + Device Two 1", "Device Two 1 - Device Two 1"}));
    EXPECT_EQ(tags(entries), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(titles(device->nativeAndAuxChannelMenuEntries()).size(), 4);

    // A summing source change renames the summing channels in a rebuilt menu.
    device->setSummingTableValue(2, QStringLiteral("chb"), 0);
    EXPECT_EQ(titles(device->inputChannelMenuEntries()).at(4),
              QStringLiteral("Device Two 1 + Player 1"));
}

TEST_F(AudioDeviceTest, ChannelQueriesCoverEveryChannel) {
    // Four channels: two hardware channels named with their position, then the player's two.
    device->addFilePlayer();
    EXPECT_EQ(device->channelNamesArray(),
              (QStringList{"(1) Device Two 1", "(2) Device Two 2", "Player 1", "Player 2"}));
    // Valid indices are 0 to 3 here; -1 and 4 fall outside.
    const struct {
        std::int32_t index;
        bool valid;
    } cases[] = {{-1, false}, {0, true}, {3, true}, {4, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(device->isValidChannelIndex(c.index), c.valid) << c.index;
    }
    // channelAfterIndex wraps: after the last channel, 3, comes 0, and 0 also follows 0xFFFFFFFF,
    // which is no channel; after 1 comes 2.
    EXPECT_EQ(device->channelAfterIndex(3), 0u);
    EXPECT_EQ(device->channelAfterIndex(0xFFFFFFFFu), 0u);
    EXPECT_EQ(device->channelAfterIndex(1), 2u);
}

TEST_F(AudioDeviceTest, IOErrorsReachTheMainThreadOncePerBurst) {
    std::function<void()> rearm;
    // The device is rebuilt so its errorHoldOff is the capturing function below instead of its own
    // timer, which puts the end of each hold-off in the test's hands through rearm.
    device.reset();
    holdOff = [&](std::function<void()> again) { rearm = std::move(again); };
    device = makeDevice();
    device->createAudioDevice(two);
    std::vector<QThread*> threads;
    // Each I/O-error notification records the thread it was delivered on and must carry no object.
    const auto token = koru::platform::observeNotification(
        QString::fromLatin1(KOAudioDevice::kErrorOnIONotification), nullptr,
        [&](const Notification& n) {
            EXPECT_FALSE(n.object.isValid());
            threads.push_back(QThread::currentThread());
        });
    KOAD* engine = device->getKOAD();
    // A burst is 200 ErrorHandler calls from a thread of its own; the join makes the burst
    // complete before the test goes on.
    const auto burst = [engine] {
        std::thread audio([engine] {
            for (int i = 0; i < 200; ++i) {
                engine->ErrorHandler(1);
            }
        });
        audio.join();
    };

    burst();
    // The first burst yields a notification and starts the hold-off, which hands its end to rearm.
    ASSERT_TRUE(koru::test::spinUntil([&] { return !threads.empty(); }));
    ASSERT_TRUE(rearm) << "the burst's hold-off began";
    burst(); // still inside the hold-off: part of the same burst
    flushEvents();
    // Still one notification after both bursts, delivered on the application's main thread rather
    // than the burst's thread.
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0], QCoreApplication::instance()->thread());

    // Once the hold-off has passed, the next failure is news again.
    std::exchange(rearm, {})();
    burst();
    EXPECT_TRUE(koru::test::spinUntil([&] { return threads.size() == 2; }));
}

// A device that is listed but cannot be used, however it shows: reported in the log, with
// "KoruNot.ErrorOnIO" and an alert that names it and the cause, and replaced by the virtual
// input; the device object knows it runs again, on the virtual input.
// A device that fails is reported once, and stays the one measured, away: no stand-in is passed
// off as it.
TEST_F(AudioDeviceTest, DevicesThatFailAreReportedAndAwaitedWithoutAStandIn) {
    // Each case gives a fresh two-channel input one failure set through setFaults, and an action
    // that meets it: the input opened while busy when chosen, refusing to start when the engine is
    // created on it, refusing 44100 Hz, or failing after 4096 frames of an 8192-frame pump.
    struct Case {
        const char* label;
        VirtualInputFaults faults;
        std::function<void(std::uint32_t id)> act;
        const char* cause;
    };
    VirtualInputFaults busy;
    busy.refuseOpen = kAudioHardwareIllegalOperationError;
    VirtualInputFaults wontStart;
    wontStart.refuseStart = kAudioHardwareNotRunningError;
    VirtualInputFaults no44k;
    no44k.refusedRates = {44100.0};
    VirtualInputFaults dies;
    dies.failAfterFrames = 4096;
    const Case cases[] = {
        {"busy when chosen", busy,
         [&](std::uint32_t id) {
             device->start();
             device->setAudioObjectID(id);
         },
         "is busy"},
        {"refusing to start at launch", wontStart,
         [&](std::uint32_t id) {
             device.reset();
             device = makeDevice();
             device->createAudioDevice(id);
             device->start();
         },
         "refused to start"},
        {"refusing a rate", no44k,
         [&](std::uint32_t id) {
             device->start();
             device->setAudioObjectID(id);
             device->setNominalSampleRate(44100.0);
         },
         "refused 44100 Hz"},
        {"failing after 4096 frames", dies,
         [&](std::uint32_t id) {
             device->start();
             device->setAudioObjectID(id);
             ASSERT_TRUE(registry.virtualInput(id)->pump(8192));
         },
         "reported an error"},
    };
    // A ring buffer holding the last 64 formatted lines is added to the logger so the report can
    // be searched for; it is taken out after the loop.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    koru::log::logger().sinks().push_back(sink);
    int ioErrors = 0;
    // Counts I/O-error notifications; reset at the start of each case.
    const auto token = koru::platform::observeNotification(
        QString::fromLatin1(KOAudioDevice::kErrorOnIONotification), nullptr,
        [&](const Notification&) { ++ioErrors; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The case label is part of the device name, so each alert and log line can be matched to
        // its own device.
        const std::uint32_t id =
            addDevice(QStringLiteral("Faulty %1").arg(c.label), 2, 48000.0, {});
        registry.virtualInput(id)->setFaults(c.faults);
        alerts->shown.clear();
        ioErrors = 0;
        c.act(id);

        // The alert can arrive after the action returns, hence the spin; its first entry is the
        // failure report.
        ASSERT_TRUE(koru::test::spinUntil([&] { return !alerts->shown.empty(); }));
        const koru::Alert& alert = alerts->shown.front();
        EXPECT_EQ(alert.messageText, QStringLiteral("Audio Device Failed"));
        EXPECT_TRUE(alert.informativeText.contains(QStringLiteral("Faulty %1").arg(c.label)));
        EXPECT_TRUE(alert.informativeText.contains(QString::fromLatin1(c.cause)))
            << alert.informativeText.toStdString();
        // The same cause is kept in lastDeviceFailure, and exactly one I/O-error notification
        // follows.
        EXPECT_TRUE(device->lastDeviceFailure().contains(QString::fromLatin1(c.cause)));
        EXPECT_TRUE(koru::test::spinUntil([&] { return ioErrors == 1; }));
        // The failed device stays the chosen one, by ID and by UID; its hardware unit exists and
        // reports being away, and the device still counts as running.
        EXPECT_EQ(device->audioObjectID(), id);
        EXPECT_EQ(device->userDeviceUID(), registry.device(id)->uid);
        ASSERT_NE(device->getKOAD()->HardwareUnit(), nullptr);
        EXPECT_TRUE(device->getKOAD()->HardwareUnit()->isAway());
        EXPECT_TRUE(device->isRunning());
        // A single log line has to hold both the device's name and the cause.
        bool logged = false;
        for (const std::string& line : sink->last_formatted()) {
            logged |= line.find("Faulty " + std::string(c.label)) != std::string::npos &&
                      line.find(c.cause) != std::string::npos;
        }
        EXPECT_TRUE(logged) << "no log line names the device and the cause";
        // After the event loop has run again there is still one alert, so the failure is reported
        // only once.
        flushEvents();
        EXPECT_EQ(alerts->shown.size(), 1u);
        // Stopped before the next case, which adds a device of its own.
        device->stop();
    }
    // std::find locates the sink added above; erasing only it leaves the logger's other sinks as
    // they were.
    auto& sinks = koru::log::logger().sinks();
    sinks.erase(std::find(sinks.begin(), sinks.end(), sink));
}

// An auxiliary input that cannot start leaves nothing behind: no wrapper, no channels, no change
// for the clients, no reload; the alert names the cause, and the input beside it runs on.
TEST_F(AudioDeviceTest, AFailedAuxiliaryStartLeavesNothingAttachedAndNamesTheCause) {
    // A null output that refuses to start is the generator's speakers, and the generator factory
    // is replaced so adding a generator builds a GeneratorWrapper on them.
    const std::uint32_t speakers = registry.addNullOutput(QStringLiteral("Busy Speakers"));
    registry.nullOutput(speakers)->setRefuseStart(kAudioHardwareIllegalOperationError);
    koru::AuxInputWrapperFactory generators;
    generators.create = [&] { return std::make_unique<GeneratorWrapper>(registry, speakers); };
    device->setAuxInputWrapperFactory(AuxInputKind::SignalGenerator, generators);
    CountingClient client;
    // The client is attached and the device started before the add, so the test can check that a
    // failed add neither reaches the client nor stops the running stream.
    device->addInputClient(&client);
    device->start();
    flushEvents();
    reloads.clear();

    // The add fails: no generator, still two channels, the client heard of no change, and no
    // reload was posted.
    device->addSignalGenerator();
    EXPECT_EQ(device->signalGenerator(), nullptr);
    EXPECT_EQ(device->totalNumberChannels(), 2u);
    EXPECT_EQ(client.NumberOfChannels(), 2u);
    EXPECT_TRUE(client.changes.empty());
    // The alert, which may arrive later, names the kind of input and quotes the output device's
    // refusal.
    ASSERT_TRUE(koru::test::spinUntil([&] { return !alerts->shown.empty(); }));
    EXPECT_EQ(alerts->shown[0].messageText, QStringLiteral("Could not start the Signal Generator"));
    EXPECT_TRUE(alerts->shown[0].informativeText.contains(
        QStringLiteral("\"Busy Speakers\" refused to start")))
        << alerts->shown[0].informativeText.toStdString();
    EXPECT_TRUE(reloads.empty());

    // Device Two still runs: one pump gives the client exactly one audio pass.
    EXPECT_TRUE(device->isRunning());
    EXPECT_EQ(device->audioObjectID(), two);
    ASSERT_TRUE(registry.virtualInput(two)->pump(1024));
    EXPECT_EQ(client.processed.load(), 1);
    // Cleanup order: client off the engine, device stopped, then the null output removed.
    device->getKOAD()->RemoveClient(&client);
    device->stop();
    registry.removeDevice(speakers);
}

TEST_F(AudioDeviceTest, ClipsAreReportedThroughTheNotifierAfterACollectorPass) {
    FakeNotifier notifier;
    // setNotifier hands the notifier a channel-name provider: index 1 is Device Two's second
    // channel, and index 7, beyond its two channels, gets only its position.
    device->setNotifier(&notifier);
    ASSERT_TRUE(notifier.channelName);
    EXPECT_EQ(notifier.channelName(1), QStringLiteral("(2) Device Two 2"));
    EXPECT_EQ(notifier.channelName(7), QStringLiteral("(8)"));
    // Turning the clip switch on through the notifier's writer shows in the device's
    // clip-notification setting.
    notifier.clipWriter(true);
    EXPECT_TRUE(device->postGrowlNotificationOnClip());

    device->start();
    // Channel 0 is at full scale, channel 1 at -6 dB.
    ASSERT_TRUE(registry.virtualInput(two)->pump(2048));
    ASSERT_TRUE(koru::test::spinUntil([&] { return notifier.runs.load() > 0; }));
    {
        std::lock_guard lock(notifier.mutex);
        // clipped is read under the notifier's lock because a run writes it.
        EXPECT_EQ(notifier.clipped, (std::vector<unsigned>{0}));
    }
    device->stop();
    // Unplugging the notifier clears the provider it was given.
    device->setNotifier(nullptr);
    EXPECT_FALSE(notifier.channelName);
}

// The owner destroys a notifier once it is unplugged: a clip check still using it must be done
// with it before the unplugging returns.
TEST_F(AudioDeviceTest, UnpluggingTheNotifierWaitsForTheClipCheckUsingIt) {
    // A notifier whose run spins until released is set, with flags for entering and finishing, so
    // the test can unplug it while a clip check is inside it.
    struct HeldNotifier : FakeNotifier {
        void runGrowlNotificationsForClippingChannels() override {
            entered.store(true);
            while (!released.load())
                std::this_thread::yield();
            FakeNotifier::runGrowlNotificationsForClippingChannels();
            finished.store(true);
        }
        std::atomic<bool> entered{false};
        std::atomic<bool> released{false};
        std::atomic<bool> finished{false};
    } notifier;
    device->setNotifier(&notifier);
    notifier.clipWriter(true);
    device->start();
    // One pump starts a clip check; once entered is set the check is held inside the notifier.
    ASSERT_TRUE(registry.virtualInput(two)->pump(2048));
    ASSERT_TRUE(koru::test::spinUntil([&] { return notifier.entered.load(); }));

    // This thread unplugs; another releases the check once this one is asleep on the way (or
    // has come back without waiting, the fault).
    std::atomic<bool> unplugging{false};
    std::atomic<bool> unplugged{false};
    bool unpluggedWhileInUse = false;
    // Waits until this thread has begun unplugging, then until setNotifier has returned or the
    // process reports state S, sleeping; only then does it release the check, first noting whether
    // the unplugging had already returned.
    std::thread releaser([&] {
        while (!unplugging.load())
            std::this_thread::yield();
        while (!unplugged.load() && koru::test::processState(::getpid()) != 'S')
            std::this_thread::yield();
        unpluggedWhileInUse = unplugged.load();
        notifier.released.store(true);
    });
    unplugging.store(true);
    // setNotifier(nullptr) must not return before the held check has finished, which is why
    // finished is read right after it.
    device->setNotifier(nullptr);
    unplugged.store(true);
    EXPECT_TRUE(notifier.finished.load()) << "the check was still under way";
    releaser.join();
    // unpluggedWhileInUse is true only if the unplugging returned before the release.
    EXPECT_FALSE(unpluggedWhileInUse);
    device->stop();
}

TEST_F(AudioDeviceTest, RestoringLooksUpTheUIDWithoutFallingBackToTheName) {
    // Each case starts from Device Two with the clip switch off. An unknown UID is not resolved by
    // the name beside it, and a UID that is not a string is not used; in both the clip switch is
    // not restored either. A name with no UID does find Device Eight and restores the switch.
    const struct {
        const char* label;
        QVariantMap settings;
        std::uint32_t* expected;
    } cases[] = {
        {"unknown UID",
         {{kUIDKey, QStringLiteral("virtual:No Such Device")},
          {kNameKey, QStringLiteral("Device Eight")},
          {kClipKey, true}},
         &two},
        {"UID of the wrong type", {{kUIDKey, 42}, {kClipKey, true}}, &two},
        {"name only", {{kNameKey, QStringLiteral("Device Eight")}, {kClipKey, true}}, &eight},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        device->setAudioObjectID(two);
        device->setPostGrowlNotificationOnClip(false);
        device->loadSettingsFromDictionary(c.settings);
        EXPECT_EQ(device->audioObjectID(), *c.expected);
        // Nothing at all is restored when the device is not found.
        EXPECT_EQ(device->postGrowlNotificationOnClip(), *c.expected == eight);
    }
    // Settings that are not a dictionary, or no value at all, change nothing: the device stays on
    // Device Eight from the last case.
    device->loadSettingsFromDictionary(QVariant());
    device->loadSettingsFromDictionary(QStringLiteral("not a dictionary"));
    EXPECT_EQ(device->audioObjectID(), eight);
}

TEST_F(AudioDeviceTest, DamagedSettingsRestoreWhatTheyCan) {
    // Three summing channels and a running file player exist before the load, so the test sees
    // what the damaged settings replace and what they leave alone.
    device->addSummingChannel();
    device->addSummingChannel();
    device->addSummingChannel();
    device->addFilePlayer();
    FakeWrapper* player = wrapperOf(AuxInputKind::FilePlayer);
    QVariantList summing{QStringLiteral("not a pair"),
                         summingPair(QStringLiteral("seven"), 999), // text reads 0; 999 clamps
                         summingPair(-1, QVariant())};              // -1 wraps, then clamps
    // Auxiliary entries: a string, a file player, an unknown KOType and a signal generator; the
    // clip switch is the string YES and the patch is a string, not a dictionary.
    const QVariantMap settings{
        {kUIDKey, QStringLiteral("virtual:Device Two")},
        {kAuxKey,
         QVariantList{QStringLiteral("junk"), QVariantMap{{"KOType", "KOAuxFilePlayerWrapper"}},
                      QVariantMap{{"KOType", "KOSomethingElse"}},
                      QVariantMap{{"KOType", "KOSignalGeneratorWrapper"}}}},
        {kSummingKey, summing},
        {kClipKey, QStringLiteral("YES")},
        {kPatchKey, QStringLiteral("broken")},
    };
    device->loadSettingsFromDictionary(settings);

    // The file player that was already running is kept rather than rebuilt, the generator is
    // created, and the junk and unknown entries are skipped.
    EXPECT_EQ(wrapperOf(AuxInputKind::FilePlayer), player); // the running one stays
    ASSERT_NE(device->signalGenerator(), nullptr);
    // The entry that is not a dictionary is dropped, leaving two rows of the three saved.
    ASSERT_EQ(device->numberOfSummingTableRows(), 2);
    // Sources: 2 hardware + 4 auxiliary channels, so the largest is 5.
    const unsigned expected[][2] = {{0, 5}, {5, 0}};
    for (int row = 0; row < 2; ++row) {
        // Row 0: "seven" reads as 0 and 999 clamps to 5. Row 1: -1 wraps to a large unsigned value
        // and clamps to 5, while the missing B reads 0.
        EXPECT_EQ(device->summingTableValue("cha", row).toUInt(), expected[row][0]) << row;
        EXPECT_EQ(device->summingTableValue("chb", row).toUInt(), expected[row][1]) << row;
    }
    // YES reads as on; the broken patch leaves the identity patch, so destination 1 reads source
    // 1.
    EXPECT_TRUE(device->postGrowlNotificationOnClip());
    EXPECT_EQ(device->inputPatchMatrix()->sourceChannelForDestination(1), 1);
}

TEST_F(AudioDeviceTest, MoreThanSixteenSavedSummingChannelsAreCut) {
    QVariantList summing;
    for (int i = 0; i < 20; ++i) {
        // Twenty saved pairs, each A 1 and B 0; only the first sixteen are restored, the same cap
        // that canAddSummingChannel enforces.
        summing.append(summingPair(1, 0));
    }
    device->loadSettingsFromDictionary(
        QVariantMap{{kUIDKey, QStringLiteral("virtual:Device Two")}, {kSummingKey, summing}});
    EXPECT_EQ(device->numberOfSummingTableRows(), 16);
}

TEST_F(AudioDeviceTest, APatchOfAnotherLayoutIsFittedToTheDevice) {
    // A patch saved for 300 channels with sources 5, -7 and 1 for its first destinations, and
    // aliases keyed by device name and destination index.
    const QVariantMap patch{
        {"KOPatchMatrix.matrixSize", 300},
        {"KOPatchMatrix.sourceChannelArray", QVariantList{5, -7, 1}},
        {"KOPatchMatrix.destinationAliasDictionary",
         QVariantMap{{"Device Two-0", "Mic"}, {"Device Two-1", 12}}},
    };
    device->loadSettingsFromDictionary(
        QVariantMap{{kUIDKey, QStringLiteral("virtual:Device Two")}, {kPatchKey, patch}});

    // Fitted to Device Two's two channels: 5 is beyond its sources and -7 is negative, so both
    // destinations become -1, unconnected, in the matrix and in the engine map.
    const auto matrix = device->inputPatchMatrix();
    ASSERT_EQ(matrix->numChannels(), 2u);
    EXPECT_EQ(matrix->sourceChannelForDestination(0), -1);
    EXPECT_EQ(matrix->sourceChannelForDestination(1), -1);
    EXPECT_EQ(engineChannelMap(*device->getKOAD()), (std::vector<std::int32_t>{-1, -1}));
    // The alias Mic applies to destination 0; the alias for 1 is a number rather than text, so
    // destination 1, unconnected and unnamed, shows as "-". The source list still names Device
    // Two's second channel.
    EXPECT_EQ(device->nameForChannelAtIndex(0), QStringLiteral("(1) Mic"));
    EXPECT_EQ(device->nameForChannelAtIndex(1), QStringLiteral("(2) -"));
    EXPECT_EQ(matrix->sourceChannelNameAtIndex(1), QStringLiteral("Device Two 2"));
}

TEST_F(AudioDeviceTest, WithoutAuxiliaryInputsTheSettingsHoldAnEmptyArray) {
    // The auxiliary array is written even when empty; the patch key appears only once a patch has
    // been made.
    const QVariantMap settings = device->dictionaryRepresentation();
    EXPECT_EQ(settings.value(kAuxKey).toList().size(), 0);
    EXPECT_TRUE(settings.contains(kAuxKey));
    EXPECT_FALSE(settings.contains(kPatchKey)); // no patch made yet
    EXPECT_EQ(settings.value(kUIDKey).toString(), QStringLiteral("virtual:Device Two"));
    EXPECT_EQ(settings.value(kNameKey).toString(), QStringLiteral("Device Two"));
}

// Round-trip tests run once in the current locale and once in de_DE.UTF-8, a locale that writes
// decimal commas.
class AudioSettingsRoundTrip : public AudioDeviceTest,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(AudioSettingsRoundTrip, ThroughAPropertyListFileIdentically) {
    // Switches the locale for the whole test when a name is given, and skips the test when that
    // locale is not installed.
    std::optional<koru::test::ScopedLocale> locale;
    if (GetParam() != nullptr) {
        locale.emplace(GetParam());
        if (!locale->active()) {
            GTEST_SKIP() << GetParam() << " is not installed";
        }
    }
    // A file player whose settings hold a fraction, an integer and a non-ASCII path, so each must
    // survive writing and reading the property list.
    koru::AuxInputWrapperFactory player;
    player.create = [] {
        return std::make_unique<FakeWrapper>(
            AuxInputKind::FilePlayer,
            QVariantMap{{"Volume", 0.25}, {"Window.IsVisible", 1}, {"Path", "/tmp/ä.wav"}});
    };
    device->setAuxInputWrapperFactory(AuxInputKind::FilePlayer, player);
    // Generator first, then file player, at channels 2 and 3 and then 4 and 5; the summing edits
    // are value, column, row.
    device->addSignalGenerator();
    device->addFilePlayer();
    device->addSummingChannel();
    device->addSummingChannel();
    device->setSummingTableValue(1, "cha", 0);
    device->setSummingTableValue(5, "chb", 0);
    device->setSummingTableValue(3, "cha", 1);
    // Destination 0 now reads source 1, and destination 1 is aliased Links.
    const auto patch = device->inputPatchMatrix();
    patch->setSourceChannel(1, 0);
    patch->setDestinationChannelAlias(QStringLiteral("Links"), 1);
    device->setPostGrowlNotificationOnClip(true);

    const QVariantMap saved = device->dictionaryRepresentation();
    const QVariantList aux = saved.value(kAuxKey).toList();
    ASSERT_EQ(aux.size(), 2);
    // In the order they were added, which is the order of their channels.
    EXPECT_EQ(aux[0].toMap().value("KOType").toString(),
              QStringLiteral("KOSignalGeneratorWrapper"));
    EXPECT_EQ(aux[1].toMap().value("KOType").toString(), QStringLiteral("KOAuxFilePlayerWrapper"));
    // Written as an XML property list under the test root and read back.
    const QString path = QDir(koru::test::testRoot()).filePath("audio-settings.plist");
    ASSERT_TRUE(PropertyList::write(path, saved, PlistFormat::Xml));

    const auto read = PropertyList::read(path);
    ASSERT_TRUE(read.ok()) << read.error.toStdString();
    // A new device on Device Eight, so the load has to switch it back to Device Two.
    device.reset();
    device = makeDevice();
    device->createAudioDevice(eight);
    device->loadSettingsFromDictionary(read.value);

    EXPECT_EQ(device->audioObjectID(), two);
    EXPECT_EQ(device->nameForChannelAtIndex(1), QStringLiteral("(2) Links"));
    // Both destinations read hardware channel 1: destination 0 through the saved edit, destination
    // 1 by identity.
    EXPECT_EQ(engineChannelMap(*device->getKOAD()), (std::vector<std::int32_t>{1, 1}));
    // Two wrappers were rebuilt from dictionaries, generator first; the second, the player, got
    // its Volume back.
    ASSERT_EQ(restoredFrom.size(), 2);
    EXPECT_EQ(restoredFrom[1].value("Volume").toDouble(), 0.25);
    // Saving again produces the same XML bytes as the first save.
    const QVariantMap again = device->dictionaryRepresentation();
    EXPECT_EQ(PropertyList::serialize(again, PlistFormat::Xml),
              PropertyList::serialize(saved, PlistFormat::Xml));
}

INSTANTIATE_TEST_SUITE_P(Locales, AudioSettingsRoundTrip,
                         ::testing::Values(nullptr, "de_DE.UTF-8"));

namespace {

const QString kSourceAKey = QStringLiteral("AudioDevice.SummingChannel.SourceA");
const QString kSourceBKey = QStringLiteral("AudioDevice.SummingChannel.SourceB");

// Two channels of constants that tell the inputs apart.
std::unique_ptr<koru::AuxInputWrapper> signatureInput(AuxInputKind kind) {
    // Every kind gets a ConstantPairWrapper with two levels and a name of its own;
    // SignalGenerator, and any kind the switch does not name, falls through to 0.125 and 0.25.
    switch (kind) {
    case AuxInputKind::FilePlayer:
        return std::make_unique<koru::test::ConstantPairWrapper>(kind, 0.75f, 0.625f,
                                                                 QStringLiteral("Player"));
    case AuxInputKind::NetReceive:
        return std::make_unique<koru::test::ConstantPairWrapper>(kind, 0.0625f, 0.03125f,
                                                                 QStringLiteral("Receive"));
    case AuxInputKind::SignalGenerator:
        break;
    }
    return std::make_unique<koru::test::ConstantPairWrapper>(kind, 0.125f, 0.25f,
                                                             QStringLiteral("Generator"));
}

// The first sample of every channel of the newest buffer.
class FirstSamples : public ZOInputClient {
public:
    // values is resized to each block's buffer count, so after a layout change it holds one entry
    // per current channel.
    void Process(const AudioBufferList* buffers, std::uint32_t) override {
        values.resize(buffers->mNumberBuffers);
        for (std::uint32_t c = 0; c < buffers->mNumberBuffers; ++c) {
            values[c] = static_cast<const float*>(buffers->mBuffers[c].mData)[0];
        }
    }
    void SetNumberOfChannels(std::uint32_t count) override { m_numberOfChannels.store(count); }
    void ChannelsChanged(std::uint32_t, std::uint32_t) override {}
    std::vector<float> values;
};

// The generator reads 0.125 and 0.25, so a pair of its two channels sums to 0.1875 and differs
// by -0.0625; every other source reads something else.
constexpr float kGeneratorSum = 0.1875f;
// These match a pair whose sum channel reads (A + B) / 2 and whose difference reads (A - B) / 2:
// (0.125 + 0.25) / 2 = 0.1875 and (0.125 - 0.25) / 2 = -0.0625; a pair of two 0.125 channels later
// reads {0.125, 0.0} by the same rule.
constexpr float kGeneratorDifference = -0.0625f;

class SummingSourcesTest : public AudioDeviceTest {
protected:
    // Each test gets a log buffer of its own and the device reopened on Device Two with signature
    // inputs.
    void SetUp() override {
        AudioDeviceTest::SetUp();
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
        koru::log::logger().sinks().push_back(sink);
        open(two, nullptr);
    }
    // close stops the device and removes the client before the sink is dropped and the base
    // fixture removes its devices.
    void TearDown() override {
        close();
        auto& sinks = koru::log::logger().sinks();
        sinks.erase(std::find(sinks.begin(), sinks.end(), sink));
        AudioDeviceTest::TearDown();
    }
    // Forgets what was logged so far.
    void freshLog() {
        // Swaps in a new empty ring buffer, so logLines counts only what is logged after this
        // call.
        auto& sinks = koru::log::logger().sinks();
        sinks.erase(std::find(sinks.begin(), sinks.end(), sink));
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
        sinks.push_back(sink);
    }
    // A fresh audio device on `id`, restoring `settings` when given, measured by the client.
    void open(std::uint32_t id, const QVariantMap* settings) {
        // The old device is stopped and its client removed first; the assignment then destroys it.
        // Every kind's factory makes its signature input, restored or not, so a restored input
        // reports fixed levels whatever its saved settings. The client is attached after any
        // settings load and before start.
        close();
        device = makeDevice();
        for (const AuxInputKind kind : koru::kAuxInputKinds) {
            koru::AuxInputWrapperFactory factory;
            factory.create = [kind] { return signatureInput(kind); };
            factory.createWithDictionary = [kind](const QVariantMap&) {
                return signatureInput(kind);
            };
            device->setAuxInputWrapperFactory(kind, factory);
        }
        device->createAudioDevice(id);
        if (settings != nullptr) {
            device->loadSettingsFromDictionary(*settings);
        }
        client = std::make_unique<FirstSamples>();
        device->addInputClient(client.get());
        device->start();
        flushEvents();
    }
    void close() {
        if (device && client) {
            device->stop();
            device->getKOAD()->RemoveClient(client.get());
        }
        client.reset();
    }
    // {sum, difference} of summing pair `row` in the next buffer.
    std::pair<float, float> pairReads(int row) {
        // Pumps one block of 1024 frames on whatever device the engine is on, then reads the pair:
        // summing channels follow native and auxiliary ones, two per row, sum first. With two
        // hardware and four auxiliary channels, row 0 sits at 6 and 7.
        EXPECT_TRUE(registry.virtualInput(device->audioObjectID())->pump(1024));
        const std::uint32_t first = device->getKOAD()->NumberOfNativeAndAuxChannels() + 2 * row;
        // Too few channels means the pair is not in the layout; the NaN pair returned then fails
        // any equality check too.
        if (client->values.size() < first + 2) {
            ADD_FAILURE() << "no pair " << row << " in " << client->values.size() << " channels";
            return {NAN, NAN};
        }
        return {client->values[first], client->values[first + 1]};
    }
    // Checks ChannelAway of the pair's sum channel, at the same index pairReads reads.
    bool pairAway(int row) {
        KOAD* engine = device->getKOAD();
        return engine->ChannelAway(engine->NumberOfNativeAndAuxChannels() + 2 * row);
    }
    int logLines(const std::string& text) const {
        int lines = 0;
        for (const std::string& line : sink->last_formatted()) {
            lines += line.find(text) != std::string::npos ? 1 : 0;
        }
        return lines;
    }
    // Source identity A or B of saved row row, or an empty map where anything along the path is
    // missing.
    static QVariantMap sourceOf(const QVariantMap& settings, int row, const QString& key) {
        return settings.value(kSummingKey).toList().value(row).toMap().value(key).toMap();
    }

    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
    std::unique_ptr<FirstSamples> client;
};

// Runs the restart test under both locales.
class SummingAcrossRestarts : public SummingSourcesTest,
                              public ::testing::WithParamInterface<const char*> {};

} // namespace

// The issue as a user met it: a sum of the generator's channels read another source after the
// input in front of the generator went, after a restart, and after a change of device.
TEST_P(SummingAcrossRestarts, ASumOfTheGeneratorReadsTheGeneratorWhereverItsChannelsMove) {
    // Locale handling is the same as in the round-trip test.
    std::optional<koru::test::ScopedLocale> locale;
    if (GetParam() != nullptr) {
        locale.emplace(GetParam());
        if (!locale->active()) {
            GTEST_SKIP() << GetParam() << " is not installed";
        }
    }
    const std::pair<float, float> generator{kGeneratorSum, kGeneratorDifference};
    // The file player takes channels 2 and 3 and the generator 4 and 5; row 0 sums the generator's
    // two channels.
    device->addFilePlayer();      // channels 2, 3
    device->addSignalGenerator(); // channels 4, 5
    device->addSummingChannel();
    device->setSummingTableValue(4, "cha", 0);
    device->setSummingTableValue(5, "chb", 0);
    ASSERT_EQ(pairReads(0), generator);

    // Removing the player shifts the generator down to 2 and 3, and the row follows it, in what it
    // reads and in the table.
    device->removeFilePlayer();
    EXPECT_EQ(pairReads(0), generator) << "after the file player in front of it left";
    EXPECT_EQ(device->summingTableValue("cha", 0).toUInt(), 2u);
    EXPECT_EQ(device->summingTableValue("chb", 0).toUInt(), 3u);

    device->addFilePlayer(); // behind the generator now: channels 4, 5
    EXPECT_EQ(pairReads(0), generator);
    // The saved pair holds both the bare channel numbers and an identity of each source: the
    // input's kind and the channel within it.
    const QVariantMap saved = device->dictionaryRepresentation();
    const QVariantMap pair = saved.value(kSummingKey).toList().value(0).toMap();
    EXPECT_EQ(pair.value(kChannelAKey).toUInt(), 2u); // for older readers
    EXPECT_EQ(pair.value(kChannelBKey).toUInt(), 3u);
    EXPECT_EQ(sourceOf(saved, 0, kSourceAKey),
              (QVariantMap{{"Kind", "KOSignalGeneratorWrapper"}, {"Channel", 0u}}));
    EXPECT_EQ(sourceOf(saved, 0, kSourceBKey),
              (QVariantMap{{"Kind", "KOSignalGeneratorWrapper"}, {"Channel", 1u}}));
    // Saved in the engine's order, so a restart gives every input its channels back.
    const QVariantList aux = saved.value(kAuxKey).toList();
    ASSERT_EQ(aux.size(), 2);
    EXPECT_EQ(aux[0].toMap().value("KOType").toString(), "KOSignalGeneratorWrapper");
    EXPECT_EQ(aux[1].toMap().value("KOType").toString(), "KOAuxFilePlayerWrapper");

    // Saved and read through an XML property list, like a session file.
    const QString path = QDir(koru::test::testRoot()).filePath("summing-settings.plist");
    ASSERT_TRUE(PropertyList::write(path, saved, PlistFormat::Xml));
    const auto read = PropertyList::read(path);
    ASSERT_TRUE(read.ok()) << read.error.toStdString();
    // Older settings list the inputs in kind order: the file player first.
    QVariantMap kindOrder = read.value.toMap();
    // The same settings with the auxiliary list reversed: the player, restored first, takes 2 and
    // 3 and pushes the generator to 4, so the pair must follow its identity there rather than the
    // saved numbers 2 and 3.
    kindOrder.insert(kAuxKey, QVariantList{aux[1], aux[0]});
    const struct {
        const char* label;
        QVariantMap settings;
        std::uint32_t generatorAt;
    } restarts[] = {{"inputs in the saved order", read.value.toMap(), 2},
                    {"inputs in another order", kindOrder, 4}};
    for (const auto& restart : restarts) {
        SCOPED_TRACE(restart.label);
        // Reopened on Device Two with each version; the pair reads the generator and is not away.
        open(two, &restart.settings);
        EXPECT_EQ(device->nameForChannelAtIndex(restart.generatorAt), "Generator 1");
        EXPECT_EQ(device->summingTableValue("cha", 0).toUInt(), restart.generatorAt);
        EXPECT_EQ(pairReads(0), generator);
        EXPECT_FALSE(pairAway(0));
    }

    // The last restart put the player first, so on eight native channels the player takes 8 and 9
    // and the generator 10 and 11.
    device->setAudioObjectID(eight);
    flushEvents();
    ASSERT_EQ(device->numNativeChannels(), 8u);
    EXPECT_EQ(device->summingTableValue("cha", 0).toUInt(), 10u); // behind the file player
    EXPECT_EQ(pairReads(0), generator) << "after a switch to a device with more inputs";
}

INSTANTIATE_TEST_SUITE_P(Locales, SummingAcrossRestarts, ::testing::Values(nullptr, "de_DE.UTF-8"));

// However its source leaves, a pair says so (the table, the log, the away flag) and reads
// silence, never the channel that took the number; the loss survives a save and a restore, and
// a source chosen in the table ends it.
TEST_F(SummingSourcesTest, ASumWhoseSourceLeftSaysSoAndDoesNotReadTheNeighbour) {
    // Each case sets row 0 with A on a source about to go and B on the generator's first channel,
    // then takes that source away: the file player removed, or a switch from Device Eight to
    // Device Two that drops device channel 6. In both, the generator ends up at channel 2.
    struct Case {
        const char* label;
        std::function<void()> arrange; // ends with pair 0 reading the leaving source on A
        std::function<void()> leave;
        std::uint32_t channelB; // where B, the generator's left channel, is after the change
        const char* logged;     // how the log names the lost source
    };
    const Case cases[] = {
        {"its input removed",
         [&] {
             device->addFilePlayer();      // 2, 3
             device->addSignalGenerator(); // 4, 5
             device->addSummingChannel();
             device->setSummingTableValue(3, "cha", 0);
             device->setSummingTableValue(4, "chb", 0);
         },
         [&] { device->removeFilePlayer(); }, 2, "(\"Player 2\""},
        {"its device channel gone",
         [&] {
             device->setAudioObjectID(eight);
             device->addSignalGenerator(); // 8, 9
             device->addSummingChannel();
             device->setSummingTableValue(5, "cha", 0);
             device->setSummingTableValue(8, "chb", 0);
         },
         [&] {
             device->setAudioObjectID(two);
             flushEvents();
         },
         2, "(device channel 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh device for each case; the arrangement's log lines are dropped so the loss is
        // counted alone.
        open(two, nullptr);
        c.arrange();
        flushEvents();
        freshLog();

        c.leave();
        // A is marked gone while B followed its source; the pair reads silence and is away.
        EXPECT_TRUE(device->summingTableSourceGone("cha", 0));
        EXPECT_FALSE(device->summingTableSourceGone("chb", 0));
        EXPECT_EQ(device->summingTableValue("chb", 0).toUInt(), c.channelB);
        EXPECT_EQ(pairReads(0), (std::pair<float, float>{0.0f, 0.0f}));
        EXPECT_TRUE(pairAway(0));
        // The pair's name marks the lost source and still names B after the generator's first
        // channel.
        EXPECT_TRUE(device->nameForChannelAtIndex(device->getKOAD()->NumberOfNativeAndAuxChannels())
                        .contains("(removed source) + Generator 1"));
        // Logged once, with the pair numbered from 1 and the lost source named.
        EXPECT_EQ(logLines(std::string("summing pair 1 lost its source A ") + c.logged), 1);

        // The save gives the lost source the kind Removed; reopening from it keeps the pair gone
        // and logs the loss as older than the save.
        const QVariantMap saved = device->dictionaryRepresentation();
        EXPECT_EQ(sourceOf(saved, 0, kSourceAKey).value("Kind").toString(), "Removed");
        open(two, &saved);
        EXPECT_TRUE(device->summingTableSourceGone("cha", 0));
        EXPECT_EQ(pairReads(0), (std::pair<float, float>{0.0f, 0.0f}));
        EXPECT_TRUE(pairAway(0));
        EXPECT_EQ(logLines("summing pair 1 had lost its source A before the settings were saved"),
                  1);

        // Choosing a source in the table ends the loss: A and B both read 0.125, giving (0.125 +
        // 0.125) / 2 and a difference of 0.
        device->setSummingTableValue(2, "cha", 0);
        EXPECT_FALSE(device->summingTableSourceGone("cha", 0));
        EXPECT_EQ(pairReads(0), (std::pair<float, float>{0.125f, 0.0f}));
        EXPECT_FALSE(pairAway(0));
    }
}

// A saved source whose input did not come back is gone, logged with what it was; one without
// an identity (older settings) keeps its bare, clamped number.
TEST_F(SummingSourcesTest, ASavedSourceThatIsNotThereAnyMoreIsGone) {
    // Row 0: A names channel 0 of a net-receive input, which these settings never restore, and B
    // device channel 1. Row 1: A is device channel 6, beyond Device Two's two, and B the
    // generator's channel 2, beyond its two. Row 2 has no identities, only the numbers 3 and 40.
    QVariantMap receiveLeft = summingPair(2, 3);
    receiveLeft.insert(kSourceAKey,
                       QVariantMap{{"Kind", "KOAuxNetReceiveWrapper"}, {"Channel", 0}});
    receiveLeft.insert(kSourceBKey, QVariantMap{{"Kind", "Device"}, {"Channel", 1}});
    QVariantMap beyond = summingPair(0, 0);
    beyond.insert(kSourceAKey, QVariantMap{{"Kind", "Device"}, {"Channel", 6}});
    beyond.insert(kSourceBKey, QVariantMap{{"Kind", "KOSignalGeneratorWrapper"}, {"Channel", 2}});
    const QVariantMap settings{
        {kUIDKey, QStringLiteral("virtual:Device Two")},
        {kAuxKey, QVariantList{QVariantMap{{"KOType", "KOSignalGeneratorWrapper"}}}},
        {kSummingKey, QVariantList{receiveLeft, beyond, summingPair(3, 40)}},
    };
    open(two, &settings);

    // Only the generator comes back, at 2 and 3. Each source naming something absent is gone;
    // device channel 1 stays 1, and row 2 keeps 3 and clamps 40 to 3, the last of four channels.
    ASSERT_EQ(device->numberOfSummingTableRows(), 3);
    const struct {
        int row;
        const char* column;
        bool gone;
        std::uint32_t channel;
    } cells[] = {{0, "cha", true, 2}, {0, "chb", false, 1}, {1, "cha", true, 0},
                 {1, "chb", true, 0}, {2, "cha", false, 3}, {2, "chb", false, 3}};
    for (const auto& cell : cells) {
        SCOPED_TRACE(testing::Message() << cell.row << " " << cell.column);
        EXPECT_EQ(device->summingTableSourceGone(cell.column, cell.row), cell.gone);
        if (!cell.gone) {
            EXPECT_EQ(device->summingTableValue(cell.column, cell.row).toUInt(), cell.channel);
        }
    }
    // Log lines number channels from 1: saved channel 0 shows as channel 1 and saved device
    // channel 6 as channel 7.
    EXPECT_EQ(logLines("summing pair 1 lost its source A (channel 1 of \"KOAuxNetReceiveWrapper\""),
              1);
    EXPECT_EQ(logLines("summing pair 2 lost its source A (channel 7 of \"Device\""), 1);
    EXPECT_EQ(logLines("summing pair 2 lost its source B (channel 3 of"), 1);
    // One block is run before the away flags are checked: rows with a lost source are away, row 2
    // is not.
    pairReads(0);
    EXPECT_TRUE(pairAway(0));
    EXPECT_TRUE(pairAway(1));
    EXPECT_FALSE(pairAway(2));
}

namespace {

// A two-channel instrument as the real ones measure: each channel's first sample of the newest
// block, or NaN where its choice is away; and why it was.
class ChosenPair : public KOTwoChannelInstrument {
public:
    // ChoiceA and ChoiceB are read once per block; OutageOf says why a choice does not deliver,
    // and a choice with any outage, or an index past the buffer list, reads NaN.
    void Process(const AudioBufferList* buffers, std::uint32_t) override {
        const KOChannelChoice::Value choices[2] = {ChoiceA(), ChoiceB()};
        for (int k = 0; k < 2; ++k) {
            outage[k] = OutageOf(choices[k]);
            const std::uint32_t c = choices[k].index;
            value[k] = outage[k].any() || c >= buffers->mNumberBuffers
                           ? NAN
                           : static_cast<const float*>(buffers->mBuffers[c].mData)[0];
        }
    }
    // NaN until the first block arrives.
    float value[2] = {NAN, NAN};
    ChannelOutage outage[2];
};

} // namespace

// An instrument's channel follows its source as inputs come and go in front of it, and one whose
// source left reads nothing, flagged "source removed", never the channel that took its number:
// whether the stream runs on through the change or is rebuilt, for an auxiliary input and for a
// device channel. The log names the loss once; the source coming back does not revive the
// choice; choosing again does.
TEST_F(SummingSourcesTest, AnInstrumentChannelWhoseSourceLeftReadsNothingAndSaysSo) {
    // Three ways for A's source to leave: the player in front of the generator removed while the
    // stream runs, the same removal while it is stopped and then restarted, and a switch to a
    // device without device channel 6. B was on the generator's first channel each time and ends
    // at 2.
    constexpr float kGenerator1 = 0.125f;
    struct Case {
        const char* label;
        std::function<void()> arrange; // leaves A on a leaving source, B on the generator's 1
        std::function<void()> leave;
        std::function<void()> comeBack;
        std::uint32_t generatorAfter; // where the generator's first channel is after leaving
        const char* logged;
    };
    ChosenPair pair;
    // One block of 1024 frames on the current device; a failed pump fails the test.
    const auto pump = [&] {
        ASSERT_TRUE(registry.virtualInput(device->audioObjectID())->pump(1024));
    };
    const Case cases[] = {
        {"an input in front removed, the stream running on",
         [&] {
             device->addFilePlayer();      // 2, 3
             device->addSignalGenerator(); // 4, 5
             pair.SetChannelA(3);
             pair.SetChannelB(4);
         },
         [&] { device->removeFilePlayer(); }, [&] { device->addFilePlayer(); }, 2,
         "the source of its A channel (\"Player 2\") left the engine"},
        {"an input in front removed, the stream rebuilt",
         [&] {
             device->addFilePlayer();
             device->addSignalGenerator();
             pair.SetChannelA(2);
             pair.SetChannelB(4);
             device->stop();
         },
         [&] {
             device->removeFilePlayer();
             device->start();
         },
         [&] { device->addFilePlayer(); }, 2,
         "the source of its A channel (\"Player 1\") left the engine"},
        {"a device with fewer channels",
         [&] {
             device->setAudioObjectID(eight);
             device->addSignalGenerator(); // 8, 9
             pair.SetChannelA(5);
             pair.SetChannelB(8);
         },
         [&] {
             device->setAudioObjectID(two);
             flushEvents();
         },
         [&] {
             device->setAudioObjectID(eight);
             flushEvents();
         },
         2, "the source of its A channel (device channel 6) left the engine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        open(two, nullptr);
        // The instrument joins the device's clients before its channels are chosen.
        device->addInputClient(&pair);
        c.arrange();
        flushEvents();
        freshLog();

        c.leave();
        pump(); // one block in the new layout
        // B followed the generator and is not gone; A is gone, reads NaN and has outage {false,
        // true}: not the device away, but its source removed.
        EXPECT_TRUE(pair.ChoiceA().gone);
        EXPECT_EQ(pair.ChoiceB(), (KOChannelChoice::Value{c.generatorAfter, false}));
        EXPECT_TRUE(std::isnan(pair.value[0])) << pair.value[0];
        EXPECT_EQ(pair.outage[0], (ChannelOutage{false, true}));
        EXPECT_EQ(pair.value[1], kGenerator1);
        EXPECT_FALSE(pair.outage[1].any());
        EXPECT_EQ(logLines(c.logged), 1);

        // Bringing the source back leaves A gone, and the loss is still logged only once.
        c.comeBack();
        pump();
        EXPECT_TRUE(pair.ChoiceA().gone) << "a source that came back revives nothing";
        EXPECT_TRUE(std::isnan(pair.value[0]));
        EXPECT_EQ(logLines("left the engine"), 1);

        // Choosing A again, on the channel after B, revives it: it reads the generator's 0.25 with
        // no outage.
        pair.SetChannelA(pair.ChoiceB().index + 1); // the generator's second channel
        pump();
        EXPECT_FALSE(pair.ChoiceA().gone);
        EXPECT_EQ(pair.value[0], 0.25f);
        EXPECT_FALSE(pair.outage[0].any());
        device->getKOAD()->RemoveClient(&pair);
    }
}

// A device back from an outage under a new ID is measured again without a reload: nothing about
// the channels changed, and a reload would have the instruments start their statistics over. It
// is the same device at the engine's next start too (instruments keep their statistics); another
// device is a switch.
TEST_F(AudioDeviceTest, ADeviceBackFromAnOutageIsMeasuredAgainWithoutAReload) {
    // The engine runs on Device Two; its DeviceEpoch is kept for comparison.
    const QString uid = registry.device(two)->uid;
    device->start();
    ASSERT_TRUE(device->isRunning());
    const std::uint64_t epoch = device->getKOAD()->DeviceEpoch();
    // Removing the device puts the hardware unit away; a device of the same name then gets a new
    // ID but the same UID.
    registry.removeDevice(two);
    auto* unit = device->getKOAD()->HardwareUnit();
    ASSERT_NE(unit, nullptr);
    ASSERT_TRUE(unit->isAway());
    const std::uint32_t again = addDevice(QStringLiteral("Device Two"), 2, 48000.0, {});
    ASSERT_EQ(registry.device(again)->uid, uid);
    unit->checkDevice(); // tried at once: it is listed again
    ASSERT_TRUE(registry.virtualInput(again)->pump(1024));
    // After one pumped block, a second checkDevice clears the away state.
    unit->checkDevice();
    ASSERT_FALSE(unit->isAway());
    flushEvents();
    // The device reports the new ID under the same UID and posted no reload.
    EXPECT_EQ(device->audioObjectID(), again);
    EXPECT_EQ(device->UID(), uid);
    EXPECT_TRUE(reloads.empty()) << reloads.size() << " reloads";
    // A stop and a start on the same UID keep the epoch; choosing the virtual input and starting
    // raises it.
    device->stop();
    device->start();
    ASSERT_TRUE(device->isRunning());
    EXPECT_EQ(device->getKOAD()->DeviceEpoch(), epoch) << "taken for another device";
    device->stop();
    ASSERT_TRUE(device->chooseAudioObjectID(registry.virtualInputDevice()));
    device->start();
    EXPECT_GT(device->getKOAD()->DeviceEpoch(), epoch) << "another device is a switch";
    device->stop();
}

namespace {

// Settings saved on "Late Card" (4 channels), which is then unplugged: a generator, a summing
// pair, a patch with an alias and the clip switch, as the device writes them.
class AbsentDeviceSettings : public AudioDeviceTest,
                             public ::testing::WithParamInterface<const char*> {
protected:
    // Saved on the card: a generator at 4 and 5, a pair of channel 3 and the generator's first,
    // destination 1 reading card channel 2 under the alias Bühne, and the clip switch on. The
    // factory is kept in factories so later devices rebuild the generator from the saved
    // dictionary, recorded in restoredFrom. The device is released before the card is removed, so
    // saved holds settings of a device that is no longer listed.
    void SetUp() override {
        AudioDeviceTest::SetUp();
        card = addDevice(kCard, 4, 48000.0, {});
        device->setAudioObjectID(card);
        koru::AuxInputWrapperFactory generator;
        generator.create = [] {
            return std::make_unique<FakeWrapper>(AuxInputKind::SignalGenerator,
                                                 QVariantMap{{"Frequency", 997.5}});
        };
        generator.createWithDictionary = [this](const QVariantMap& settings) {
            restoredFrom.append(settings);
            return std::make_unique<FakeWrapper>(AuxInputKind::SignalGenerator, settings);
        };
        factories = generator;
        device->setAuxInputWrapperFactory(AuxInputKind::SignalGenerator, generator);
        device->addSignalGenerator();
        device->addSummingChannel();
        device->setSummingTableValue(3, "cha", 0);
        device->setSummingTableValue(4, "chb", 0);
        device->inputPatchMatrix()->setSourceChannel(2, 1);
        device->inputPatchMatrix()->setDestinationChannelAlias(QStringLiteral("Bühne"), 1);
        device->setPostGrowlNotificationOnClip(true);
        saved = device->dictionaryRepresentation();
        device.reset();
        registry.removeDevice(card);
    }

    // A start without the card: the engine runs on the stand-in (the virtual input unless
    // another device is the default one), the settings come from a file.
    void startWithoutTheCard(const QVariantMap& settings, std::uint32_t standIn = 0) {
        // The settings pass through a property-list file before the load, as at a real start; a
        // standIn of 0 means the registry's virtual input.
        device.reset();
        device = makeDevice();
        device->setAuxInputWrapperFactory(AuxInputKind::SignalGenerator, factories);
        device->createAudioDevice(standIn != 0 ? standIn : registry.virtualInputDevice());
        device->loadSettingsFromDictionary(readBack(settings));
        flushEvents();
    }

    // Written to a session file and read from it.
    static QVariantMap readBack(const QVariantMap& settings) {
        // EXPECT rather than ASSERT, since fatal assertions work only in functions returning void.
        const QString path = QDir(koru::test::testRoot()).filePath("absent-device.plist");
        EXPECT_TRUE(PropertyList::write(path, settings, PlistFormat::Xml));
        const auto read = PropertyList::read(path);
        EXPECT_TRUE(read.ok()) << read.error.toStdString();
        return read.value.toMap();
    }

    // Serialized XML, so two settings maps compare byte for byte.
    static QByteArray bytes(const QVariantMap& settings) {
        return PropertyList::serialize(settings, PlistFormat::Xml);
    }

    // Everything saved on the card is in effect: the generator with 997.5, one pair of 3 and 4,
    // the alias, the engine map {0, 2, 2, 3} with destination 1 on source 2, and the clip switch.
    void expectTheCardsSettings() {
        ASSERT_NE(wrapperOf(AuxInputKind::SignalGenerator), nullptr);
        EXPECT_EQ(wrapperOf(AuxInputKind::SignalGenerator)
                      ->dictionaryRepresentation()
                      .value("Frequency")
                      .toDouble(),
                  997.5);
        ASSERT_EQ(device->numberOfSummingTableRows(), 1);
        EXPECT_EQ(device->summingTableValue("cha", 0).toUInt(), 3u);
        EXPECT_EQ(device->summingTableValue("chb", 0).toUInt(), 4u);
        EXPECT_EQ(device->nameForChannelAtIndex(1), QStringLiteral("(2) Bühne"));
        EXPECT_EQ(engineChannelMap(*device->getKOAD()), (std::vector<std::int32_t>{0, 2, 2, 3}));
        EXPECT_TRUE(device->postGrowlNotificationOnClip());
    }

    static inline const QString kCard = QStringLiteral("Late Card");
    std::uint32_t card = 0;
    koru::AuxInputWrapperFactory factories;
    QVariantMap saved;
};

} // namespace

// A start without the saved device keeps all of its settings: they are not applied to the
// stand-in, a quit writes them back unchanged, and the next start with the card plugged in late
// restores them once it is listed, whether the virtual input or another device stood in.
TEST_P(AbsentDeviceSettings, AreKeptWrittenBackUnchangedAndRestoredWhenTheDeviceComes) {
    // Locale handling is the same as in the round-trip test; each locale runs with both the
    // virtual input and Device Two in the card's place.
    std::optional<koru::test::ScopedLocale> locale;
    if (GetParam() != nullptr) {
        locale.emplace(GetParam());
        if (!locale->active()) {
            GTEST_SKIP() << GetParam() << " is not installed";
        }
    }
    for (const std::uint32_t standIn : {registry.virtualInputDevice(), two}) {
        SCOPED_TRACE(registry.device(standIn)->name.toStdString());
        // The card is awaited by name, and nothing saved for it runs on the device used meanwhile:
        // no generator, no pairs, clip switch off.
        startWithoutTheCard(saved, standIn);
        EXPECT_EQ(device->audioObjectID(), standIn);
        EXPECT_EQ(device->awaitedDeviceName(), std::optional<QString>(kCard));
        EXPECT_EQ(device->signalGenerator(), nullptr) << "nothing of the card runs on the stand-in";
        EXPECT_EQ(device->numberOfSummingTableRows(), 0);
        EXPECT_FALSE(device->postGrowlNotificationOnClip());
        // Saving while waiting writes the kept settings back, byte for byte as saved on the card.
        const QVariantMap quitMeanwhile = readBack(device->dictionaryRepresentation());
        EXPECT_EQ(bytes(quitMeanwhile), bytes(saved));

        // Restarted from those written-back settings; once the card is listed, the device moves to
        // it, ends the wait, applies everything and saves the same bytes again.
        startWithoutTheCard(quitMeanwhile, standIn);
        ASSERT_EQ(device->signalGenerator(), nullptr);
        card = addDevice(kCard, 4, 48000.0, {});
        flushEvents();
        EXPECT_EQ(device->audioObjectID(), card);
        EXPECT_EQ(device->awaitedDeviceName(), std::nullopt);
        expectTheCardsSettings();
        EXPECT_EQ(bytes(readBack(device->dictionaryRepresentation())), bytes(saved));
        device.reset();
        registry.removeDevice(card);
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, AbsentDeviceSettings, ::testing::Values(nullptr, "de_DE.UTF-8"));

// What the user does while KORU waits: a generator added meanwhile is saved in place of the kept
// one and stays when the card comes; another device chosen ends the wait, the kept settings go
// and the card, plugged in later, is left alone.
TEST_F(AbsentDeviceSettings, FollowWhatTheUserDoesWhileWaiting) {
    // While the card is awaited, the user adds a generator with frequency 50 and a file player.
    startWithoutTheCard(saved);
    koru::AuxInputWrapperFactory fresh;
    fresh.create = [] {
        return std::make_unique<FakeWrapper>(AuxInputKind::SignalGenerator,
                                             QVariantMap{{"Frequency", 50.0}});
    };
    device->setAuxInputWrapperFactory(AuxInputKind::SignalGenerator, fresh);
    device->addSignalGenerator();
    device->addFilePlayer();
    // The save lists the new inputs in place of the kept generator but keeps the card's UID,
    // summing pairs and patch.
    const QVariantMap meanwhile = device->dictionaryRepresentation();
    const QVariantList aux = meanwhile.value(kAuxKey).toList();
    ASSERT_EQ(aux.size(), 2);
    EXPECT_EQ(aux[0].toMap().value("Frequency").toDouble(), 50.0);
    EXPECT_EQ(aux[1].toMap().value("KOType").toString(), QStringLiteral("KOAuxFilePlayerWrapper"));
    EXPECT_EQ(meanwhile.value(kUIDKey).toString(), QStringLiteral("virtual:Late Card"));
    EXPECT_EQ(meanwhile.value(kSummingKey), saved.value(kSummingKey));
    EXPECT_EQ(meanwhile.value(kPatchKey), saved.value(kPatchKey));
    // When the card comes, the user's generator stays and the kept summing pair is applied.
    card = addDevice(kCard, 4, 48000.0, {});
    flushEvents();
    ASSERT_EQ(device->audioObjectID(), card);
    EXPECT_EQ(wrapperOf(AuxInputKind::SignalGenerator)
                  ->dictionaryRepresentation()
                  .value("Frequency")
                  .toDouble(),
              50.0);
    EXPECT_EQ(device->numberOfSummingTableRows(), 1);
    registry.removeDevice(card);

    // A second start without the card, in which choosing Device Two ends the wait: the kept
    // settings go, the UID becomes Device Two's, and a card plugged in afterwards is not switched
    // to.
    startWithoutTheCard(saved);
    ASSERT_TRUE(device->awaitedDeviceName());
    ASSERT_TRUE(device->chooseAudioObjectID(two));
    EXPECT_EQ(device->awaitedDeviceName(), std::nullopt);
    const QVariantMap chosen = device->dictionaryRepresentation();
    EXPECT_EQ(chosen.value(kUIDKey).toString(), QStringLiteral("virtual:Device Two"));
    EXPECT_TRUE(chosen.value(kAuxKey).toList().isEmpty());
    card = addDevice(kCard, 4, 48000.0, {});
    flushEvents();
    EXPECT_EQ(device->audioObjectID(), two);
    EXPECT_EQ(device->signalGenerator(), nullptr);
}

// Channels chosen, in a start without the card, on what KORU keeps for it (its generator, file
// player and summing pair, and a card channel beyond the stand-in's) wait with it instead of
// being lost: they read nothing meanwhile, flagged as the device away, their sources are kept to
// be saved as they were, and they take those sources once the card is there. A channel the
// stand-in has is measured there meanwhile; a source that is not the card's is gone.
TEST_P(AbsentDeviceSettings, ChannelsOfItsSourcesWaitForItAndTakeThemWhenItComes) {
    // Locale handling is the same as in the round-trip test. The cases are sources on the card:
    // generator channel 1, file player channel 0, the summing pair, card channel 3, beyond Device
    // Two's two, and card channel 1, which Device Two also has.
    std::optional<koru::test::ScopedLocale> locale;
    if (GetParam() != nullptr) {
        locale.emplace(GetParam());
        if (!locale->active()) {
            GTEST_SKIP() << GetParam() << " is not installed";
        }
    }
    using Source = koru::AudioSettingsDictionary::SummingSource;
    QVariantMap settings = saved;
    // The saved settings get a file player after the generator, so the player's channels exist on
    // the card.
    QVariantList aux = settings.value(kAuxKey).toList();
    aux.append(QVariantMap{{"KOType", koru::auxInputTypeName(AuxInputKind::FilePlayer)}});
    settings.insert(kAuxKey, aux);
    const QString generator = koru::auxInputTypeName(AuxInputKind::SignalGenerator);
    const QString player = koru::auxInputTypeName(AuxInputKind::FilePlayer);
    struct Case {
        const char* what;
        Source source;
        bool waits; // else there on the stand-in
    };
    const Case cases[] = {
        {"the generator's second channel", {generator, 1}, true},
        {"the file player's first channel", {player, 0}, true},
        {"the summing pair", {QStringLiteral("Summing"), 0}, true},
        {"a card channel beyond the stand-in's", {QStringLiteral("Device"), 3}, true},
        {"a card channel the stand-in has", {QStringLiteral("Device"), 1}, false},
    };

    // Where each source is with the card in.
    card = addDevice(kCard, 4, 48000.0, {});
    // With the card already in, the load moves straight to it; the channel of each source there is
    // recorded for later.
    startWithoutTheCard(readBack(settings), two);
    ASSERT_EQ(device->audioObjectID(), card);
    std::vector<std::uint32_t> onTheCard;
    for (const Case& c : cases) {
        const std::optional<std::uint32_t> channel = device->channelOfSource(c.source);
        ASSERT_TRUE(channel) << c.what;
        onTheCard.push_back(*channel);
    }
    device.reset();
    registry.removeDevice(card);

    // Without the card, a source on the device in use has a channel at once; every other one is
    // awaited, and its ticket marks A gone and waiting.
    startWithoutTheCard(readBack(settings), two);
    ASSERT_EQ(device->awaitedDeviceName(), std::optional<QString>(kCard));
    std::vector<std::unique_ptr<ChosenPair>> pairs;
    std::vector<Source> kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto pair = std::make_unique<ChosenPair>();
        device->addInputClient(pair.get());
        // B is on channel 0 of Device Two, measured throughout.
        pair->SetChannelB(0);
        const std::optional<std::uint32_t> there = device->channelOfSource(c.source);
        ASSERT_EQ(there.has_value(), !c.waits);
        if (there) {
            pair->SetChannelA(*there);
        } else {
            // The ticket stands for the source until the card comes, and awaitedSource maps it
            // back to that source.
            const std::optional<std::uint32_t> ticket = device->awaitSource(c.source);
            ASSERT_TRUE(ticket);
            pair->MarkChannelAGone({*ticket, true, true});
            EXPECT_EQ(device->awaitedSource(*ticket), std::optional<Source>(c.source));
        }
        pairs.push_back(std::move(pair));
    }
    // One block without the card: each waiting choice reads NaN with outage {true, false}, the
    // device away rather than the source removed.
    device->start();
    ASSERT_TRUE(registry.virtualInput(two)->pump(1024));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].what);
        EXPECT_EQ(pairs[k]->ChoiceA().waiting, cases[k].waits);
        EXPECT_EQ(pairs[k]->outage[0], (ChannelOutage{cases[k].waits, false}));
        EXPECT_EQ(std::isnan(pairs[k]->value[0]), cases[k].waits);
        EXPECT_FALSE(std::isnan(pairs[k]->value[1])) << "the stand-in's channel is measured";
    }

    card = addDevice(kCard, 4, 48000.0, {});
    flushEvents();
    // Once the card is there, each A choice takes its source's channel on the card, and
    // sourceOfChannel names that source back.
    ASSERT_EQ(device->audioObjectID(), card);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].what);
        EXPECT_EQ(pairs[k]->ChoiceA(), (KOChannelChoice::Value{onTheCard[k], false, false}));
        EXPECT_EQ(device->sourceOfChannel(pairs[k]->ChoiceA().index),
                  std::optional<Source>(cases[k].source));
    }
    // A block on the card clears every outage.
    ASSERT_TRUE(registry.virtualInput(card)->pump(1024));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].what);
        EXPECT_EQ(pairs[k]->outage[0], ChannelOutage{});
    }
    device->stop();

    // Another wait, for a source the card does not have: gone once the card is there.
    device.reset();
    pairs.clear();
    registry.removeDevice(card);
    startWithoutTheCard(readBack(settings), two);
    ChosenPair stray;
    device->addInputClient(&stray);
    // This start awaits device channel 6, which the four-channel card lacks; when the card comes,
    // the choice turns gone and stops waiting, and nothing is awaited any more.
    const std::optional<std::uint32_t> ticket = device->awaitSource({QStringLiteral("Device"), 6});
    ASSERT_TRUE(ticket);
    stray.MarkChannelAGone({*ticket, true, true});
    card = addDevice(kCard, 4, 48000.0, {});
    flushEvents();
    ASSERT_EQ(device->audioObjectID(), card);
    EXPECT_TRUE(stray.ChoiceA().gone);
    EXPECT_FALSE(stray.ChoiceA().waiting);
    EXPECT_EQ(device->awaitSource({QStringLiteral("Device"), 6}), std::nullopt)
        << "nothing is awaited any more";
    device.reset();
    registry.removeDevice(card);
}

namespace {

// A device list of the test's own with one manual input at a constant level, and an audio device
// handed that list, running on the input.
class OwnDeviceList {
public:
    // Everything here is separate: its own registry, its own collector, and a device created on
    // its one input, with every channel at level.
    OwnDeviceList(const QString& name, std::uint32_t channels, double rate, float level) {
        VirtualInputConfig config;
        config.name = name;
        config.channels = channels;
        config.sampleRate = rate;
        config.channelSignals.assign(channels, VirtualSignal::constant(level));
        config.manual = true;
        input = list.addVirtualInput(config);
        KOAudioDevice::Services services;
        services.collector = collector.get();
        services.alerts = std::make_shared<ScriptedAlerts>();
        device = std::make_unique<KOAudioDevice>(list, services);
        device->createAudioDevice(input);
    }
    // Stops the device; the members then go in reverse order, the device before the collector and
    // the registry.
    ~OwnDeviceList() { device->stop(); }

    DeviceRegistry list{koru::platform::AudioBackend::Virtual};
    std::unique_ptr<KODataCollectorThread> collector = KODataCollectorThread::createPrivate();
    std::uint32_t input = 0;
    std::unique_ptr<KOAudioDevice> device;
};

// Keeps the first sample of channel 0 of the latest block.
class LevelClient : public ZOInputClient {
public:
    // Reads only buffer 0, which is enough to tell the two lists' levels apart.
    void Process(const AudioBufferList* buffers, std::uint32_t) override {
        level = static_cast<const float*>(buffers->mBuffers[0].mData)[0];
        ++blocks;
    }
    void SetNumberOfChannels(std::uint32_t count) override { m_numberOfChannels.store(count); }
    void ChannelsChanged(std::uint32_t, std::uint32_t) override {}
    float level = 0.0f;
    int blocks = 0; // the audio pass runs on the test's thread here
};

} // namespace

// Every answer of an audio device comes from the device list it was handed and from no other:
// two lists hand out the same ID to different devices, and each device's name, rate, channels,
// audio, rate changes and restores are its own list's.
TEST(AudioDeviceOnItsOwnList, TwoListsHandingOutTheSameIDsNeverMix) {
    // Both lists give their first input the same ID; the test relies on that to show that each
    // device uses its own list.
    OwnDeviceList studio(QStringLiteral("Studio"), 2, 48000.0, 0.25f);
    OwnDeviceList stage(QStringLiteral("Stage"), 4, 96000.0, 0.75f);
    ASSERT_EQ(studio.input, stage.input) << "the lists must share the ID for the test to show";
    const struct {
        OwnDeviceList& side;
        QString name;
        std::uint32_t channels;
        double rate;
        float level;
    } cases[] = {{studio, QStringLiteral("Studio"), 2, 48000.0, 0.25f},
                 {stage, QStringLiteral("Stage"), 4, 96000.0, 0.75f}};
    // Each device reports its own list's name, UID, rate and channel count, and one pump of its
    // own input gives one block at its own level.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        KOAudioDevice& device = *c.side.device;
        EXPECT_EQ(device.audioObjectID(), c.side.input);
        EXPECT_EQ(device.name(), c.name);
        EXPECT_EQ(device.UID(), QStringLiteral("virtual:") + c.name);
        EXPECT_EQ(device.nominalSampleRate(), c.rate);
        EXPECT_EQ(device.numNativeChannels(), c.channels);
        EXPECT_EQ(device.nameForChannelAtIndex(0), QStringLiteral("(1) %1 1").arg(c.name));
        LevelClient client;
        device.addInputClient(&client);
        device.start();
        ASSERT_TRUE(c.side.list.virtualInput(c.side.input)->pump(1024));
        EXPECT_EQ(client.blocks, 1);
        EXPECT_EQ(client.level, c.level);
        device.getKOAD()->RemoveClient(&client);
    }

    // Changing Studio's rate reaches only Studio's list.
    ASSERT_TRUE(studio.device->chooseNominalSampleRate(44100.0));
    EXPECT_EQ(studio.list.device(studio.input)->nominalSampleRate, 44100.0);
    EXPECT_EQ(stage.list.device(stage.input)->nominalSampleRate, 96000.0);

    // A saved device is looked up in the device's own list only.
    const QVariantMap onStage{{kUIDKey, QStringLiteral("virtual:Stage")}};
    // Stage is first moved to its virtual input, so finding virtual:Stage shows up as a switch
    // back to its input.
    stage.device->setAudioObjectID(stage.list.virtualInputDevice());
    stage.device->loadSettingsFromDictionary(onStage);
    EXPECT_EQ(stage.device->audioObjectID(), stage.input);
    EXPECT_EQ(stage.device->name(), QStringLiteral("Stage"));
    // Studio's list has no device with that UID, so Studio stays where it is.
    studio.device->loadSettingsFromDictionary(onStage);
    EXPECT_EQ(studio.device->name(), QStringLiteral("Studio"));
}
