#include "platform/audio/PulseConnection.h"

#include "platform/audio/RealtimeScheduling.h"
#include "platform/log/Log.h"

#include <pulse/timeval.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace koru::platform {

namespace {

// The process that listens on the server's socket, from the credentials a connection of our own
// gets: libpulse keeps its socket to itself. Non-blocking, so a stalled server costs nothing (a
// full backlog refuses at once). 0 when the server is not reached through a local socket.
pid_t listeningProcess(const char* server) {
    if (!server)
        return 0;
    std::string_view address(server);
    // "{machine id}unix:/path", as the library may spell it.
    if (address.starts_with('{')) {
        const auto end = address.find('}');
        if (end == std::string_view::npos)
            return 0;
        address.remove_prefix(end + 1);
    }
    if (address.starts_with("unix:"))
        address.remove_prefix(5);
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    if (!address.starts_with('/') || address.size() >= sizeof socketAddress.sun_path)
        return 0;
    std::memcpy(socketAddress.sun_path, address.data(), address.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    pid_t process = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) ==
        0) {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0)
            process = credentials.pid;
    }
    ::close(fd);
    return process;
}

} // namespace

PulseConnection::PulseConnection(const char* clientName) : m_clientName(clientName) {
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop)
        return;
    pa_threaded_mainloop_set_name(m_loop, "KORU pulse");
    m_running = pa_threaded_mainloop_start(m_loop) >= 0;
}

PulseConnection::~PulseConnection() {
    if (!m_loop)
        return;
    if (m_running) {
        {
            Lock lock(*this);
            disconnect();
        }
        pa_threaded_mainloop_stop(m_loop);
    } else {
        disconnect();
    }
    pa_threaded_mainloop_free(m_loop);
}

pa_mainloop_api* PulseConnection::api() const {
    return m_loop ? pa_threaded_mainloop_get_api(m_loop) : nullptr;
}

bool PulseConnection::connect(StateHandler handler) {
    disconnect();
    if (!m_running)
        return false;
    pa_proplist* properties = makeKoruProplist(nullptr);
    m_context = pa_context_new_with_proplist(api(), m_clientName.c_str(), properties);
    pa_proplist_free(properties);
    if (!m_context)
        return false;
    m_stateHandler = std::move(handler);
    pa_context_set_state_callback(m_context, &PulseConnection::contextState, this);
    // Never start a server as a side effect: KORU measures what the user runs.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false; // the state handler has heard FAILED
    return true;
}

void PulseConnection::disconnect() {
    if (!m_context)
        return;
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
    m_stateHandler = nullptr;
}

std::string PulseConnection::lastError() const {
    if (!m_context)
        return "no connection to the sound server";
    return pa_strerror(pa_context_errno(m_context));
}

void PulseConnection::contextState(pa_context* context, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (context != connection->m_context || !connection->m_stateHandler)
        return;
    insideCallback("the connection's state", [&] {
        const pa_context_state_t state = pa_context_get_state(context);
        // Our audio threads are placed below the server's (read when they ask).
        if (state == PA_CONTEXT_READY)
            RealtimeScheduling::shared().noteServer(
                {RealtimeScheduling::SoundServer::Kind::Pulse, 0,
                 listeningProcess(pa_context_get_server(context))});
        // The handler may replace the context (a reconnect): it runs from a copy.
        const StateHandler handler = connection->m_stateHandler;
        handler(state);
    });
}

void PulseConnection::Timer::start(std::uint64_t microseconds, TimerHandler handler) {
    pa_mainloop_api* loopApi = m_connection.api();
    if (!loopApi)
        return;
    m_handler = std::move(handler);
    // The loop's public timers run on the wall clock; a clock step only moves one retry.
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, microseconds);
    if (m_event)
        loopApi->time_restart(m_event, &when);
    else
        m_event = loopApi->time_new(loopApi, &when, &Timer::fired, this);
}

void PulseConnection::Timer::cancel() {
    if (!m_event)
        return;
    m_connection.api()->time_free(m_event);
    m_event = nullptr;
    m_handler = nullptr;
}

void PulseConnection::Timer::fired(pa_mainloop_api* loopApi, pa_time_event* event, const timeval*,
                                   void* self) {
    auto* timer = static_cast<Timer*>(self);
    if (event != timer->m_event)
        return;
    // One shot: the handler may start the next one.
    loopApi->time_free(event);
    timer->m_event = nullptr;
    TimerHandler handler = std::move(timer->m_handler);
    timer->m_handler = nullptr;
    if (handler)
        insideCallback("a timer", handler);
}

void reportCallbackFailure(const char* where, const char* what) noexcept {
    try {
        log::error("Sound server client: {} failed: {}", where, what);
    } catch (...) {
        // Nothing is left to tell it with; the caller's own flag says it failed.
    }
}

PulseConnection::Lock::Lock(PulseConnection& connection) : m_loop(connection.m_loop) {
    if (m_loop)
        pa_threaded_mainloop_lock(m_loop);
}

PulseConnection::Lock::~Lock() {
    if (m_loop)
        pa_threaded_mainloop_unlock(m_loop);
}

pa_proplist* makeKoruProplist(const char* mediaName) {
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "KORU");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "audio.koru.KORU");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "koru");
    if (mediaName) {
        pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, mediaName);
        pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "production");
    }
    return properties;
}

} // namespace koru::platform
