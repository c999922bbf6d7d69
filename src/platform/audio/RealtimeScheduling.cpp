/*
 * Gets audio threads real-time scheduling on Linux and watches that they keep it. A requester
 * thread, started by the constructor, takes requests that request() posts lock-free into fixed
 * slots, answers each through decide(), and every watch interval runs checkDemotions() to find
 * granted threads that have lost their policy. decide() tries in turn: already real-time, rtkit
 * over a private system-bus connection, then sched_setscheduler directly, with the priority kept
 * below the sound server's. Before rtkit is asked, the process's RLIMIT_RTTIME is bounded, and
 * SIGXCPU at the soft limit demotes the overrunning thread, recording it in a signal-safe table so
 * a later demotion can be reported as an overrun. Outcomes are kept per role and logged only when
 * their description changes.
 */
#include "platform/audio/RealtimeScheduling.h"

#include "platform/log/Log.h"

#include <dbus/dbus.h>

#include <fmt/format.h>

#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace koru::platform {

namespace {

// Slot states for request(): a poster claims a free slot by compare-exchange to kFilling, fills
// it, then publishes kReady; the requester copies it out and returns it to kFree, so it never
// reads a half-filled slot.
constexpr int kFree = 0;
constexpr int kFilling = 1;
constexpr int kReady = 2;

constexpr const char* kRtkitService = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";
// Used only when neither the constructor's argument nor DBUS_SYSTEM_BUS_ADDRESS gives an address.
constexpr const char* kDefaultSystemBus = "unix:path=/var/run/dbus/system_bus_socket";

// Under the thread checker the program runs many times slower than real time: a real-time
// thread that can never catch up would keep the rest of the process off the processor.
#if defined(__SANITIZE_THREAD__)
constexpr const char* kNotAsked = "not asked in a build under the thread checker";
#else
// Null lets broker() and scheduler() ask as usual; non-null is returned as their refusal reason.
constexpr const char* kNotAsked = nullptr;
#endif

using Answer = RealtimeScheduling::Backend::Answer;

// A refusal always carries priority 0 and a reason for the log.
Answer refused(std::string reason) {
    return {false, 0, std::move(reason)};
}

// Turns an errno value into text through the standard generic category.
std::string errorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// ---- rtkit's limit on how long a real-time thread may run without sleeping -------------------

std::atomic<rlim_t> g_softRunLimit{RLIM_INFINITY};

// The threads the last overruns demoted, for the requester to tell an overrun from a demotion
// by someone else; written by the signal handler, so a fixed table of atomics.
constexpr std::size_t kOverrunSlots = 8;
// The slot written is the overrun count modulo kOverrunSlots, so the eight latest overrunning
// threads are kept; 0 marks an empty slot.
std::array<std::atomic<pid_t>, kOverrunSlots> g_overrunThreads{};
// Overruns so far; the value before each increment picks that overrun's slot.
std::atomic<std::uint64_t> g_overruns{0};
static_assert(std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<std::uint64_t>::is_always_lock_free);

// True while the thread is among the last eight overruns recorded and has not been granted anew
// since.
bool overranRecently(pid_t thread) {
    return std::any_of(g_overrunThreads.begin(), g_overrunThreads.end(),
                       [thread](const std::atomic<pid_t>& slot) { return slot.load() == thread; });
}

// Clears each slot holding this thread by compare-exchange, so a slot the signal handler has
// meanwhile given to another thread is left as it is.
void forgetOverrun(pid_t thread) {
    for (std::atomic<pid_t>& slot : g_overrunThreads) {
        pid_t expected = thread;
        slot.compare_exchange_strong(expected, 0);
    }
}

// SIGXCPU handler; whether a thread was demoted is not needed here.
void onOverrunSignal(int) {
    demoteOverrunningThread();
}

// rtkit grants only to a process whose real-time threads may run at most `microseconds` without
// sleeping. False with the reason when the limit cannot be set.
bool boundRealtimeRuns(std::int64_t microseconds, std::string* reason) {
    // Both limits are in microseconds of CPU time a real-time thread may use without blocking.
    rlimit now{};
    if (getrlimit(RLIMIT_RTTIME, &now) != 0) {
        *reason = "its run-time limit could not be read";
        return false;
    }
    // The hard limit becomes rtkit's maximum (at least 1) but never rises above the current hard
    // limit.
    const rlim_t hard =
        std::min<rlim_t>(now.rlim_max, rlim_t(std::max<std::int64_t>(microseconds, 1)));
    // Soft limit at three quarters of the hard one, never above the current soft one: for 200000
    // µs, 200000 / 4 * 3 = 150000, so SIGXCPU arrives well before the kernel ends the process at
    // the hard limit.
    const rlim_t soft = std::min<rlim_t>(now.rlim_cur, hard / 4 * 3);
    // Both limits already as wanted: nothing is set or installed.
    if (now.rlim_max == hard && now.rlim_cur == soft)
        return true;
    // Stored before the limit is set, so a demotion from the soft limit can put that limit back.
    g_softRunLimit.store(soft, std::memory_order_relaxed);
    // The program's signal handling demotes an overrunning thread itself; a process without it
    // gets this handler, so that the soft limit never ends it.
    struct sigaction previous {};
    // Only the default action, which ends the process, is replaced; an installed handler or
    // SIG_IGN is kept.
    if (sigaction(SIGXCPU, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL) {
        struct sigaction demote {};
        demote.sa_handler = &onOverrunSignal;
        sigemptyset(&demote.sa_mask);
        // System calls the signal interrupts resume instead of failing with EINTR.
        demote.sa_flags = SA_RESTART;
        sigaction(SIGXCPU, &demote, nullptr);
    }
    const rlimit wanted{soft, hard};
    if (setrlimit(RLIMIT_RTTIME, &wanted) != 0) {
        *reason = fmt::format("its run-time limit could not be set ({})", errorText(errno));
        return false;
    }
    return true;
}

// ---- the system bus, through libdbus on a private connection ---------------------------------

struct BusError {
    // Owns a DBusError for one scope, freed on every return path.
    BusError() { dbus_error_init(&error); }
    ~BusError() { dbus_error_free(&error); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    DBusError error;
};

// Lets Message release its reference when it goes out of scope.
struct MessageDeleter {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageDeleter>;

// One connection for one request, closed afterwards: nothing of it outlives the request.
class BusConnection {
public:
    // Takes over a private connection, null when opening it failed.
    explicit BusConnection(DBusConnection* connection) : m_connection(connection) {}
    ~BusConnection() {
        if (m_connection) {
            // libdbus requires a private connection to be closed before its last reference is
            // dropped.
            dbus_connection_close(m_connection);
            dbus_connection_unref(m_connection);
        }
    }
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    // False when the bus could not be opened.
    explicit operator bool() const { return m_connection != nullptr; }

    // Sends `call` and waits at most kBrokerTimeoutMs for its reply; null with `error` set.
    Message call(DBusMessage* call, BusError& error) {
        // Blocks the calling thread; no main loop is involved, since the connection serves only
        // this request.
        return Message(dbus_connection_send_with_reply_and_block(
            m_connection, call, RealtimeScheduling::kBrokerTimeoutMs, &error.error));
    }

private:
    DBusConnection* m_connection;
};

// What a failed call to rtkit says, for the log.
std::string brokerError(const BusError& error) {
    // The error's name is null when nothing set it.
    const std::string name = error.error.name ? error.error.name : "";
    // Neither running nor startable on the bus.
    if (name == DBUS_ERROR_SERVICE_UNKNOWN || name == DBUS_ERROR_NAME_HAS_NO_OWNER)
        return "rtkit is not on the system bus";
    if (name == DBUS_ERROR_NO_REPLY || name == DBUS_ERROR_TIMEOUT)
        return fmt::format("rtkit did not answer within {} ms",
                           RealtimeScheduling::kBrokerTimeoutMs);
    // The error's message when there is one, else its name.
    return fmt::format("rtkit refused: {}", error.error.message ? error.error.message : name);
}

// An integer property of rtkit's, whichever width it is sent in.
std::optional<std::int64_t> rtkitProperty(BusConnection& bus, const char* name,
                                          std::string* reason) {
    // Properties.Get(interface, property) on rtkit's object; the reply holds a single variant.
    Message get(dbus_message_new_method_call(kRtkitService, kRtkitPath,
                                             "org.freedesktop.DBus.Properties", "Get"));
    // dbus_message_append_args takes the address of each string pointer.
    const char* interface = kRtkitService;
    if (!get || !dbus_message_append_args(get.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING,
                                          &name, DBUS_TYPE_INVALID)) {
        *reason = "out of memory";
        return std::nullopt;
    }
    BusError error;
    const Message reply = bus.call(get.get(), error);
    if (!reply) {
        *reason = brokerError(error);
        return std::nullopt;
    }
    DBusMessageIter arguments;
    DBusMessageIter value;
    if (!dbus_message_iter_init(reply.get(), &arguments) ||
        dbus_message_iter_get_arg_type(&arguments) != DBUS_TYPE_VARIANT) {
        *reason = fmt::format("rtkit's {} is not a value", name);
        return std::nullopt;
    }
    dbus_message_iter_recurse(&arguments, &value);
    // Accepts a 32- or 64-bit integer and widens either to 64 bits.
    switch (dbus_message_iter_get_arg_type(&value)) {
    case DBUS_TYPE_INT32: {
        dbus_int32_t number = 0;
        dbus_message_iter_get_basic(&value, &number);
        return number;
    }
    case DBUS_TYPE_INT64: {
        dbus_int64_t number = 0;
        dbus_message_iter_get_basic(&value, &number);
        return number;
    }
    default:
        *reason = fmt::format("rtkit's {} is not an integer", name);
        return std::nullopt;
    }
}

class SystemBackend final : public RealtimeScheduling::Backend {
public:
    // The address comes from the argument, else a non-empty DBUS_SYSTEM_BUS_ADDRESS, else
    // kDefaultSystemBus.
    explicit SystemBackend(std::string busAddress) : m_busAddress(std::move(busAddress)) {
        if (m_busAddress.empty()) {
            const char* fromEnvironment = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
            m_busAddress =
                fromEnvironment && *fromEnvironment ? fromEnvironment : kDefaultSystemBus;
        }
    }

    // Granted with its priority when the thread runs under SCHED_FIFO or SCHED_RR; `gone` set when
    // the thread no longer exists, which checkDemotions() treats differently from a demotion.
    Answer current(pid_t thread) override {
        // Every thread asked about is one of this process's: an id no longer among them has
        // ended (and may name another process's thread by now).
        if (::access(fmt::format("/proc/self/task/{}", thread).c_str(), F_OK) != 0)
            return {false, 0, "the thread has ended", true};
        // On Linux a thread id here names that one thread.
        const int policy = sched_getscheduler(thread);
        if (policy < 0)
            return {false, 0, errorText(errno), errno == ESRCH};
        // The reset-on-fork flag is masked off, so a policy scheduler() set with it still counts
        // as real-time.
        const int base = policy & ~SCHED_RESET_ON_FORK;
        if (base != SCHED_FIFO && base != SCHED_RR)
            return refused("normal policy");
        sched_param parameters{};
        // Its result goes unchecked: a failure leaves priority 0.
        sched_getparam(thread, &parameters);
        return {true, parameters.sched_priority, {}};
    }

    // Opens a bus connection, greets the bus, reads rtkit's two limits, bounds the run-time limit,
    // then asks rtkit; any step failing refuses with its reason and the connection is closed on
    // return.
    Answer broker(pid_t thread, RealtimeScheduling::Ask ask) override {
        if (kNotAsked)
            return refused(kNotAsked);
        BusError error;
        // A fresh connection for each request, closed when `bus` leaves scope.
        BusConnection bus(dbus_connection_open_private(m_busAddress.c_str(), &error.error));
        if (!bus)
            return refused(fmt::format("no system bus ({})",
                                       error.error.message ? error.error.message : m_busAddress));
        // Registered by hand: the library's own registration waits 25 s on a stalled bus.
        Message hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                   DBUS_INTERFACE_DBUS, "Hello"));
        // A private connection is not registered by opening it, so Hello is sent here, bounded by
        // kBrokerTimeoutMs like every call.
        if (!hello || !bus.call(hello.get(), error))
            return refused(fmt::format("the system bus did not answer ({})",
                                       error.error.message ? error.error.message : "no reply"));
        std::string reason;
        const auto most = rtkitProperty(bus, "MaxRealtimePriority", &reason);
        if (!most)
            return refused(reason);
        const auto runLimit = rtkitProperty(bus, "RTTimeUSecMax", &reason);
        if (!runLimit)
            return refused(reason);
        // rtkit offering no priority at all means asking is pointless.
        if (*most < 1)
            return refused("rtkit grants no real-time priority here");
        // Bounded before asking, so when the limit cannot be set rtkit is never asked.
        if (!boundRealtimeRuns(*runLimit, &reason))
            return refused(reason);
        // Capped at 99, the highest SCHED_FIFO priority on Linux: with MaxRealtimePriority 20,
        // ceiling 50 and below 1, under(20) gives min(50, 20) - 1 = 19.
        const auto granted = std::uint32_t(ask.under(int(std::min<std::int64_t>(*most, 99))));
        Message make(dbus_message_new_method_call(kRtkitService, kRtkitPath, kRtkitService,
                                                  "MakeThreadRealtime"));
        // rtkit takes the thread id as a 64-bit and the priority as a 32-bit unsigned integer.
        const auto id = dbus_uint64_t(thread);
        if (!make || !dbus_message_append_args(make.get(), DBUS_TYPE_UINT64, &id, DBUS_TYPE_UINT32,
                                               &granted, DBUS_TYPE_INVALID))
            return refused("out of memory");
        if (!bus.call(make.get(), error))
            return refused(brokerError(error));
        return {true, int(granted), {}};
    }

    // Sets SCHED_FIFO on the thread directly, relying on privilege or RLIMIT_RTPRIO.
    Answer scheduler(pid_t thread, RealtimeScheduling::Ask ask) override {
        if (kNotAsked)
            return refused(kNotAsked);
        sched_param parameters{};
        // With ceiling 50 and below 1 the ask is 49, then clamped to the policy's range.
        parameters.sched_priority =
            std::clamp(ask.under(sched_get_priority_max(SCHED_FIFO)),
                       sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
        // What this thread starts runs at normal priority.
        const int policy = SCHED_FIFO | SCHED_RESET_ON_FORK;
        if (sched_setscheduler(thread, policy, &parameters) == 0)
            return {true, parameters.sched_priority, {}};
        // Saved before getrlimit can overwrite errno.
        int error = errno;
        rlimit allowed{};
        getrlimit(RLIMIT_RTPRIO, &allowed);
        // Refused while RLIMIT_RTPRIO allows a lower priority: with a limit of 20, ceiling 50 and
        // below 1 the retry asks under(20) = 19.
        if (error == EPERM && allowed.rlim_cur > 0 &&
            allowed.rlim_cur < rlim_t(parameters.sched_priority)) {
            // Below what the limit allows by as much as asked, so the tiers keep their order.
            parameters.sched_priority = ask.under(int(allowed.rlim_cur));
            if (sched_setscheduler(thread, policy, &parameters) == 0)
                return {true, parameters.sched_priority, {}};
            error = errno;
        }
        // A zero limit under EPERM means only privilege could grant it.
        if (error == EPERM && allowed.rlim_cur == 0)
            return refused("SCHED_FIFO is not permitted (no real-time priority limit, no "
                           "privilege)");
        return refused(fmt::format("SCHED_FIFO was refused ({})", errorText(error)));
    }

    // The highest FIFO or RR priority among the process's threads, 0 when none is real-time,
    // nothing when its task directory cannot be read.
    std::optional<int> processPriority(pid_t process) override {
        std::error_code error;
        std::filesystem::directory_iterator tasks(fmt::format("/proc/{}/task", process), error);
        if (error)
            return std::nullopt;
        int highest = 0;
        for (const auto& task : tasks) {
            const std::string name = task.path().filename().string();
            pid_t thread = 0;
            // Only numeric entries name threads.
            if (std::from_chars(name.data(), name.data() + name.size(), thread).ec != std::errc())
                continue;
            // A thread that ended meanwhile has nothing to say.
            const int policy = sched_getscheduler(thread);
            if (policy < 0)
                continue;
            const int base = policy & ~SCHED_RESET_ON_FORK;
            sched_param parameters{};
            if ((base == SCHED_FIFO || base == SCHED_RR) &&
                sched_getparam(thread, &parameters) == 0)
                highest = std::max(highest, parameters.sched_priority);
        }
        return highest;
    }

private:
    std::string m_busAddress;
};

} // namespace

// Demotes the calling thread and records it; it runs inside the SIGXCPU handler too, so errno is
// restored on every path. False when the thread was not real-time.
bool demoteOverrunningThread() noexcept {
    const int saved = errno;
    const int policy = sched_getscheduler(0);
    const int base = policy < 0 ? SCHED_OTHER : policy & ~SCHED_RESET_ON_FORK;
    if (base != SCHED_FIFO && base != SCHED_RR) {
        errno = saved;
        return false;
    }
    sched_param normal{};
    // SCHED_OTHER takes priority 0, which `normal` holds.
    sched_setscheduler(0, SCHED_OTHER, &normal);
    // The kernel moved the soft limit a second on, past the hard one: put it back, so that the
    // next overrun is demoted too instead of reaching the hard limit.
    rlimit limit{};
    const rlim_t soft = g_softRunLimit.load(std::memory_order_relaxed);
    if (soft != RLIM_INFINITY && getrlimit(RLIMIT_RTTIME, &limit) == 0) {
        // Kept at most the hard limit, since setrlimit refuses a soft limit above it.
        limit.rlim_cur = std::min(soft, limit.rlim_max);
        setrlimit(RLIMIT_RTTIME, &limit);
    }
    // The thread id as the kernel knows it, for overranRecently().
    const auto self = pid_t(::syscall(SYS_gettid));
    const std::uint64_t count = g_overruns.fetch_add(1);
    // The pre-increment count picks the slot, so two overruns at once write different slots.
    g_overrunThreads[count % kOverrunSlots].store(self);
    errno = saved;
    return true;
}

// Counts demotions by demoteOverrunningThread since start.
std::uint64_t realtimeOverruns() noexcept {
    return g_overruns.load();
}

// In nanoseconds: the soft limit is in microseconds, hence the factor 1000.
std::int64_t longestRealtimeRun() noexcept {
    const rlim_t soft = g_softRunLimit.load(std::memory_order_relaxed);
    // A third of the soft limit leaves room for one long block after the last look.
    const std::int64_t bound =
        soft == RLIM_INFINITY ? kLongestRealtimeRun : std::int64_t(soft) * 1000 / 3;
    // Never above kLongestRealtimeRun nor below 1 ms: a 150000 µs soft limit gives 150000 * 1000 /
    // 3 = 50 ms.
    return std::max<std::int64_t>(std::min(kLongestRealtimeRun, bound), 1'000'000);
}

// clock_nanosleep returns the error number itself; on EINTR the remaining time is slept, so the
// whole pause passes.
void pauseRealtimeRun() noexcept {
    timespec pause{0, long(kRealtimePause)};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) == EINTR) {
    }
}

