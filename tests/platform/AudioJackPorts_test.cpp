/*
 * Checks that jackDevicesOf groups JACK port facts into one device per client, in the order each
 * client first appears. Each table case builds a port list with the port helper and compares every
 * device's client, capture names, playback names and hardware-capture flag with an Expected row.
 * The cases show output ports becoming capture and input ports becoming playback. Clients whose
 * ports are neither physical nor monitors yield no device, and a physical capture port displaces a
 * same-named client's monitor.
 */
#include "platform/audio/JackPorts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using koru::platform::JackDevicePorts;
using koru::platform::jackDevicesOf;
using koru::platform::JackPortFacts;

namespace {

// Fills the facts in the order full name, client, output flag, physical flag; the full name joins
// client and port with a colon, so ("system", "capture_1") gives "system:capture_1".
JackPortFacts port(const std::string& client, const std::string& name, bool output, bool physical) {
    return {client + ":" + name, client, output, physical};
}

// client, capture ports, playback ports, whether the capture is a device's own.
struct Expected {
    std::string client;
    std::vector<std::string> capture;
    std::vector<std::string> playback;
    bool hardwareCapture;
};

} // namespace

TEST(JackPorts, OnlyCapturePortsAndSinkMonitorsAreInputs) {
    struct Case {
        const char* what;
        std::vector<JackPortFacts> ports;
        std::vector<Expected> devices;
    };
    // In the last case Null's playback port comes after system's capture, yet Null's device stays
    // first because its monitor port was listed first.
    const Case cases[] = {
        {"jackd's sound card",
         {port("system", "capture_1", true, true), port("system", "capture_2", true, true),
          port("system", "playback_1", false, true)},
         {{"system", {"system:capture_1", "system:capture_2"}, {"system:playback_1"}, true}}},
        {"a sink: its monitor captures what is played into it",
         {port("Null", "playback_FL", false, true), port("Null", "monitor_FL", true, false),
          port("Null", "monitor_FR", true, false)},
         {{"Null", {"Null:monitor_FL", "Null:monitor_FR"}, {"Null:playback_FL"}, false}}},
        {"a player listed first, and our own capture and playback streams: no devices",
         {port("paplay", "output_FL", true, false), port("KORU", "in_1", false, false),
          port("KORU-01", "out_1", true, false)},
         {}},
        {"a card whose source and sink share a name: its capture, not its monitor",
         {port("Card", "capture_FL", true, true), port("Card", "playback_FL", false, true),
          port("Card", "monitor_FL", true, false)},
         {{"Card", {"Card:capture_FL"}, {"Card:playback_FL"}, true}}},
        {"ports of a client listed apart keep the client's first place",
         {port("Null", "monitor_FL", true, false), port("system", "capture_1", true, true),
          port("Null", "playback_FL", false, true)},
         {{"Null", {"Null:monitor_FL"}, {"Null:playback_FL"}, false},
          {"system", {"system:capture_1"}, {}, true}}},
    };
    for (const Case& c : cases) {
        // Labels any failure below with the case's description.
        SCOPED_TRACE(c.what);
        const std::vector<JackDevicePorts> devices = jackDevicesOf(c.ports);
        // Stops the test before the loop could index past the shorter of the two vectors.
        ASSERT_EQ(devices.size(), c.devices.size());
        for (std::size_t i = 0; i < devices.size(); ++i) {
            EXPECT_EQ(devices[i].client, c.devices[i].client);
            EXPECT_EQ(devices[i].capture, c.devices[i].capture);
            EXPECT_EQ(devices[i].playback, c.devices[i].playback);
            EXPECT_EQ(devices[i].hardwareCapture, c.devices[i].hardwareCapture);
        }
    }
}
