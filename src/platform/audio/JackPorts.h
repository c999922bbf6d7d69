#pragma once

#include <string>
#include <vector>

namespace koru::platform {

// One port of a JACK graph as the devices are made of it.
struct JackPortFacts {
    std::string name; // "client:port"
    std::string client;
    bool output = false; // data can be read from it
    bool physical = false;
};

// A JACK client offered as a device: the ports a capture reads and a playback feeds.
struct JackDevicePorts {
    std::string client;
    std::vector<std::string> capture;  // output ports of the client
    std::vector<std::string> playback; // input ports of the client
    bool hardwareCapture = false;      // capture from physical ports (else a sink's monitor)
};

// Which of the graph's clients are devices, in the order their first port is listed. Capture
// comes from a client's physical output ports, or, for a sink (a client with physical input
// ports and no physical outputs), from its other output ports: its monitor. An application's
// output ports (a media player's, our own streams') are never a capture device, and only
// physical input ports are played into.
std::vector<JackDevicePorts> jackDevicesOf(const std::vector<JackPortFacts>& ports);

} // namespace koru::platform