// Unblocks SIGXCPU in the calling thread only.
void letOverrunSignalsIn() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGXCPU);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::unique_ptr<RealtimeScheduling::Backend>
RealtimeScheduling::systemBackend(std::string busAddress) {
    // An empty address is resolved by SystemBackend's constructor.
    return std::make_unique<SystemBackend>(std::move(busAddress));
}

// The requester thread starts in the initializer list and runs at once against the members set
// before it.
RealtimeScheduling::RealtimeScheduling(std::unique_ptr<Backend> backend,
                                       std::chrono::milliseconds watchInterval)
    : m_backend(std::move(backend)), m_watchInterval(watchInterval),
      m_requester([this] { runRequester(); }) {}

// Stop flag first, then a change to m_posted so a requester about to wait on the old value returns
// at once, then every waiter is woken before the join.
RealtimeScheduling::~RealtimeScheduling() {
    m_stop.store(true, std::memory_order_release);
    m_posted.fetch_add(1, std::memory_order_release);
    wakeRequester(true);
    m_requester.join();
}

RealtimeScheduling& RealtimeScheduling::shared() {
    // Created on first use and never destroyed, so its requester thread is not joined at exit.
    static RealtimeScheduling* scheduling = new RealtimeScheduling(systemBackend(), kWatchInterval);
    return *scheduling;
}

