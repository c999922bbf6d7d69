#include "platform/audio/JackStream.h"

#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioStreamError.h"
#include "platform/audio/CallbackGate.h"
#include "platform/audio/JackPorts.h"
#include "platform/audio/RealtimeScheduling.h"
#include "platform/dispatch/ThreadEntry.h"
#include "platform/log/Log.h"

#include <jack/jack.h>
#include <jack/thread.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <thread>
#include <utility>

namespace koru::platform {

namespace {

constexpr unsigned kMaxPeriod = 16384;

// How long the caller of an open waits for the client: a server that answers is done by then,
// and a stalled one costs the caller no more.
constexpr auto kOpenWait = std::chrono::milliseconds(60);

std::atomic<int> g_openClients{0};

void ignoreJackText(const char*) {}

// Opens a client of ours; null with the reason when the server is not there or refuses. Without
// a server the library would only complain (or wait on a stalled one), so it is asked first
// unless the caller just did.
jack_client_t* openClient(const char* name, std::string* error, bool serverSeen = false) {
    if (!serverSeen && !jackServerRunning()) {
        *error = "no JACK server is running";
        return nullptr;
    }
    static const bool quiet = [] {
        // Never let a client launch a server as a side effect, and keep the library's
        // complaints (a refused client, a vanished server) off our stderr.
        ::setenv("JACK_NO_START_SERVER", "1", 0);
        jack_set_error_function(&ignoreJackText);
        jack_set_info_function(&ignoreJackText);
        return true;
    }();
    (void)quiet;
    jack_status_t status{};
    jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
    if (!client) {
        *error = fmt::format("the JACK server refused a client (status {:#x})", unsigned(status));
        return nullptr;
    }
    g_openClients.fetch_add(1);
    return client;
}

// What the server gives its clients' threads, for ours to stay at or below. jackd's library
// answers before activation, no priority meaning a server without real time; noted then, so a
// process thread never asks before it is known (asking blind, it took a real-time priority
// beside a server without one, and read back as the server's). PipeWire's library answers no
// priority yet runs the process thread it made for an active client real-time: its scheduling
// is read once the client is active.
void noteServerPriority(jack_client_t* client, bool active) {
    int priority = jack_client_real_time_priority(client);
    if (priority < 1 && !jackLibraryIsPipeWire())
        priority = 0;
    else if (priority < 1) {
        if (!active)
            return;
        const pthread_t thread = jack_client_thread_id(client);
        int policy = 0;
        sched_param parameters{};
        if (!thread || pthread_getschedparam(thread, &policy, &parameters) != 0)
            return;
        policy &= ~SCHED_RESET_ON_FORK;
        priority = policy == SCHED_FIFO || policy == SCHED_RR ? parameters.sched_priority : 0;
    }
    RealtimeScheduling::shared().noteServer(
        {RealtimeScheduling::SoundServer::Kind::Jack, priority, 0});
}

void closeClient(jack_client_t* client) {
    jack_client_close(client);
    g_openClients.fetch_sub(1);
}

std::vector<JackPortFacts> readPorts(jack_client_t* client) {
    std::vector<JackPortFacts> facts;
    const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
    if (!names)
        return facts;
    for (const char** name = names; *name; ++name) {
        const jack_port_t* port = jack_port_by_name(client, *name);
        if (!port)
            continue;
        JackPortFacts f;
        f.name = *name;
        const std::string shortName = jack_port_short_name(port);
        if (shortName.size() >= f.name.size())
            continue;
        f.client = f.name.substr(0, f.name.size() - shortName.size() - 1);
        const int flags = jack_port_flags(port);
        f.output = (flags & JackPortIsOutput) != 0;
        f.physical = (flags & JackPortIsPhysical) != 0;
        facts.push_back(std::move(f));
    }
    jack_free(names);
    return facts;
}

// Runs `body` on a detached thread of its own; inline when no thread can be had.
template <class Body> void detach(const char* name, Body body) {
    try {
        std::thread([name, body]() mutable { runThreadBody(name, body, {}); }).detach();
    } catch (const std::system_error&) {
        body();
    }
}

// The device poll's own client, open from one listing to the next: every client opened or closed
// has the server rebuild its graph. Port registrations tell when the ports must be read again; a
// server that goes away drops the client, and the next listing opens one on whatever server runs
// then. Lives as long as the process.
struct ListingClient {
    std::mutex mutex;                // one listing at a time; guards the three below
    jack_client_t* client = nullptr; // not counted in g_openClients: no stream's
    std::vector<JackPortFacts> ports;
    std::atomic<bool> stale{true}; // set on the library's notification thread
    std::atomic<bool> gone{false}; // likewise
    // A notification the server never sends (a client it stopped telling on a loaded machine)
    // must not leave the list as it was for good: the ports are read again after this long
    // whatever was heard.
    static constexpr std::chrono::seconds kReadAtLeastEvery{4};
    std::chrono::steady_clock::time_point readAt{};

