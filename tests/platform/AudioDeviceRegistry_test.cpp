/*
 * Drives DeviceRegistry with scripted device lists. The registry is built from a backend and a
 * probe function that returns an optional list of ProbedDevice; refresh() calls the probe and
 * tells whether the visible list changed, and list listeners run on each change. The tests cover
 * how UIDs come from the backend prefix plus a name or server-unique name, numbered for
 * duplicates; IDs that stay while a device is present and are never reused; choice of default
 * devices and nominal rates; virtual devices; and a list published from another thread being taken
 * in on the main thread.
 */
#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioStreamError.h"
#include "platform/audio/DeviceRegistry.h"

#include "support/TestSupport.h"

#include <QThread>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using koru::platform::AudioBackend;
using koru::platform::AudioDeviceInfo;
using koru::platform::DeviceRegistry;
using koru::platform::VirtualInputConfig;

namespace {

// Every card offers 44100, 48000 and 96000 with 44100 preferred, which the rate test depends on.
DeviceRegistry::ProbedDevice card(const std::string& name, std::uint32_t in, std::uint32_t out,
                                  bool defaultIn = false) {
    DeviceRegistry::ProbedDevice p;
    p.name = name;
    p.inputChannels = in;
    p.outputChannels = out;
    p.sampleRates = {44100, 48000, 96000};
    p.preferredSampleRate = 44100;
    p.isDefaultInput = defaultIn;
    return p;
}

// A sound system whose device list the test edits, as cables are plugged and pulled.
class FakeSoundSystem : public ::testing::Test {
protected:
    // The probe returns a copy of plugged on each call, so a test edits plugged and then calls
    // refresh(). plugged is declared before registry, so it exists before the lambda can read it.
    // The list listener is removed in the destructor, while the registry still exists.
    FakeSoundSystem() : registry(AudioBackend::Alsa, [this] { return std::optional(plugged); }) {
        listener = registry.addListListener([this] { ++listChanges; });
    }
    ~FakeSoundSystem() override { registry.removeListener(listener); }

    // 0 means no device has that UID.
    std::uint32_t idOf(const QString& uid) const { return registry.deviceForUID(uid); }

    std::vector<DeviceRegistry::ProbedDevice> plugged;
    DeviceRegistry registry;
    DeviceRegistry::ListenerId listener = 0;
    int listChanges = 0;
};

} // namespace

TEST_F(FakeSoundSystem, UidsNameTheApiAndNumberDuplicates) {
    // The second "USB Mic" becomes "#2", the hardware keeps its probed order, and the two built-in
    // virtual devices come after it.
    plugged = {card("USB Mic", 1, 0), card("HDA Intel", 2, 2), card("USB Mic", 1, 0)};
    ASSERT_TRUE(registry.refresh());

    std::vector<QString> uids;
    for (const AudioDeviceInfo& d : registry.devices())
        uids.push_back(d.uid);
    const std::vector<QString> expected{"alsa:USB Mic", "alsa:HDA Intel", "alsa:USB Mic#2",
                                        "virtual:Virtual Input", "virtual:Null Output"};
    EXPECT_EQ(uids, expected);
    EXPECT_NE(idOf("alsa:USB Mic"), idOf("alsa:USB Mic#2"));
    EXPECT_EQ(idOf("alsa:Nothing"), 0u);
}

TEST_F(FakeSoundSystem, HotPlugKeepsIdsOfPresentDevicesAndNeverReusesOne) {
    plugged = {card("HDA Intel", 2, 2), card("USB Mic", 1, 0)};
    registry.refresh();
    const std::uint32_t intel = idOf("alsa:HDA Intel");
    const std::uint32_t mic = idOf("alsa:USB Mic");
    ASSERT_NE(intel, 0u);
    ASSERT_NE(mic, 0u);
    EXPECT_EQ(listChanges, 1);

    // An identical list returns false and calls no listener.
    EXPECT_FALSE(registry.refresh()) << "an unchanged list is no change";
    EXPECT_EQ(listChanges, 1);

    plugged = {card("HDA Intel", 2, 2)}; // the microphone is pulled
    EXPECT_TRUE(registry.refresh());
    EXPECT_EQ(listChanges, 2);
    EXPECT_EQ(idOf("alsa:HDA Intel"), intel);
    EXPECT_EQ(idOf("alsa:USB Mic"), 0u);
    EXPECT_FALSE(registry.device(mic).has_value());

    plugged = {card("HDA Intel", 2, 2), card("USB Mic", 1, 0)}; // and plugged back
    registry.refresh();
    const std::uint32_t again = idOf("alsa:USB Mic");
    EXPECT_NE(again, 0u);
    EXPECT_NE(again, mic) << "a device that comes back gets a fresh ID";
    // The returning device's fresh ID is at least as high as every listed ID.
    for (const AudioDeviceInfo& d : registry.devices())
        EXPECT_LE(d.id, again);
    EXPECT_EQ(idOf("alsa:HDA Intel"), intel);
}