// Never below 1: ceiling 50, most 20, below 1 gives 19; most 1 gives max(1, 0) = 1.
int RealtimeScheduling::Ask::under(int most) const {
    return std::max(1, std::min(ceiling, most) - below);
}

// Engine threads go one below the others. JACK caps at its client priority, and a client priority
// under 1 means no ask at all; a real-time Pulse server at priority 20 gives a ceiling of 19 (18
// for the engine); otherwise Ask's default ceiling stands.
std::optional<RealtimeScheduling::Ask>
RealtimeScheduling::plan(const SoundServer& server, std::optional<int> serverPriority, Tier tier) {
    Ask ask;
    ask.below = tier == Tier::Engine ? 1 : 0;
    switch (server.kind) {
    case SoundServer::Kind::Jack:
        if (server.clientPriority < 1)
            return std::nullopt;
        ask.ceiling = server.clientPriority;
        break;
    case SoundServer::Kind::Pulse:
        // A server found with no real-time thread may be one whose socket another process
        // handed it (socket activation): that tells nothing, so the fallback stands.
        if (serverPriority && *serverPriority >= 1)
            ask.ceiling = std::max(*serverPriority - 1, 1);
        break;
    case SoundServer::Kind::None:
        break;
    }
    return ask;
}

// Read by decide() on the requester thread, hence the lock.
void RealtimeScheduling::noteServer(const SoundServer& server) {
    std::lock_guard lock(m_serverMutex);
    m_server = server;
}