    static void portRegistered(jack_port_id_t, int, void* context) noexcept {
        static_cast<ListingClient*>(context)->stale.store(true);
    }
    // Flags only: the library ends this thread once the callback returns, and closing the
    // client from here, or from a thread started here, would end it inside the callback.
    static void serverGone(jack_status_t, const char*, void* context) noexcept {
        auto* self = static_cast<ListingClient*>(context);
        self->stale.store(true);
        self->gone.store(true);
    }
    // A client left open on a server that went away keeps the library's hold on that server,
    // and every client the process opens next (a stream's, on the server started again) fails:
    // dropped before any other client of ours opens.
    void dropIfGone() {
        std::lock_guard lock(mutex);
        if (gone.load())
            close();
    }

    // Under the mutex: the client, opened when there is none; null with the reason otherwise.
    jack_client_t* openedClient(std::string* error) {
        if (client && gone.load()) {
            jack_client_close(client);
            client = nullptr;
        }
        if (client)
            return client;
        client = openClient("KORU devices", error, true);
        if (!client)
            return nullptr;
        g_openClients.fetch_sub(1);
        gone.store(false);
        stale.store(true);
        jack_on_info_shutdown(client, &ListingClient::serverGone, this);
        // Only an active client hears of ports; without a process callback jackd never runs it
        // (PipeWire's library does, see readPortsOnce).
        if (jack_set_port_registration_callback(client, &ListingClient::portRegistered, this) !=
                0 ||
            jack_activate(client) != 0) {
            jack_client_close(client);
            client = nullptr;
            *error = "the JACK server refused the listing client's callbacks";
            return nullptr;
        }
        noteServerPriority(client, false);
        return client;
    }
    void close() {
        if (client)
            jack_client_close(client);
        client = nullptr;
        ports.clear();
    }
};

ListingClient& listingClient() {
    static auto* shared = new ListingClient;
    return *shared;
}

// PipeWire's library runs an active client at every period of its graph, ports or none (23
// wake-ups a second at 2048 frames, seen): there a listing opens a client for itself alone.
std::optional<std::pair<unsigned, std::vector<JackPortFacts>>> readPortsOnce() {
    if (!jackServerRunning())
        return std::pair<unsigned, std::vector<JackPortFacts>>{};
    std::string error;
    jack_client_t* client = openClient("KORU devices", &error, true);
    if (!client) {
        log::warn("Listing JACK devices failed: {}", error);
        return std::nullopt;
    }
    auto read = std::make_pair(unsigned(jack_get_sample_rate(client)), readPorts(client));
    closeClient(client);
    return read;
}

std::optional<std::pair<unsigned, std::vector<JackPortFacts>>> readListedPorts() {
    if (jackLibraryIsPipeWire())
        return readPortsOnce();
    ListingClient& listing = listingClient();
    std::lock_guard lock(listing.mutex);
    // No server: no devices (and no client library call that would only complain). A client of
    // ours that has not heard of the server going answers for it.
    if ((!listing.client || listing.gone.load()) && !jackServerRunning()) {
        listing.close();
        return std::pair<unsigned, std::vector<JackPortFacts>>{};
    }
    std::string error;
    jack_client_t* client = listing.openedClient(&error);
    if (!client) {
        log::warn("Listing JACK devices failed: {}", error);
        return std::nullopt;
    }
    // Cleared before the read, so that a port registered meanwhile has it read again next time.
    const auto now = std::chrono::steady_clock::now();
    if (listing.stale.exchange(false) || now - listing.readAt >= ListingClient::kReadAtLeastEvery) {
        listing.ports = readPorts(client);
        listing.readAt = now;
    }
    return std::make_pair(unsigned(jack_get_sample_rate(client)), listing.ports);
}

} // namespace

std::optional<std::vector<DeviceRegistry::ProbedDevice>> enumerateJackDevices() {
    const auto read = readListedPorts();
    if (!read)
        return std::nullopt;
    const auto& [rate, ports] = *read;

    const std::vector<JackDevicePorts> devices = jackDevicesOf(ports);
    // The automatic input: a capture device first, else a sink's monitor.
    std::ptrdiff_t input = -1;
    for (const bool hardware : {true, false}) {
        const auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) {
            return !d.capture.empty() && d.hardwareCapture == hardware;
        });
        if (it != devices.end()) {
            input = it - devices.begin();
            break;
        }
    }
    const auto output = std::find_if(devices.begin(), devices.end(),
                                     [](const auto& d) { return !d.playback.empty(); }) -
                        devices.begin();
    std::vector<DeviceRegistry::ProbedDevice> list;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        DeviceRegistry::ProbedDevice p;
        p.name = devices[i].client;
        p.inputChannels = std::uint32_t(devices[i].capture.size());
        p.outputChannels = std::uint32_t(devices[i].playback.size());
        p.sampleRates = {rate};
        p.preferredSampleRate = rate;
        p.isDefaultInput = std::ptrdiff_t(i) == input;
        p.isDefaultOutput = std::ptrdiff_t(i) == output;
        list.push_back(std::move(p));
    }
    return list;
}