TEST_F(FakeSoundSystem, BusyDeviceKeepsItsEntryAndChannelClaimsAreCapped) {
    // A claim of 10000 channels is cut down to kMaxHardwareChannels.
    plugged = {card("HDA Intel", 2, 2), card("default", 10000, 10000)};
    registry.refresh();
    const auto big = registry.device(idOf("alsa:default"));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->inputChannels, DeviceRegistry::kMaxHardwareChannels);

    // A device our own stream holds cannot be probed: it has not gone away.
    plugged[0].probed = false;
    plugged[0].inputChannels = 0;
    // An entry that could not be probed keeps its earlier channel counts instead of taking the 0
    // it now reports, and refresh() sees no change.
    EXPECT_FALSE(registry.refresh());
    const auto intel = registry.device(idOf("alsa:HDA Intel"));
    ASSERT_TRUE(intel);
    EXPECT_EQ(intel->inputChannels, 2u);
}

TEST_F(FakeSoundSystem, FailedEnumerationKeepsTheList) {
    // A probe that returns nullopt changes nothing: refresh() is false and only the two built-in
    // virtual devices remain.
    DeviceRegistry flaky(AudioBackend::Pulse, [] { return std::nullopt; });
    EXPECT_FALSE(flaky.refresh());
    EXPECT_EQ(flaky.devices().size(), 2u); // the virtual devices
}

TEST_F(FakeSoundSystem, DefaultInputIsTheSystemsOrTheVirtualInput) {
    // With no hardware, the defaults fall back to the virtual input and the null output.
    EXPECT_EQ(registry.defaultInputDevice(), registry.virtualInputDevice());
    EXPECT_EQ(registry.defaultOutputDevice(), registry.nullOutputDevice());

    plugged = {card("HDA Intel", 0, 2), card("USB Mic", 1, 0), card("Dock", 2, 0, true)};
    registry.refresh();
    // The flagged "Dock" wins over "USB Mic" even though that one is listed first with inputs; HDA
    // Intel is the only card with outputs.
    EXPECT_EQ(registry.defaultInputDevice(), idOf("alsa:Dock"));
    EXPECT_EQ(registry.defaultOutputDevice(), idOf("alsa:HDA Intel"));

    plugged[2].isDefaultInput = false;
    registry.refresh();
    EXPECT_EQ(registry.defaultInputDevice(), idOf("alsa:USB Mic")) << "first device with inputs";
}

TEST_F(FakeSoundSystem, NominalRateIsChosenValidatedAndKept) {
    plugged = {card("HDA Intel", 2, 2)};
    registry.refresh();
    const std::uint32_t id = idOf("alsa:HDA Intel");
    EXPECT_EQ(registry.device(id)->nominalSampleRate, 44100.0) << "the preferred rate";

    std::vector<std::pair<std::uint32_t, double>> heard;
    const auto rates = registry.addRateListener(
        [&](std::uint32_t device, double rate) { heard.emplace_back(device, rate); });
    // 22050 is not among the card's rates, and 9999 is no device; neither error reaches the rate
    // listener, which is called once, and only for the accepted rate.
    EXPECT_EQ(registry.setNominalSampleRate(id, 22050.0), kAudioDeviceUnsupportedFormatError);
    EXPECT_EQ(registry.setNominalSampleRate(9999, 48000.0), kAudioHardwareBadDeviceError);
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(registry.setNominalSampleRate(id, 96000.0), noErr);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], std::make_pair(id, 96000.0));

    registry.refresh();
    EXPECT_EQ(registry.device(id)->nominalSampleRate, 96000.0) << "a chosen rate survives a poll";
    // Once 96000 is gone from the device's rates, refresh() falls back to the preferred 44100.
    plugged[0].sampleRates = {44100, 48000};
    registry.refresh();
    EXPECT_EQ(registry.device(id)->nominalSampleRate, 44100.0) << "a rate the device lost";
    registry.removeListener(rates);
}