RealtimeScheduling::SoundServer RealtimeScheduling::server() const {
    std::lock_guard lock(m_serverMutex);
    return m_server;
}

// Holds the backend lock throughout, so decisions and checkDemotions() queries never run together.
RealtimeScheduling::Outcome RealtimeScheduling::decide(pid_t thread, Tier tier) {
    std::lock_guard lock(m_backendMutex);
    if (const Backend::Answer now = m_backend->current(thread); now.granted)
        return {Route::Inherited, now.priority, {}};
    const SoundServer found = server();
    std::optional<int> serverPriority;
    if (found.kind == SoundServer::Kind::Pulse && found.process > 0)
        serverPriority = m_backend->processPriority(found.process);
    const std::optional<Ask> ask = plan(found, serverPriority, tier);
    std::string where;
    if (!ask)
        where = "the JACK server runs without real time: audio threads stay at normal priority";
    else if (found.kind == SoundServer::Kind::Jack)
        where = fmt::format("audio threads at most at the JACK server's client priority {}",
                            ask->ceiling);
    else if (serverPriority && *serverPriority >= 1)
        where = fmt::format("audio threads below the sound server's real-time priority {}",
                            *serverPriority);
    else
        where = fmt::format("the sound server's priority is not known: audio threads at most at "
                            "real-time priority {}",
                            ask->ceiling);
    // Logged only when the ceiling's description changes from the last decision.
    if (where != m_ceilingLine) {
        m_ceilingLine = where;
        log::info("Real-time scheduling: {}", where);
    }
    if (!ask)
        return {Route::Normal, 0, "the sound server runs without real time"};
    const Backend::Answer viaBroker = m_backend->broker(thread, *ask);
    if (viaBroker.granted)
        return {Route::Broker, viaBroker.priority, {}};
    const Backend::Answer viaScheduler = m_backend->scheduler(thread, *ask);
    if (viaScheduler.granted)
        return {Route::Scheduler, viaScheduler.priority, {}};
    // Both refusals are kept, broker's first.
    return {Route::Normal, 0, viaBroker.reason + "; " + viaScheduler.reason};
}