int openJackClients() {
    return g_openClients.load();
}

struct JackStream::Core {
    enum class State { Opening, Open, Failed };

    Owner* owner;
    std::string device;
    bool capture;
    unsigned channels;
    unsigned sampleRate;

    // Stands between the library's threads and the owner: closed when the owner goes.
    CallbackGate ownerGate;
    // Whether process calls reach the owner; stop() waits out a call under way.
    std::atomic<bool> running{false};
    std::atomic<int> inProcess{0};
    std::atomic<unsigned> period{0};
    // The process thread is the server library's: real time where the server runs so, else
    // asked for from its first call. Set before the client opens.
    std::optional<CallbackThreadPriority> priority;

    // Written by the opening thread before the client is activated, then read-only.
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> ports;
    std::vector<float*> buffers;

    std::mutex mutex; // guards the below
    std::condition_variable changed;
    State state = State::Opening;
    std::string error;
    bool abandoned = false; // the stream went while its client was still opening

    void tellOwner(const char* reason) noexcept {
        if (ownerGate.enter()) {
            owner->fail(reason);
            ownerGate.leave();
        }
    }

    static int processCallback(jack_nframes_t frames, void* context) noexcept {
        auto& core = *static_cast<Core*>(context);
        core.priority->noteCallback();
        for (unsigned c = 0; c < core.channels; ++c)
            core.buffers[c] = static_cast<float*>(jack_port_get_buffer(core.ports[c], frames));
        bool delivered = false;
        // Counted before running is read: either stop() sees this call, or the call sees the
        // stream stopped.
        core.inProcess.fetch_add(1);
        if (core.running.load() && core.ownerGate.enter()) {
            core.owner->process(core.buffers.data(), core.channels, frames);
            core.ownerGate.leave();
            delivered = true;
        }
        core.inProcess.fetch_sub(1, std::memory_order_release);
        if (!delivered && !core.capture) {
            for (unsigned c = 0; c < core.channels; ++c)
                std::fill_n(core.buffers[c], frames, 0.0f);
        }
        return 0;
    }

    static int periodCallback(jack_nframes_t frames, void* context) noexcept {
        static_cast<Core*>(context)->period.store(frames, std::memory_order_relaxed);
        return 0;
    }

    static int xrunCallback(void* context) noexcept {
        auto& core = *static_cast<Core*>(context);
        if (core.ownerGate.enter()) {
            core.owner->xrun();
            core.ownerGate.leave();
        }
        return 0;
    }

    static void threadInitCallback(void* context) noexcept {
        pthread_setname_np(pthread_self(),
                           static_cast<Core*>(context)->capture ? "JACK capture" : "JACK playback");
    }

    static void shutdownCallback(jack_status_t, const char*, void* context) noexcept {
        static_cast<Core*>(context)->tellOwner(kServerGone);
    }

