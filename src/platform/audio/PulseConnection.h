#pragma once

// Internal to the PulseAudio sources: the only ones that include libpulse's headers.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace koru::platform {

// One connection to a PulseAudio server (PipeWire's PulseAudio service too) on a threaded main
// loop of its own. No call here waits on the server: requests are queued on the connection and
// answered on the loop's thread, where every callback runs with the loop's lock held. The lock
// is held by the loop thread only while it dispatches (never while it polls), so taking it from
// another thread waits at most for one callback, whatever the server does.
class PulseConnection {
public:
    // Loop thread, lock held: the context moved to `state`.
    using StateHandler = std::function<void(pa_context_state_t state)>;
    // Loop thread, lock held.
    using TimerHandler = std::function<void()>;

    explicit PulseConnection(const char* clientName);
    // Ends the loop thread (it is woken from its poll, not waiting on the server) and frees the
    // context. Never from the loop thread.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Whether the loop could be made and its thread runs.
    bool valid() const { return m_running; }

    // Lock held (or before start()): drops the current context, if any, and connects a new one;
    // the handler hears its states. False when the server cannot even be asked (the reason is in
    // lastError()).
    bool connect(StateHandler handler);
    // Lock held: disconnects and drops the context; its handler is not called again.
    void disconnect();
    pa_context* context() const { return m_context; } // lock held
    pa_mainloop_api* api() const;
    std::string lastError() const; // lock held

    // A one-shot timer on the loop thread; a connection has as many as its users make. Every call
    // with the loop's lock held. It must be cancelled before its connection ends (a destroyed
    // timer is cancelled).
    class Timer {
    public:
        explicit Timer(PulseConnection& connection) : m_connection(connection) {}
        ~Timer() { cancel(); }
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;

        // Runs `handler` once after `microseconds`, replacing the one waiting, if any.
        void start(std::uint64_t microseconds, TimerHandler handler);
        void cancel();
        bool pending() const { return m_event != nullptr; }

    private:
        static void fired(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                          void* self);

        PulseConnection& m_connection;
        pa_time_event* m_event = nullptr;
        TimerHandler m_handler;
    };

    // Takes the loop's lock for the scope; not on the loop thread (its callbacks hold it).
    class Lock {
    public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* m_loop;
    };

private:
    static void contextState(pa_context* context, void* self);

    std::string m_clientName;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    StateHandler m_stateHandler;
    bool m_running = false;
};

// Runs `body` where no exception may pass: inside a libpulse callback, whose C frames it would
// unwind through. What escapes is logged under `where`; false then.
void reportCallbackFailure(const char* where, const char* what) noexcept;

template <typename Body> bool insideCallback(const char* where, Body&& body) noexcept {
    try {
        body();
        return true;
    } catch (const std::exception& error) {
        reportCallbackFailure(where, error.what());
    } catch (...) {
        reportCallbackFailure(where, "an unknown exception");
    }
    return false;
}

// The property list of a client of ours: name and icon, so mixers show who is there.
pa_proplist* makeKoruProplist(const char* mediaName);

} // namespace koru::platform
