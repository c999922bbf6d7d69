#include "platform/audio/PulseConnection.h"

#include <pulse/timeval.h>

namespace koru::platform {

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
            cancelTimer();
            disconnect();
        }
        pa_threaded_mainloop_stop(m_loop);
    } else {
        cancelTimer();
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
    // The handler may replace the context (a reconnect): it runs from a copy.
    const StateHandler handler = connection->m_stateHandler;
    handler(pa_context_get_state(context));
}

void PulseConnection::setTimer(std::uint64_t microseconds, TimerHandler handler) {
    pa_mainloop_api* loopApi = api();
    if (!loopApi)
        return;
    m_timerHandler = std::move(handler);
    // The loop's public timers run on the wall clock; a clock step only moves one retry.
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, microseconds);
    if (m_timer)
        loopApi->time_restart(m_timer, &when);
    else
        m_timer = loopApi->time_new(loopApi, &when, &PulseConnection::timerFired, this);
}

void PulseConnection::cancelTimer() {
    if (!m_timer)
        return;
    api()->time_free(m_timer);
    m_timer = nullptr;
    m_timerHandler = nullptr;
}

void PulseConnection::timerFired(pa_mainloop_api* loopApi, pa_time_event* event, const timeval*,
                                 void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    if (event != connection->m_timer)
        return;
    // One shot: the handler may set the next one.
    loopApi->time_free(event);
    connection->m_timer = nullptr;
    const TimerHandler handler = std::move(connection->m_timerHandler);
    connection->m_timerHandler = nullptr;
    if (handler)
        handler();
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