    // The opening thread: a client with our ports, activated and connected to the device's.
    std::string openClientForStream() {
        listingClient().dropIfGone();
        std::string reason;
        client = openClient("KORU", &reason);
        if (!client)
            return reason;
        const unsigned serverRate = jack_get_sample_rate(client);
        if (serverRate != sampleRate)
            return fmt::format("the JACK server runs at {} Hz, not {} Hz", serverRate, sampleRate);
        const std::vector<JackDevicePorts> devices = jackDevicesOf(readPorts(client));
        const auto it = std::find_if(devices.begin(), devices.end(),
                                     [&](const auto& d) { return d.client == device; });
        if (it == devices.end())
            return fmt::format("the device \"{}\" is gone", device);
        const std::vector<std::string>& targets = capture ? it->capture : it->playback;
        if (targets.size() < channels)
            return fmt::format("the device \"{}\" has {} channels, not {}", device, targets.size(),
                               channels);
        buffers.assign(channels, nullptr);
        for (unsigned c = 0; c < channels; ++c) {
            const std::string name = fmt::format("{}_{}", capture ? "in" : "out", c + 1);
            jack_port_t* port = jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                   capture ? JackPortIsInput : JackPortIsOutput, 0);
            if (!port)
                return fmt::format("the JACK server refused the port {}", name);
            ports.push_back(port);
        }
        period.store(jack_get_buffer_size(client));
        if (jack_set_process_callback(client, &processCallback, this) != 0 ||
            jack_set_buffer_size_callback(client, &periodCallback, this) != 0 ||
            jack_set_xrun_callback(client, &xrunCallback, this) != 0)
            return "the JACK server refused the stream's callbacks";
        jack_on_info_shutdown(client, &shutdownCallback, this);
        // The library's process thread is made by the opening thread and would carry its name.
        jack_set_thread_init_callback(client, &threadInitCallback, this);
        noteServerPriority(client, false);
        if (jack_activate(client) != 0)
            return "the JACK server did not activate the stream";
        noteServerPriority(client, true);
        for (unsigned c = 0; c < channels; ++c) {
            const char* mine = jack_port_name(ports[c]);
            const int result = capture ? jack_connect(client, targets[c].c_str(), mine)
                                       : jack_connect(client, mine, targets[c].c_str());
            if (result != 0 && result != EEXIST)
                return fmt::format("the JACK server did not connect {}", targets[c]);
        }
        return {};
    }

    static void open(const std::shared_ptr<Core>& core) {
        std::string reason = core->openClientForStream();
        if (!reason.empty() && core->client) {
            closeClient(core->client);
            core->client = nullptr;
        }
        bool abandoned = false;
        {
            std::lock_guard lock(core->mutex);
            core->state = reason.empty() ? State::Open : State::Failed;
            core->error = reason;
            abandoned = core->abandoned;
        }
        core->changed.notify_all();
        if (abandoned) {
            if (core->client)
                closeClient(core->client);
            return;
        }
        if (!reason.empty()) {
            log::warn("JACK stream on \"{}\": {}", core->device, reason);
            core->tellOwner(kOpenFailed);
        }
    }
};

JackStream::JackStream(Owner& owner, const std::string& device, bool capture, unsigned channels,
                       double sampleRate)
    : m_core(std::make_shared<Core>()) {
    Core& core = *m_core;
    core.owner = &owner;
    core.device = device;
    core.capture = capture;
    core.channels = channels;
    core.sampleRate = unsigned(sampleRate);
    core.priority.emplace(capture ? "JACK capture" : "JACK playback");
    if (channels == 0)
        throw AudioStreamError(kAudioDeviceUnsupportedFormatError, "no channels asked for");
    detach("JACK open", [core = m_core] { Core::open(core); });
    std::unique_lock lock(core.mutex);
    core.changed.wait_for(lock, kOpenWait, [&] { return core.state != Core::State::Opening; });
    if (core.state == Core::State::Failed) {
        const std::string reason = core.error;
        lock.unlock();
        core.ownerGate.close();
        throw AudioStreamError(kAudioHardwareBadDeviceError, reason);
    }
}