RealtimeScheduling::Outcome RealtimeScheduling::makeThreadRealtime(pid_t thread, const char* role,
                                                                   Tier tier) {
    const Outcome outcome = decide(thread, tier);
    // Logged and stored under the role for outcome() and checkDemotions().
    note(role, thread, outcome);
    return outcome;
}

RealtimeScheduling::Outcome RealtimeScheduling::makeThisThreadRealtime(const char* role,
                                                                       Tier tier) {
    // SIGXCPU must reach this thread before it turns real-time, so the soft limit demotes it
    // instead of leaving the hard limit to end the process.
    letOverrunSignalsIn();
    return makeThreadRealtime(currentThreadId(), role, tier);
}

// Demoted outcomes tell an overrun from the system's own demotion by their reason.
std::string RealtimeScheduling::describe(const char* role, const Outcome& outcome) {
    switch (outcome.route) {
    case Route::Broker:
        return fmt::format("{} thread: real-time priority {} through rtkit", role,
                           outcome.priority);
    case Route::Scheduler:
        return fmt::format("{} thread: SCHED_FIFO priority {}", role, outcome.priority);
    case Route::Inherited:
        return fmt::format("{} thread: already real-time (priority {})", role, outcome.priority);
    case Route::Demoted:
        if (outcome.reason == kOverrunReason)
            return fmt::format("{} thread: no longer real-time (it ran past the system's limit "
                               "without a pause; it goes on at normal priority)",
                               role);
        return fmt::format("{} thread: no longer real-time (demoted by the system)", role);
    case Route::Normal:
        break;
    }
    return fmt::format("{} thread: normal priority (real-time not granted: {})", role,
                       outcome.reason);
}

