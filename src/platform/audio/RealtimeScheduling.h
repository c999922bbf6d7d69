#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace koru::platform {

// Audio threads run ahead of the machine's ordinary work, so that a busy machine cannot hold
// them off for long: through the desktop's real-time broker (rtkit on the system bus) where it
// grants it, else as SCHED_FIFO where the process's limits allow it, else at normal priority.
// A thread that already runs real-time (a sound library made it so) is left as it is.
//
// Each thread role's outcome is logged once, and again only when it changes: "audio engine
// thread: SCHED_FIFO priority 3".
//
// Our threads stay below the sound server's own, so that a long engine pass never holds off the
// server on a busy core: the threads that hand audio to the server or take it from it (feeders)
// run just below it, and the threads that run the engine's pass one step below those, so that
// the engine never holds up the thread that fills its ring. JACK gives its clients' threads a
// priority of its own: a feeder runs there (the library's process thread already does), the
// engine one below. A server reached through the PulseAudio protocol (PulseAudio, or PipeWire's
// service) is found through its socket, and its threads' highest real-time priority read; ours
// go below it. Where nothing is known of the server, feeders ask for kFallbackCeiling and the
// engine one below: the lowest priority the common servers give themselves or their clients by
// default is 5 (PulseAudio's own, JACK's clients under a server at 10), so we stay under any of
// them as set up out of the box. A server that runs without real time at all (a JACK server
// started so) has none of ours above it: they stay at normal priority.
//
// A thread that was granted real time and is later found without it (the broker took it back
// from a process it judged runaway) is logged once per role: "audio engine thread: no longer
// real-time (demoted by the system)", and again only after a later grant. The requester looks
// every watch interval; tests call checkDemotions().
//
// Where rtkit grants, the kernel bounds how long a real-time thread may run without sleeping
// (RLIMIT_RTTIME): SIGXCPU at the soft limit, SIGKILL at the hard one. An overrun must never end
// KORU: the thread that gets SIGXCPU while real-time goes back to normal priority at once
// (demoteOverrunningThread(), from the program's signal handling), long before the hard limit,
// and the demotion is logged as an overrun and told to the demotion listener. Long work on a
// real-time thread pauses a moment every longestRealtimeRun(), so that it never gets there.
//
// A thread of ours asks at its start, before its loop (makeThisThreadRealtime), unless it has
// work from its first moment (the engine thread, whose ring fills as soon as the stream runs): it
// queues its request (request()), as a sound library's thread does in its first callback
// (CallbackThreadPriority). Queuing never waits: a requester thread of this object asks and logs.
class RealtimeScheduling {
public:
    static constexpr int kFallbackCeiling = 4;
    static constexpr int kBrokerTimeoutMs = 1000;
    static constexpr std::size_t kQueueSlots = 16;
    // How often the system's scheduling looks for demoted threads.
    static constexpr std::chrono::milliseconds kWatchInterval{1000};
    // The reason of a demotion that an overrun caused.
    static constexpr const char* kOverrunReason = "overrun";

    // Demoted: granted once, found without real time later.
    enum class Route { Broker, Scheduler, Inherited, Normal, Demoted };
    // Where a thread stands: a feeder hands audio to a server or a device or takes it from one
    // (a stream's callback thread, the null output); the engine tier runs the engine's pass (the
    // engine thread, the virtual input, the outage pacer).
    enum class Tier { Feeder, Engine };

    // The sound server our threads must stay below, as a back-end last found it.
    struct SoundServer {
        enum class Kind { None, Jack, Pulse };
        Kind kind = Kind::None;
        // JACK: the priority its clients' threads run at; 0 when it runs without real time.
        int clientPriority = 0;
        // PulseAudio protocol: the server's process; 0 when it could not be found.
        pid_t process = 0;
    };

    // What a thread is asked at: `below` steps under the lower of `ceiling` and the most the
    // route allows, never under 1.
    struct Ask {
        int ceiling = kFallbackCeiling;
        int below = 0;
        int under(int most) const;
    };
    struct Outcome {
        Route route = Route::Normal;
        int priority = 0;
        std::string reason; // why real time was not granted (Normal only)
        bool granted() const { return route != Route::Normal && route != Route::Demoted; }
    };