JackStream::~JackStream() {
    stop();
    m_core->ownerGate.close();
    std::lock_guard lock(m_core->mutex);
    switch (m_core->state) {
    case Core::State::Opening:
        m_core->abandoned = true; // the opening thread closes the client
        break;
    case Core::State::Open:
        // A stalled server holds the closing thread, never the caller.
        detach("JACK close", [core = m_core] { closeClient(core->client); });
        break;
    case Core::State::Failed:
        break;
    }
}

void JackStream::start() {
    {
        std::lock_guard lock(m_core->mutex);
        if (m_core->state == Core::State::Failed)
            throw AudioStreamError(kAudioHardwareNotRunningError, m_core->error);
    }
    m_core->running.store(true);
}

void JackStream::stop() noexcept {
    m_core->running.store(false);
    // A process call never blocks: this waits for one period's work at most.
    while (m_core->inProcess.load() != 0)
        std::this_thread::yield();
}

std::uint32_t JackStream::periodFrames() const {
    return m_core->period.load(std::memory_order_relaxed);
}

JackInputStream::JackInputStream(const std::string& device, std::uint32_t channels,
                                 double sampleRate, std::uint32_t requestedFrames, Sink& sink)
    : m_sink(sink), m_channels(channels), m_sampleRate(sampleRate),
      m_requestedFrames(requestedFrames), m_pace(MonotonicClock::system(), sampleRate),
      m_stream(std::make_unique<JackStream>(static_cast<JackStream::Owner&>(*this), device, true,
                                            channels, sampleRate)) {}

JackInputStream::~JackInputStream() {
    m_stream.reset();
}

void JackInputStream::start() {
    m_pace = StreamPaceWatch(MonotonicClock::system(), m_sampleRate);
    m_stall.reset();
    m_started.store(true, std::memory_order_release);
    m_stream->start();
}

void JackInputStream::stop() noexcept {
    m_stream->stop();
    // A stopped stream is silent by intent, not stalled.
    m_started.store(false, std::memory_order_release);
}

std::uint32_t JackInputStream::periodFrames() const {
    const std::uint32_t granted = m_stream->periodFrames();
    return granted ? granted : m_requestedFrames;
}

void JackInputStream::checkProgress(std::int64_t nowNanoseconds) noexcept {
    if (!m_started.load(std::memory_order_acquire) || failed()) {
        m_stall.reset();
        return;
    }
    if (m_stall.stalled(m_deliveries.load(std::memory_order_relaxed), nowNanoseconds))
        markFailed(kStoppedDelivering);
}

void JackInputStream::process(float* const* buffers, std::uint32_t channels,
                              std::uint32_t frames) noexcept {
    m_deliveries.fetch_add(1, std::memory_order_relaxed);
    if (failed())
        return; // nothing of a failed stream is audio
    if (frames == 0 || frames > kMaxPeriod) {
        // A period we cannot take: a gap, counted like one, that keeps its place.
        noteOverflow();
        m_sink.lost(frames);
        return;
    }
    if (!m_pace.admit(frames)) {
        markFailed(kFasterThanRealTime);
        return;
    }
    m_sink.deliver(buffers, channels, frames);
}

JackOutputStream::JackOutputStream(const std::string& device, std::uint32_t channels,
                                   double sampleRate, std::uint32_t requestedFrames, Source& source)
    : m_source(source), m_channels(channels), m_sampleRate(sampleRate),
      m_requestedFrames(requestedFrames),
      m_stream(std::make_unique<JackStream>(static_cast<JackStream::Owner&>(*this), device, false,
                                            channels, sampleRate)) {}

JackOutputStream::~JackOutputStream() {
    m_stream.reset();
}

void JackOutputStream::start() {
    m_stream->start();
}

void JackOutputStream::stop() noexcept {
    m_stream->stop();
}

std::uint32_t JackOutputStream::periodFrames() const {
    const std::uint32_t granted = m_stream->periodFrames();
    return granted ? granted : m_requestedFrames;
}

void JackOutputStream::process(float* const* buffers, std::uint32_t channels,
                               std::uint32_t frames) noexcept {
    if (failed()) {
        for (std::uint32_t c = 0; c < channels; ++c)
            std::fill_n(buffers[c], frames, 0.0f);
        return;
    }
    m_source.pull(buffers, channels, frames);
}

} // namespace koru::platform
