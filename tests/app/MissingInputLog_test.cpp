/*
 * Tests that MissingInputLog writes a warning line when a DeviceRegistry has no input device: once
 * at construction and again each time inputs go. A JACK registry reads a list of probed devices
 * that the test edits between refresh calls. The asserts expect refresh to return true when the
 * devices changed and false when they did not. LogCapture counts the lines. An optional callback
 * tells the log whether the engine is waiting for the user's device, which changes the wording.
 */
#include "support/LogCapture.h"

#include "app/MissingInputLog.h"
#include "platform/audio/DeviceRegistry.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using koru::MissingInputLog;
using koru::platform::AudioBackend;
using koru::platform::DeviceRegistry;
using koru::test::LogCapture;

// One device with two inputs and two outputs at 48 kHz, enough to count as an input device.
DeviceRegistry::ProbedDevice capturePorts() {
    DeviceRegistry::ProbedDevice device;
    device.name = "system";
    device.inputChannels = 2;
    device.outputChannels = 2;
    device.sampleRates = {48000};
    device.preferredSampleRate = 48000;
    return device;
}

constexpr const char* kWarning =
    "Audio devices: No JACK input device found: KORU measures the Virtual Input.";

TEST(MissingInputLog, WarnsAtStartAndEachTimeTheInputsGo) {
    std::vector<DeviceRegistry::ProbedDevice> plugged;
    DeviceRegistry jack(AudioBackend::Jack, [&] { return std::optional(plugged); });
    // The registry is refreshed before the log watches it, so the log starts from the registry's
    // real state.
    jack.refresh();
    LogCapture log;
    // Constructing the log while there are no inputs must write one warning at once.
    const MissingInputLog watch(jack);
    EXPECT_EQ(log.count(kWarning), 1) << "a run that starts without inputs says so";

    plugged = {capturePorts()};
    ASSERT_TRUE(jack.refresh());
    EXPECT_EQ(log.count(kWarning), 1);

    for (int pulled = 1; pulled <= 2; ++pulled) {
        plugged.clear();
        ASSERT_TRUE(jack.refresh());
        // A second refresh with nothing changed returns false and must not warn again. Over the
        // two rounds the count goes to 2, then 3.
        EXPECT_FALSE(jack.refresh());
        EXPECT_EQ(log.count(kWarning), 1 + pulled) << "one line per loss, however often re-read";
        plugged = {capturePorts()};
        ASSERT_TRUE(jack.refresh());
    }
}

TEST(MissingInputLog, StaysQuietWhileInputsAreThereAndForTheVirtualBackEnd) {
    std::vector<DeviceRegistry::ProbedDevice> plugged = {capturePorts()};
    DeviceRegistry jack(AudioBackend::Jack, [&] { return std::optional(plugged); });
    jack.refresh();
    // A Virtual back end with no probe callback.
    DeviceRegistry virtualOnly(AudioBackend::Virtual, {});
    virtualOnly.refresh();
    LogCapture log;
    const MissingInputLog jackLog(jack);
    const MissingInputLog virtualLog(virtualOnly);
    // A shared substring matches both wordings, so neither warning may appear while inputs are
    // present.
    EXPECT_EQ(log.count("input device found"), 0);

    plugged.clear();
    ASSERT_TRUE(jack.refresh());
    EXPECT_EQ(log.count(kWarning), 1);
}

// The user's device went with every other input: the engine waits for it and measures nothing,
// and the log must not claim the virtual input stands in.
TEST(MissingInputLog, AnAwaitedDeviceIsNotSaidToBeStoodInFor) {
    std::vector<DeviceRegistry::ProbedDevice> plugged = {capturePorts()};
    DeviceRegistry jack(AudioBackend::Jack, [&] { return std::optional(plugged); });
    jack.refresh();
    LogCapture log;
    bool awaiting = false;
    // The callback is read when the inputs go, so setting awaiting after construction still takes
    // effect.
    const MissingInputLog watch(jack, [&] { return awaiting; });
    awaiting = true;
    plugged.clear();
    ASSERT_TRUE(jack.refresh());
    EXPECT_EQ(log.count("Audio devices: No JACK input device found: KORU measures nothing until "
                        "its input device is back."),
              1);
    EXPECT_EQ(log.count(kWarning), 0);
}

} // namespace
