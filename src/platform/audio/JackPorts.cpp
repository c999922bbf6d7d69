/*
 * Turns a flat list of JACK ports into devices: ports are grouped by client in the order each
 * client first appears, split into physical outputs, other outputs and physical inputs, then each
 * client becomes one device.
 */
#include "platform/audio/JackPorts.h"

#include <algorithm>

namespace koru::platform {

std::vector<JackDevicePorts> jackDevicesOf(const std::vector<JackPortFacts>& ports) {
    struct Client {
        std::string name;
        std::vector<std::string> physicalOut, otherOut, physicalIn;
    };
    std::vector<Client> clients;
    for (const JackPortFacts& port : ports) {
        auto it = std::find_if(clients.begin(), clients.end(),
                               [&](const Client& c) { return c.name == port.client; });
        if (it == clients.end()) {
            clients.push_back({port.client, {}, {}, {}});
            it = std::prev(clients.end());
        }
        // Non-physical input ports are dropped: nothing is played into them.
        if (port.output)
            (port.physical ? it->physicalOut : it->otherOut).push_back(port.name);
        else if (port.physical)
            it->physicalIn.push_back(port.name);
    }
    std::vector<JackDevicePorts> devices;
    for (Client& c : clients) {
        JackDevicePorts device;
        device.client = c.name;
        device.hardwareCapture = !c.physicalOut.empty();
        if (device.hardwareCapture)
            device.capture = std::move(c.physicalOut);
        else if (!c.physicalIn.empty())
            device.capture = std::move(c.otherOut); // a sink's monitor
        device.playback = std::move(c.physicalIn);
        // A client with only non-physical outputs and no physical inputs ends with both lists
        // empty and is left out.
        if (!device.capture.empty() || !device.playback.empty())
            devices.push_back(std::move(device));
    }
    return devices;
}

} // namespace koru::platform