TEST_F(FakeSoundSystem, VirtualDevicesPlugAndUnplug) {
    VirtualInputConfig config;
    config.name = "Bench";
    config.channels = 32;
    // Each addVirtualInput counts as one list change, and a repeated name is numbered as hardware
    // duplicates are.
    const std::uint32_t first = registry.addVirtualInput(config);
    const std::uint32_t second = registry.addVirtualInput(config);
    EXPECT_EQ(listChanges, 2);
    EXPECT_EQ(registry.device(first)->uid, "virtual:Bench");
    EXPECT_EQ(registry.device(second)->uid, "virtual:Bench#2");
    EXPECT_EQ(registry.device(first)->inputChannels, 32u);

    EXPECT_TRUE(registry.removeDevice(first));
    EXPECT_EQ(listChanges, 3);
    EXPECT_FALSE(registry.device(first));
    EXPECT_FALSE(registry.removeDevice(first));
    EXPECT_FALSE(registry.removeDevice(registry.virtualInputDevice())) << "built-ins stay";
    // IDs continue past the removed one instead of filling the gap.
    EXPECT_EQ(registry.addVirtualInput(config), second + 1) << "IDs are never reused";
}

TEST_F(FakeSoundSystem, ImpossibleVirtualDevicesAreRefused) {
    struct Case {
        std::uint32_t channels;
        double rate;
        std::uint32_t period;
    };
    for (const Case& c :
         {Case{0, 48000, 480}, Case{33, 48000, 480}, Case{2, 22050, 480}, Case{2, 48000, 0}}) {
        VirtualInputConfig config;
        config.channels = c.channels;
        config.sampleRate = c.rate;
        config.periodFrames = c.period;
        EXPECT_THROW(registry.addVirtualInput(config), std::invalid_argument);
    }
    EXPECT_EQ(listChanges, 0);
}

TEST_F(FakeSoundSystem, OpeningWhatCannotBeOpenedSaysWhy) {
    struct NoSink : koru::platform::AudioInputStream::Sink {
        void deliver(const float* const*, std::uint32_t, std::uint32_t) noexcept override {}
        void lost(std::uint32_t) noexcept override {}
    } sink;
    try {
        // An unknown ID throws AudioStreamError carrying the bad-device status; an output-only
        // device throws one whose message says it has no inputs.
        registry.openInput(4242, sink, 1024);
        FAIL() << "opened a device that does not exist";
    } catch (const koru::platform::AudioStreamError& e) {
        EXPECT_EQ(e.status(), kAudioHardwareBadDeviceError);
    }
    try {
        registry.openInput(registry.nullOutputDevice(), sink, 1024);
        FAIL() << "opened an output as an input";
    } catch (const koru::platform::AudioStreamError& e) {
        EXPECT_NE(std::string(e.what()).find("no inputs"), std::string::npos);
    }
}

// A sound server names each device uniquely; its titles need not be unique (on PipeWire a sink
// and its monitor share one).
class ServerNamedDevices : public ::testing::Test {
protected:
    static DeviceRegistry::ProbedDevice named(const std::string& unique, const std::string& title,
                                              std::uint32_t in, std::uint32_t out) {
        DeviceRegistry::ProbedDevice p = card(title, in, out);
        p.uniqueName = unique;
        p.channelMap = "front-left,front-right";
        return p;
    }

    // Each device gets a distinct uniqueName, while "KORU PW Null" and "USB Mic" each appear twice
    // as titles.
    DeviceRegistry registry{AudioBackend::Pulse, [this] { return std::optional(plugged); }};
    std::vector<DeviceRegistry::ProbedDevice> plugged{
        named("koru_pwnull", "KORU PW Null", 0, 2),
        named("koru_pwnull.monitor", "KORU PW Null", 2, 0),
        named("auto_null.monitor", "Monitor of Null Output", 2, 0),
        named("alsa_input.usb", "USB Mic", 1, 0),
        named("alsa_input.usb-2", "USB Mic", 1, 0),
    };
};