// Logs only when the role is new or its description changed, so repeating the same priority stays
// quiet.
void RealtimeScheduling::note(const std::string& role, pid_t thread, const Outcome& outcome) {
    const std::string line = describe(role.c_str(), outcome);
    bool changed = false;
    {
        std::lock_guard lock(m_outcomesMutex);
        // The entry is overwritten either way; try_emplace only tells whether the role is new.
        const auto [entry, added] = m_outcomes.try_emplace(role, Entry{outcome, thread});
        changed = added || describe(role.c_str(), entry->second.outcome) != line;
        entry->second = {outcome, thread};
    }
    // Granted anew: a later demotion is news of its own.
    if (outcome.granted())
        forgetOverrun(thread);
    // The stored outcome and the cleared overrun still hold when nothing is logged.
    if (!changed)
        return;
    if (outcome.granted())
        log::info("{}", line);
    else
        log::warn("{}", line);
}

std::optional<RealtimeScheduling::Outcome>
RealtimeScheduling::outcome(const std::string& role) const {
    std::lock_guard lock(m_outcomesMutex);
    const auto found = m_outcomes.find(role);
    if (found == m_outcomes.end())
        return std::nullopt;
    return found->second.outcome;
}

// Copies the granted roles under the outcomes lock, asks the backend without it, then re-checks
// under the lock before marking a role demoted.
void RealtimeScheduling::checkDemotions() {
    std::vector<std::pair<std::string, pid_t>> granted;
    {
        std::lock_guard lock(m_outcomesMutex);
        for (const auto& [role, entry] : m_outcomes) {
            if (entry.outcome.granted() && entry.thread > 0)
                granted.emplace_back(role, entry.thread);
        }
    }
    for (const auto& [role, thread] : granted) {
        Backend::Answer now;
        {
            std::lock_guard lock(m_backendMutex);
            now = m_backend->current(thread);
        }
        if (now.granted)
            continue;
        // Named an overrun only when the thread is in the recent overrun table.
        const Outcome outcome{Route::Demoted, 0,
                              overranRecently(thread) ? kOverrunReason : std::string()};
        bool demoted = false;
        {
            std::lock_guard lock(m_outcomesMutex);
            Entry& entry = m_outcomes[role];
            // Unless the role has moved on to another thread, or been answered anew, meanwhile.
            if (entry.thread != thread || !entry.outcome.granted())
                continue;
            // An ended thread clears only the id, so it is not asked about again; the granted
            // outcome stays.
            if (now.gone) {
                entry.thread = 0;
                continue;
            }
            entry.outcome = outcome;
            demoted = true;
        }
        if (!demoted)
            continue;
        // The listener runs outside the outcomes lock, under its own.
        log::warn("{}", describe(role.c_str(), outcome));
        std::lock_guard lock(m_listenerMutex);
        if (m_demotionListener)
            m_demotionListener(role, outcome.reason == kOverrunReason);
    }
}

