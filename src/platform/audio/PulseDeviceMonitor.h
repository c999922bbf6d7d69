#pragma once

#include "platform/audio/DeviceRegistry.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace koru::platform {

class PulseConnection;

// How a device monitor paces itself, and what a test may put between it and the server.
struct PulseMonitorSettings {
    // The server is asked this often whether it answers.
    std::uint64_t tickMicroseconds = 1'000'000;
    // Unanswered this long, the list counts as stale: kept, but not known to be current.
    std::uint64_t staleMicroseconds = 3'000'000;
    // A handshake not finished within the first time is given up and tried again, given twice
    // as long each time up to the last: every try a stopped server never took stays in its queue
    // of connections, and once that is full, other clients' connects wait there.
    std::uint64_t handshakeMicroseconds = 3'000'000;
    std::uint64_t lastHandshakeMicroseconds = 30'000'000;
    // A listing that failed is asked for again after the first delay, doubling up to the last.
    std::uint64_t firstRetryMicroseconds = 100'000;
    std::uint64_t lastRetryMicroseconds = 5'000'000;

    // Tests, on the connection's thread: what becomes of each answer of the server's, to a ping
    // or to a listing: delivered, never heard (a control side that stalls while the streams
    // deliver), or turned into an error.
    enum class Reply { Ping, Listing };
    enum class Answer { Deliver, Drop, Fail };
    std::function<Answer(Reply)> answer;
    // Tests, on the connection's thread: each connection tried with the time its handshake gets,
    // each listing asked for, each one answered in full, and each retry with its delay.
    std::function<void(std::uint64_t handshakeMicroseconds)> connecting;
    std::function<void()> queried;
    std::function<void()> listed;
    std::function<void(std::uint64_t microseconds)> retryScheduled;
};

// Keeps the device list of a PulseAudio server (or PipeWire's PulseAudio service) on the
// connection's own thread: sinks are outputs, sources are inputs (monitors included), each under
// the server's unique name with its description as the title. Changes come by subscription.
// Devices leave the list only when the server says so or the connection ends; a server that goes
// away is connected to again every second. One whose control side stops answering (busy loading
// a module, switching a Bluetooth profile) while its streams may still deliver leaves the list
// as it was, marked stale until it answers again.
class PulseDeviceMonitor {
public:
    // Connection thread. Must not block; the list is the whole of the server's devices.
    using Publish = std::function<void(std::vector<DeviceRegistry::ProbedDevice> devices)>;
    // Connection thread: the list turned stale, or current again.
    using MarkStale = std::function<void(bool stale)>;

    PulseDeviceMonitor(Publish publish, MarkStale markStale, PulseMonitorSettings settings = {});
    ~PulseDeviceMonitor(); // stop()
    PulseDeviceMonitor(const PulseDeviceMonitor&) = delete;
    PulseDeviceMonitor& operator=(const PulseDeviceMonitor&) = delete;

    // Ends the connection and joins its thread; nothing is published after. Waits at most for
    // one callback to finish, never for the server. Not from the connection's thread; again is
    // a no-op.
    void stop();

    // The rates offered for every device: the server converts whatever a stream asks for. A
    // constant table: the connection's thread may read it while the process exits.
    static std::span<const unsigned> offeredRates();

private:
    struct State;
    std::unique_ptr<PulseConnection> m_connection;
    std::unique_ptr<State> m_state; // its timers and listing live on m_connection
};

} // namespace koru::platform