TEST_F(ServerNamedDevices, EachDeviceIsListedUnderItsOwnNameWithItsTitle) {
    ASSERT_TRUE(registry.refresh());
    const std::uint32_t sink = registry.deviceForUID("pulse:koru_pwnull");
    const std::uint32_t monitor = registry.deviceForUID("pulse:koru_pwnull.monitor");
    ASSERT_NE(sink, 0u);
    ASSERT_NE(monitor, 0u);
    ASSERT_NE(sink, monitor);
    const auto monitorInfo = registry.device(monitor);
    // name keeps the title, while the UID and backendName use the unique server name.
    EXPECT_EQ(monitorInfo->name, "KORU PW Null");
    EXPECT_EQ(monitorInfo->inputChannels, 2u);
    EXPECT_EQ(monitorInfo->outputChannels, 0u);
    EXPECT_EQ(monitorInfo->backendName, "koru_pwnull.monitor");
    EXPECT_EQ(monitorInfo->channelMap, "front-left,front-right");
    EXPECT_FALSE(registry.device(sink)->hasInputs());
}

TEST_F(ServerNamedDevices, UidsSavedUnderTitlesFindTheirDevice) {
    ASSERT_TRUE(registry.refresh());
    const struct {
        const char* former;
        const char* now;
    } cases[] = {
        {"pulse:Monitor of Null Output", "pulse:auto_null.monitor"},
        {"pulse:KORU PW Null", "pulse:koru_pwnull.monitor"}, // the input of the two
        {"pulse:USB Mic", "pulse:alsa_input.usb"},
        {"pulse:USB Mic#2", "pulse:alsa_input.usb-2"},
        {"pulse:USB Mic#3", nullptr},
        {"pulse:Nothing", nullptr},
        {"alsa:USB Mic", nullptr},
    };
    for (const auto& c : cases) {
        // Old UIDs built from titles still resolve: a title shared by a sink and its monitor finds
        // the one with inputs, "#2" finds the second device with that title, and a third, an
        // unknown title or another backend's prefix finds nothing.
        const std::uint32_t expected = c.now ? registry.deviceForUID(c.now) : 0u;
        EXPECT_EQ(registry.deviceForUID(c.former), expected) << c.former;
    }
}

// The back-end's own thread hands its list over; the list changes, and its listeners run, on the
// main thread only.
TEST_F(ServerNamedDevices, AListPublishedFromAnotherThreadIsTakenInOnTheMainThread) {
    const QThread* main = QThread::currentThread();
    std::vector<const QThread*> listenedOn;
    const auto listener =
        registry.addListListener([&] { listenedOn.push_back(QThread::currentThread()); });
    // publishHardware is called from a thread of its own and joined; the registry does not show
    // the list at once, and the test then waits with spinUntil until it does.
    std::thread server([&] { registry.publishHardware(plugged); });
    server.join();
    EXPECT_EQ(registry.deviceForUID("pulse:koru_pwnull.monitor"), 0u) << "not before the main loop";
    ASSERT_TRUE(koru::test::spinUntil(
        [&] { return registry.deviceForUID("pulse:koru_pwnull.monitor") != 0; }));
    ASSERT_EQ(listenedOn.size(), 1u);
    EXPECT_EQ(listenedOn.front(), main);

    // A server that goes takes its devices with it; the virtual ones stay.
    std::thread([&] { registry.publishHardware({}); }).join();
    ASSERT_TRUE(koru::test::spinUntil([&] { return listenedOn.size() == 2; }));
    EXPECT_EQ(registry.deviceForUID("pulse:koru_pwnull.monitor"), 0u);
    EXPECT_EQ(registry.defaultInputDevice(), registry.virtualInputDevice());
    registry.removeListener(listener);
}

TEST(AudioBackend, NamesParseCaseInsensitivelyAndAnythingElseIsAutomatic) {
    using koru::platform::audioBackendFromName;
    struct Case {
        const char* name;
        AudioBackend expected;
    };
    // Names are trimmed and compared ignoring case; an empty or unknown name gives back the
    // default passed in, here Alsa.
    for (const Case& c :
         {Case{"virtual", AudioBackend::Virtual}, Case{"PULSE", AudioBackend::Pulse},
          Case{" jack ", AudioBackend::Jack}, Case{"alsa", AudioBackend::Alsa},
          Case{"", AudioBackend::Alsa}, Case{"oss", AudioBackend::Alsa}})
        EXPECT_EQ(audioBackendFromName(c.name, AudioBackend::Alsa), c.expected) << c.name;
    EXPECT_EQ(koru::platform::chooseAudioBackend(), AudioBackend::Virtual)
        << "the test main sets KORU_AUDIO_API=virtual";
}