void RealtimeScheduling::setDemotionListener(DemotionListener listener) {
    std::lock_guard lock(m_listenerMutex);
    m_demotionListener = std::move(listener);
}

// Lock-free and noexcept; false when every slot is taken. `role` is stored as a pointer, so its
// text must outlive the answer.
bool RealtimeScheduling::request(pid_t thread, const char* role, Tier tier) noexcept {
    for (Slot& slot : m_slots) {
        int expected = kFree;
        if (!slot.state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire,
                                                std::memory_order_relaxed))
            continue;
        slot.thread = thread;
        slot.role = role;
        slot.tier = tier;
        slot.state.store(kReady, std::memory_order_release);
        // Incremented after kReady, so the requester that sees the new count also sees the slot.
        m_posted.fetch_add(1, std::memory_order_release);
        wakeRequester(false);
        return true;
    }
    return false;
}

// The requester sleeps on m_posted's word through the futex itself: the standard wait has no
// time limit, and the watch needs one. A wake is one system call, never a wait.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Wakes one waiter for a request, every waiter for the destructor.
void RealtimeScheduling::wakeRequester(bool everyone) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&m_posted), FUTEX_WAKE_PRIVATE,
              everyone ? INT32_MAX : 1, nullptr, nullptr, 0);
}

// The timeout is relative; zero means none.
void RealtimeScheduling::waitForRequests(std::uint32_t seen,
                                         std::chrono::nanoseconds most) noexcept {
    timespec limit{};
    limit.tv_sec = time_t(most.count() / 1'000'000'000);
    limit.tv_nsec = long(most.count() % 1'000'000'000);
    // Returns at once when m_posted has moved from `seen`; early wakes are harmless.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&m_posted), FUTEX_WAIT_PRIVATE, seen,
              most.count() > 0 ? &limit : nullptr, nullptr, 0);
}

// Answers ready slots, runs the watch when due, then sleeps until a request, the stop or the next
// watch.
void RealtimeScheduling::runRequester() noexcept {
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextWatch = Clock::now() + m_watchInterval;
    for (;;) {
        // Read before the stop flag: a stop (or request) after it changes what is waited on.
        const std::uint32_t seen = m_posted.load(std::memory_order_acquire);
        if (m_stop.load(std::memory_order_acquire))
            return;
        for (Slot& slot : m_slots) {
            if (slot.state.load(std::memory_order_acquire) != kReady)
                continue;
            const pid_t thread = slot.thread;
            const char* role = slot.role;
            const Tier tier = slot.tier;
            // Freed before the answer, so posters can reuse the slot while it is being answered.
            slot.state.store(kFree, std::memory_order_release);
            try {
                makeThreadRealtime(thread, role, tier);
            } catch (...) {
                try {
                    log::error("The real-time request for the {} thread failed", role);
                } catch (...) {
                    // Nothing is left to tell it with; the thread stays as it was.
                }
            }
            // Counts every taken request, including those that failed.
            m_answered.fetch_add(1, std::memory_order_release);
        }
        // A non-positive interval turns the watch off: waits with no time limit.
        if (m_watchInterval.count() <= 0) {
            waitForRequests(seen, {});
            continue;
        }
        if (Clock::now() >= nextWatch) {
            try {
                checkDemotions();
            } catch (...) {
                // Out of memory for the list: the next look may fare better.
            }
            nextWatch = Clock::now() + m_watchInterval;
        }
        // At least one tick, since a zero timeout would mean waiting without limit.
        waitForRequests(seen, std::max(nextWatch - Clock::now(), Clock::duration(1)));
    }
}

// Cached per thread after the first call.
pid_t currentThreadId() noexcept {
    thread_local pid_t id = 0;
    if (id == 0)
        id = gettid();
    return id;
}

RealtimeScheduling::Outcome makeThisThreadRealtime(const char* role,
                                                   RealtimeScheduling::Tier tier) {
    // Goes through the shared instance.
    return RealtimeScheduling::shared().makeThisThreadRealtime(role, tier);
}

} // namespace koru::platform