    // What the machine is asked. Every call on a thread that may wait: the broker's is bounded
    // by kBrokerTimeoutMs.
    class Backend {
    public:
        struct Answer {
            bool granted = false;
            int priority = 0;
            std::string reason; // when not granted
            bool gone = false;  // current() only: the thread has ended
        };
        virtual ~Backend() = default;
        // Granted when `thread` already runs with a real-time policy.
        virtual Answer current(pid_t thread) = 0;
        virtual Answer broker(pid_t thread, Ask ask) = 0;
        virtual Answer scheduler(pid_t thread, Ask ask) = 0;
        // The highest real-time priority among `process`'s threads: 0 when none runs real-time,
        // nothing when they cannot be read.
        virtual std::optional<int> processPriority(pid_t process) = 0;
    };

    // What `tier` is asked at beside `server`, whose threads run at `serverPriority` (the
    // PulseAudio protocol's, as read; nothing when unknown). Nothing: stay at normal priority.
    static std::optional<Ask> plan(const SoundServer& server, std::optional<int> serverPriority,
                                   Tier tier);

    // rtkit at `busAddress` (empty: the system bus), then sched_setscheduler.
    static std::unique_ptr<Backend> systemBackend(std::string busAddress = {});

    // Looks for demoted threads every `watchInterval` (zero: only when checkDemotions() is called).
    explicit RealtimeScheduling(std::unique_ptr<Backend> backend,
                                std::chrono::milliseconds watchInterval = {});
    ~RealtimeScheduling(); // ends the requester; queued requests are dropped
    RealtimeScheduling(const RealtimeScheduling&) = delete;
    RealtimeScheduling& operator=(const RealtimeScheduling&) = delete;

    // The system's; lives as long as the process. First reached off any audio thread.
    static RealtimeScheduling& shared();

    // A back-end found the server it talks to (not on an audio callback: it takes a lock).
    // Threads asked for from then on are placed below it.
    void noteServer(const SoundServer& server);
    SoundServer server() const;

    // Asks for `thread` now, waiting for the answer, and logs the outcome.
    Outcome makeThreadRealtime(pid_t thread, const char* role, Tier tier);
    Outcome makeThisThreadRealtime(const char* role, Tier tier);

    // From any thread, a library's audio callback too: never waits, allocates or logs. The
    // requester asks for `thread` soon after. `role` must live as long as the process (a
    // literal). False when the queue is full: the thread stays as it is.
    bool request(pid_t thread, const char* role, Tier tier) noexcept;

    // Asks after every role's last thread that was granted real time; one that runs without it
    // now is noted (and logged) as demoted, one that has ended is no longer looked at. Not on an
    // audio thread: it waits for a question to the machine under way.
    void checkDemotions();

    // Told of every demotion checkDemotions() logs, on the thread that runs it (the requester),
    // with whether an overrun caused it. Must not wait for the requester. Empty: none.
    using DemotionListener = std::function<void(const std::string& role, bool overran)>;
    void setDemotionListener(DemotionListener listener);

    // The last outcome for `role`; nothing before its first answer.
    std::optional<Outcome> outcome(const std::string& role) const;
    // Requests the requester has answered.
    std::uint64_t answered() const noexcept { return m_answered.load(std::memory_order_acquire); }

    static std::string describe(const char* role, const Outcome& outcome);

private:
    struct Slot {
        std::atomic<int> state{0}; // kFree, kFilling, kReady
        pid_t thread = 0;
        const char* role = nullptr;
        Tier tier = Tier::Feeder;
    };

    // A role's last outcome, and the thread it was for (0 once that thread is known to be gone).
    struct Entry {
        Outcome outcome;
        pid_t thread = 0;
    };

    Outcome decide(pid_t thread, Tier tier);
    void note(const std::string& role, pid_t thread, const Outcome& outcome);
    void runRequester() noexcept;
    void waitForRequests(std::uint32_t seen, std::chrono::nanoseconds most) noexcept;
    void wakeRequester(bool everyone) noexcept;

