#pragma once

#include "platform/audio/DeviceRegistry.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace koru::platform {

class PulseConnection;

// Keeps the device list of a PulseAudio server (or PipeWire's PulseAudio service) on the
// connection's own thread: sinks are outputs, sources are inputs (monitors included), each under
// the server's unique name with its description as the title. Changes come by subscription; a
// server that goes away is connected to again every second, and one that stops answering for a
// few seconds (stalled) counts as gone until it answers again. Whatever happens, the current
// list is published: empty while the server is gone or stalled.
class PulseDeviceMonitor {
public:
    // Connection thread. Must not block; the list is the whole of the server's devices.
    using Publish = std::function<void(std::vector<DeviceRegistry::ProbedDevice> devices)>;

    static constexpr std::uint64_t kTickMicroseconds = 1'000'000;
    static constexpr std::uint64_t kStalledMicroseconds = 3'000'000;

    explicit PulseDeviceMonitor(Publish publish);
    ~PulseDeviceMonitor();
    PulseDeviceMonitor(const PulseDeviceMonitor&) = delete;
    PulseDeviceMonitor& operator=(const PulseDeviceMonitor&) = delete;

    // The rates offered for every device: the server converts whatever a stream asks for.
    static const std::vector<unsigned>& offeredRates();

private:
    struct State;
    std::unique_ptr<State> m_state;
    std::unique_ptr<PulseConnection> m_connection; // goes first: its thread calls into m_state
};

} // namespace koru::platform