    std::unique_ptr<Backend> m_backend;
    // Lock order: m_backendMutex before m_serverMutex; m_outcomesMutex is never held with either.
    std::mutex m_backendMutex;        // one question to the machine at a time; guards m_ceilingLine
    std::string m_ceilingLine;        // the last said of where our threads stand
    mutable std::mutex m_serverMutex; // guards m_server
    SoundServer m_server;
    mutable std::mutex m_outcomesMutex; // guards m_outcomes
    std::map<std::string, Entry> m_outcomes;
    std::mutex m_listenerMutex; // guards m_demotionListener; taken after m_outcomesMutex is let go
    DemotionListener m_demotionListener;
    const std::chrono::milliseconds m_watchInterval;
    std::array<Slot, kQueueSlots> m_slots;
    std::atomic<std::uint32_t> m_posted{0}; // moved by every request; the requester waits on it
    std::atomic<std::uint64_t> m_answered{0};
    std::atomic<bool> m_stop{false};
    std::thread m_requester; // last: starts once everything above exists
};

// The thread's kernel id; cheap after the first call on a thread.
pid_t currentThreadId() noexcept;

// From a SIGXCPU handler (async-signal-safe): when the calling thread runs real-time, it goes back
// to normal priority, the run-time limit's soft value is put back for the next overrun, and the
// overrun is counted. False for a thread at normal priority (the signal was no overrun).
bool demoteOverrunningThread() noexcept;
// Overruns demoted so far in this process.
std::uint64_t realtimeOverruns() noexcept;
// A thread that asks for real time lets SIGXCPU in (a sound library's thread may block every
// signal), so that an overrun demotes it instead of the hard limit killing the process.
void letOverrunSignalsIn() noexcept;

// The longest a real-time thread of ours works without sleeping, in nanoseconds: well below the
// run-time limit's soft value where one is set.
inline constexpr std::int64_t kLongestRealtimeRun = 20'000'000;
inline constexpr std::int64_t kRealtimePause = 200'000;
std::int64_t longestRealtimeRun() noexcept;
// Sleeps kRealtimePause: the kernel counts a real-time thread's run afresh after any sleep, and
// the machine's other threads get the processor meanwhile.
void pauseRealtimeRun() noexcept;

// Bounds a loop of long work on a real-time thread: rested() after every wait that slept,
// pauseIfLong() between two pieces of work. Times on the thread's own clock.
class RealtimeRunBound {
public:
    explicit RealtimeRunBound(std::int64_t now) : m_since(now) {}
    void rested(std::int64_t now) noexcept { m_since = now; }
    // True when it paused: the work had run longestRealtimeRun() since the last rest.
    bool pauseIfLong(std::int64_t now) noexcept {
        if (now - m_since < longestRealtimeRun())
            return false;
        pauseRealtimeRun();
        m_since = now;
        return true;
    }

private:
    std::int64_t m_since;
};

// The calling thread of ours, at its start (see RealtimeScheduling::makeThisThreadRealtime).
RealtimeScheduling::Outcome makeThisThreadRealtime(const char* role, RealtimeScheduling::Tier tier);

// The thread a sound library calls a stream back on (a feeder): the first callback on each new
// thread queues its request. Made off the audio thread; noteCallback() on it.
class CallbackThreadPriority {
public:
    explicit CallbackThreadPriority(const char* role,
                                    RealtimeScheduling& scheduling = RealtimeScheduling::shared())
        : m_role(role), m_scheduling(scheduling) {}

    // The library's callback: after the first call on a thread, one comparison.
    void noteCallback() noexcept {
        const pid_t self = currentThreadId();
        if (m_thread.load(std::memory_order_relaxed) == self)
            return;
        letOverrunSignalsIn();
        if (m_scheduling.request(self, m_role, RealtimeScheduling::Tier::Feeder))
            m_thread.store(self, std::memory_order_relaxed);
    }

private:
    const char* m_role;
    RealtimeScheduling& m_scheduling;
    std::atomic<pid_t> m_thread{0};
};

} // namespace koru::platform
