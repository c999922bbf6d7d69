// Real-time scheduling for audio threads: the order in which it is asked for, one log line per
// thread role, requests made off a sound library's callback thread, and the real routes: rtkit
// on a private bus (a fake service answering as rtkit does) and SCHED_FIFO from the kernel.

#include "platform/audio/RealtimeScheduling.h"

#include "support/FakeBusService.h"
#include "support/LogCapture.h"
#include "support/PrivateSessionBus.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDBusVariant>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using koru::platform::CallbackThreadPriority;
using koru::platform::currentThreadId;
using koru::platform::RealtimeScheduling;
using Route = RealtimeScheduling::Route;
using Tier = RealtimeScheduling::Tier;
using Answer = RealtimeScheduling::Backend::Answer;

#if defined(__SANITIZE_THREAD__)
constexpr bool kAsksTheMachine = false;
#else
constexpr bool kAsksTheMachine = true;
#endif

// Answers as a test sets it, records who was asked for which thread on which thread, and can
// hold every question until the test lets it go (a broker that takes its time).
class FakeBackend final : public RealtimeScheduling::Backend {
public:
    struct Asked {
        std::string route;
        pid_t thread;
        pid_t askedOn;
    };

    FakeBackend(Answer current, Answer broker, Answer scheduler)
        : m_current(std::move(current)), m_broker(std::move(broker)),
          m_scheduler(std::move(scheduler)) {}

    Answer current(pid_t thread) override { return answer("current", thread, m_current); }
    Answer broker(pid_t thread, RealtimeScheduling::Ask) override {
        return answer("broker", thread, m_broker);
    }
    Answer scheduler(pid_t thread, RealtimeScheduling::Ask) override {
        return answer("scheduler", thread, m_scheduler);
    }
    std::optional<int> processPriority(pid_t) override { return std::nullopt; }

    void hold() {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }
    std::vector<Asked> asked() const {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }
    std::vector<std::string> routes() const {
        std::vector<std::string> names;
        for (const Asked& asked : asked())
            names.push_back(asked.route);
        return names;
    }

private:
    Answer answer(const char* route, pid_t thread, const Answer& given) {
        std::unique_lock lock(m_mutex);
        m_asked.push_back({route, thread, currentThreadId()});
        m_changed.wait(lock, [&] { return !m_held; });
        return given;
    }

    Answer m_current, m_broker, m_scheduler;
    mutable std::mutex m_mutex; // guards the below
    std::condition_variable m_changed;
    bool m_held = false;
    std::vector<Asked> m_asked;
};

Answer yes(int priority) {
    return {true, priority, std::string()};
}
Answer no(const char* reason = "no") {
    return {false, 0, reason};
}

// The lines about threads, without those that say where our threads stand.
std::vector<std::string> threadLines(const koru::test::LogCapture& log) {
    std::vector<std::string> lines = log.lines();
    std::erase_if(
        lines, [](const std::string& line) { return line.starts_with("Real-time scheduling: "); });
    return lines;
}

struct OrderCase {
    const char* name;
    Answer current, broker, scheduler;
    std::vector<std::string> asked;
    Route route;
    int priority;
    const char* line;
};

// Whatever grants first is taken and nothing after it is asked; a thread its library already
// made real-time is left as it is; refused everywhere, the line says why, each way.
TEST(RealtimeScheduling, TakesTheFirstRouteThatGrantsAndLogsOneLineSayingWhich) {
    const std::vector<OrderCase> cases{
        {"already real-time",
         yes(70),
         no(),
         no(),
         {"current"},
         Route::Inherited,
         70,
         "JACK capture thread: already real-time (priority 70)"},
        {"rtkit",
         no(),
         yes(15),
         no(),
         {"current", "broker"},
         Route::Broker,
         15,
         "JACK capture thread: real-time priority 15 through rtkit"},
        {"SCHED_FIFO",
         no(),
         no("rtkit is not on the system bus"),
         yes(20),
         {"current", "broker", "scheduler"},
         Route::Scheduler,
         20,
         "JACK capture thread: SCHED_FIFO priority 20"},
        {"neither",
         no(),
         no("rtkit is not on the system bus"),
         no("SCHED_FIFO is not permitted"),
         {"current", "broker", "scheduler"},
         Route::Normal,
         0,
         "JACK capture thread: normal priority (real-time not granted: rtkit is not on the system "
         "bus; SCHED_FIFO is not permitted)"},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        koru::test::LogCapture log;
        auto owned = std::make_unique<FakeBackend>(c.current, c.broker, c.scheduler);
        FakeBackend& backend = *owned;
        RealtimeScheduling scheduling(std::move(owned));
        const auto outcome = scheduling.makeThreadRealtime(4242, "JACK capture", Tier::Feeder);
        EXPECT_EQ(outcome.route, c.route);
        EXPECT_EQ(outcome.priority, c.priority);
        EXPECT_EQ(backend.routes(), c.asked);
        for (const auto& asked : backend.asked())
            EXPECT_EQ(asked.thread, 4242);
        EXPECT_EQ(threadLines(log), std::vector<std::string>{c.line});
    }
}

// Every stream start asks again for its new thread; the log says it once per role, and again
// only when the answer changes.
TEST(RealtimeScheduling, LogsEachRoleOnceUntilItsOutcomeChanges) {
    koru::test::LogCapture log;
    auto owned = std::make_unique<FakeBackend>(no(), no(), yes(20));
    RealtimeScheduling scheduling(std::move(owned));
    for (pid_t thread = 100; thread < 105; ++thread)
        scheduling.makeThreadRealtime(thread, "audio engine", Tier::Engine);
    scheduling.makeThreadRealtime(200, "virtual input", Tier::Engine);
    EXPECT_EQ(log.count("audio engine thread: SCHED_FIFO priority 20"), 1);
    EXPECT_EQ(log.count("virtual input thread: SCHED_FIFO priority 20"), 1);
    EXPECT_EQ(threadLines(log).size(), 2u);
    ASSERT_TRUE(scheduling.outcome("audio engine"));
    EXPECT_EQ(scheduling.outcome("audio engine")->route, Route::Scheduler);
    EXPECT_FALSE(scheduling.outcome("outage pacer"));
}

// A sound library's callback thread is noted in its first callback, which returns while the
// request is still being made (here: held) on the requester's thread, never on the callback's.
// Later callbacks on the same thread ask nothing more; a new thread is asked for again.
TEST(RealtimeScheduling, AsksForACallbackThreadOffItAndOncePerThread) {
    auto owned = std::make_unique<FakeBackend>(no(), yes(20), no());
    FakeBackend& backend = *owned;
    RealtimeScheduling scheduling(std::move(owned));
    CallbackThreadPriority priority("sound server playback", scheduling);
    backend.hold();

    const auto callbacks = [&](int count) {
        pid_t self = 0;
        std::thread library([&] {
            self = currentThreadId();
            for (int call = 0; call < count; ++call)
                priority.noteCallback();
        });
        library.join(); // returns although the request is held: the callbacks never waited
        return self;
    };
    const pid_t first = callbacks(50);
    backend.release();
    ASSERT_TRUE(koru::test::spinUntil([&] { return scheduling.answered() >= 1; }, 10000));
    const pid_t second = callbacks(50);
    ASSERT_TRUE(koru::test::spinUntil([&] { return scheduling.answered() >= 2; }, 10000));

    const auto asked = backend.asked();
    ASSERT_EQ(backend.routes(),
              (std::vector<std::string>{"current", "broker", "current", "broker"}));
    EXPECT_EQ(asked[0].thread, first);
    EXPECT_EQ(asked[2].thread, second);
    for (const auto& question : asked) {
        EXPECT_NE(question.askedOn, first);
        EXPECT_NE(question.askedOn, second);
    }
    EXPECT_EQ(scheduling.answered(), 2u);
}

// A callback that finds the queue full (threads of many streams starting at once while the
// requester waits on the bus) still never waits, and asks again on its next call, so no
// thread is left out.
TEST(RealtimeScheduling, ACallbackThatFindsTheQueueFullAsksAgainOnItsNextCall) {
    auto owned = std::make_unique<FakeBackend>(no(), yes(20), no());
    FakeBackend& backend = *owned;
    RealtimeScheduling scheduling(std::move(owned));
    backend.hold();
    ASSERT_TRUE(scheduling.request(999, "first", Tier::Feeder));
    ASSERT_TRUE(koru::test::spinUntil([&] { return backend.asked().size() == 1; }, 10000));
    std::size_t queued = 0;
    while (queued <= RealtimeScheduling::kQueueSlots &&
           scheduling.request(1000, "filler", Tier::Feeder))
        ++queued;
    ASSERT_EQ(queued, RealtimeScheduling::kQueueSlots);

    CallbackThreadPriority priority("JACK playback", scheduling);
    std::promise<pid_t> firstCall;
    std::promise<void> nextCall;
    std::thread library([&] {
        priority.noteCallback(); // the queue is full: nothing is queued, and nothing waits
        firstCall.set_value(currentThreadId());
        nextCall.get_future().wait();
        priority.noteCallback();
    });
    const pid_t self = firstCall.get_future().get();
    backend.release();
    ASSERT_TRUE(koru::test::spinUntil([&] { return scheduling.answered() == queued + 1; }, 10000));
    nextCall.set_value();
    library.join();
    ASSERT_TRUE(koru::test::spinUntil([&] { return scheduling.answered() == queued + 2; }, 10000));
    const auto asked = backend.asked();
    EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                            [&](const auto& question) {
                                return question.thread == self && question.route == "current";
                            }),
              1);
}

// ---- where our threads stand beside the sound server -------------------------------------------

// A machine whose broker and kernel grant up to a limit each (0: refuse), and whose sound server's
// threads run at a given priority; it records what each route was asked.
class LimitedBackend final : public RealtimeScheduling::Backend {
public:
    LimitedBackend(int brokerMost, int schedulerMost, std::optional<int> serverThreads)
        : m_brokerMost(brokerMost), m_schedulerMost(schedulerMost), m_serverThreads(serverThreads) {
    }

    Answer current(pid_t) override { return no("normal policy"); }
    Answer broker(pid_t, RealtimeScheduling::Ask ask) override {
        asked.push_back("broker");
        return m_brokerMost > 0 ? yes(ask.under(m_brokerMost)) : no("rtkit refused");
    }
    Answer scheduler(pid_t, RealtimeScheduling::Ask ask) override {
        asked.push_back("scheduler");
        return m_schedulerMost > 0 ? yes(ask.under(m_schedulerMost)) : no("not permitted");
    }
    std::optional<int> processPriority(pid_t process) override {
        processesRead.push_back(process);
        return m_serverThreads;
    }

    std::vector<std::string> asked;
    std::vector<pid_t> processesRead;

private:
    int m_brokerMost, m_schedulerMost;
    std::optional<int> m_serverThreads;
};

using Server = RealtimeScheduling::SoundServer;

Server jack(int clientPriority) {
    return {Server::Kind::Jack, clientPriority, 0};
}
Server pulse(pid_t process) {
    return {Server::Kind::Pulse, 0, process};
}

struct PlacementCase {
    const char* name;
    Server server;
    std::optional<int> serverThreads; // what the server's process shows
    int brokerMost, schedulerMost;    // 0: that route refuses
    int feeder, engine;               // granted; 0: left at normal priority, nothing asked
    Route route;
};

// Feeders run below the server (at JACK's client priority, where the library's process thread
// already runs), the engine one step below them; the broker's or the kernel's limit lowers both
// and keeps the step; a server without real time has none of ours above it.
TEST(RealtimeScheduling, PlacesTheEngineBelowItsFeedersAndBothBelowTheSoundServer) {
    const std::vector<PlacementCase> cases{
        {"nothing known of the server", {}, std::nullopt, 20, 99, 4, 3, Route::Broker},
        {"JACK at its default (server 10, clients 5)", jack(5), std::nullopt, 20, 99, 5, 4,
         Route::Broker},
        {"JACK with clients at 25, rtkit's most 20", jack(25), std::nullopt, 20, 99, 20, 19,
         Route::Broker},
        {"JACK without real time", jack(0), std::nullopt, 20, 99, 0, 0, Route::Normal},
        {"JACK on PipeWire (its thread at 88), no rtkit", jack(88), std::nullopt, 0, 99, 88, 87,
         Route::Scheduler},
        {"PulseAudio at its default 5", pulse(321), 5, 20, 99, 4, 3, Route::Broker},
        {"PipeWire's service at rtkit's 20", pulse(321), 20, 20, 99, 19, 18, Route::Broker},
        {"PipeWire at 88, rtkit's most 20", pulse(321), 88, 20, 99, 20, 19, Route::Broker},
        {"PipeWire at 20, no rtkit, RLIMIT_RTPRIO 2", pulse(321), 20, 0, 2, 2, 1, Route::Scheduler},
        {"a PulseAudio server at 1", pulse(321), 1, 20, 99, 1, 1, Route::Broker},
        {"a PulseAudio server whose threads cannot be read", pulse(321), std::nullopt, 20, 99, 4, 3,
         Route::Broker},
        {"a PulseAudio server with no real-time thread", pulse(321), 0, 20, 99, 4, 3,
         Route::Broker},
        {"a PulseAudio server not found", pulse(0), std::nullopt, 20, 99, 4, 3, Route::Broker},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        koru::test::LogCapture log;
        auto owned =
            std::make_unique<LimitedBackend>(c.brokerMost, c.schedulerMost, c.serverThreads);
        LimitedBackend& backend = *owned;
        RealtimeScheduling scheduling(std::move(owned));
        scheduling.noteServer(c.server);
        const auto feeder =
            scheduling.makeThreadRealtime(100, "sound server capture", Tier::Feeder);
        const auto engine = scheduling.makeThreadRealtime(101, "audio engine", Tier::Engine);
        EXPECT_EQ(feeder.route, c.route);
        EXPECT_EQ(engine.route, c.route);
        EXPECT_EQ(feeder.priority, c.feeder);
        EXPECT_EQ(engine.priority, c.engine);
        if (c.route == Route::Normal) {
            EXPECT_TRUE(backend.asked.empty()) << "nothing is asked beside such a server";
            EXPECT_EQ(log.count("audio engine thread: normal priority (real-time not granted: "
                                "the sound server runs without real time)"),
                      1);
        } else {
            const char* shape = c.route == Route::Broker
                                    ? "audio engine thread: real-time priority {} through rtkit"
                                    : "audio engine thread: SCHED_FIFO priority {}";
            std::string line = shape;
            line.replace(line.find("{}"), 2, std::to_string(c.engine));
            EXPECT_EQ(log.count(line), 1) << line;
        }
        // The server's threads are read where it was found, when a thread asks.
        const bool found = c.server.kind == Server::Kind::Pulse && c.server.process > 0;
        const std::vector<pid_t> read = found ? std::vector<pid_t>{321, 321} : std::vector<pid_t>{};
        EXPECT_EQ(backend.processesRead, read);
    }
}

// ---- threads the system takes real time from ---------------------------------------------------

// A machine that grants real time through the broker and can take it back from a thread, or see
// it end, as the test says.
class DemotingBackend final : public RealtimeScheduling::Backend {
public:
    enum class State { Normal, Realtime, Gone };

    Answer current(pid_t thread) override {
        std::lock_guard lock(m_mutex);
        ++m_looks[thread];
        switch (m_threads[thread]) {
        case State::Realtime:
            return yes(3);
        case State::Gone:
            return {false, 0, "the thread has ended", true};
        case State::Normal:
            break;
        }
        return no("normal policy");
    }
    Answer broker(pid_t thread, RealtimeScheduling::Ask ask) override {
        std::lock_guard lock(m_mutex);
        m_threads[thread] = State::Realtime;
        return yes(ask.under(20));
    }
    Answer scheduler(pid_t, RealtimeScheduling::Ask) override { return no(); }
    std::optional<int> processPriority(pid_t) override { return std::nullopt; }

    void set(pid_t thread, State state) {
        std::lock_guard lock(m_mutex);
        m_threads[thread] = state;
    }
    int looks(pid_t thread) {
        std::lock_guard lock(m_mutex);
        return m_looks[thread];
    }

private:
    std::mutex m_mutex; // guards the below
    std::map<pid_t, State> m_threads;
    std::map<pid_t, int> m_looks;
};

constexpr const char* kEngineDemoted =
    "audio engine thread: no longer real-time (demoted by the system)";

// A thread the system took real time from is logged once however often it is looked at, and
// again only after it was granted again; a role still real-time, one never granted and a
// thread that ended say nothing, and an ended thread is not looked at again.
TEST(RealtimeScheduling, ADemotedThreadIsLoggedOnceUntilItIsGrantedAgain) {
    using State = DemotingBackend::State;
    koru::test::LogCapture log;
    auto owned = std::make_unique<DemotingBackend>();
    DemotingBackend& machine = *owned;
    RealtimeScheduling scheduling(std::move(owned));
    ASSERT_TRUE(scheduling.makeThreadRealtime(100, "audio engine", Tier::Engine).granted());
    ASSERT_TRUE(scheduling.makeThreadRealtime(200, "null output", Tier::Feeder).granted());
    ASSERT_TRUE(scheduling.makeThreadRealtime(300, "JACK capture", Tier::Feeder).granted());
    scheduling.noteServer({RealtimeScheduling::SoundServer::Kind::Jack, 0, 0});
    EXPECT_FALSE(scheduling.makeThreadRealtime(400, "outage pacer", Tier::Engine).granted());

    scheduling.checkDemotions();
    EXPECT_EQ(log.count("no longer real-time"), 0) << "nothing was taken yet";

    machine.set(100, State::Normal);
    machine.set(300, State::Gone);
    for (int look = 0; look < 3; ++look)
        scheduling.checkDemotions();
    EXPECT_EQ(log.count(kEngineDemoted), 1);
    EXPECT_EQ(log.count("no longer real-time"), 1) << "only the engine lost it";
    EXPECT_EQ(scheduling.outcome("audio engine")->route, Route::Demoted);
    EXPECT_FALSE(scheduling.outcome("audio engine")->granted());
    EXPECT_TRUE(scheduling.outcome("null output")->granted());
    EXPECT_EQ(machine.looks(300), 3)
        << "asked, looked at once while real-time and once found ended, then no more";
    EXPECT_EQ(machine.looks(400), 1) << "a thread never granted is not looked at";

    // Granted again (the engine thread started anew), then taken again: said again, once.
    scheduling.noteServer({});
    ASSERT_TRUE(scheduling.makeThreadRealtime(101, "audio engine", Tier::Engine).granted());
    EXPECT_EQ(log.count("audio engine thread: real-time priority 3 through rtkit"), 2);
    scheduling.checkDemotions();
    EXPECT_EQ(log.count(kEngineDemoted), 1);
    machine.set(101, State::Normal);
    scheduling.checkDemotions();
    scheduling.checkDemotions();
    EXPECT_EQ(log.count(kEngineDemoted), 2);
}

// The requester looks by itself at its interval: nobody calls it, the demotion is said.
TEST(RealtimeScheduling, TheRequesterLooksForDemotedThreadsByItself) {
    koru::test::LogCapture log;
    auto owned = std::make_unique<DemotingBackend>();
    DemotingBackend& machine = *owned;
    RealtimeScheduling scheduling(std::move(owned), std::chrono::milliseconds(1));
    ASSERT_TRUE(scheduling.makeThreadRealtime(100, "audio engine", Tier::Engine).granted());
    const int before = machine.looks(100);
    // Counts, not time: looked at again while still real-time, then found demoted.
    ASSERT_TRUE(koru::test::spinUntil([&] { return machine.looks(100) > before + 1; }, 20000));
    EXPECT_EQ(log.count(kEngineDemoted), 0);
    machine.set(100, DemotingBackend::State::Normal);
    ASSERT_TRUE(koru::test::spinUntil([&] { return log.count(kEngineDemoted) == 1; }, 20000));
}

// ---- the machine's own routes -----------------------------------------------------------------

// A thread to ask for: it waits until the test is done with it.
class ParkedThread {
public:
    ParkedThread()
        : m_thread([this] {
              m_id.set_value(currentThreadId());
              m_release.get_future().wait();
          }) {
        id = m_id.get_future().get();
    }
    ~ParkedThread() {
        m_release.set_value();
        m_thread.join();
    }
    int policy() const { return sched_getscheduler(id) & ~SCHED_RESET_ON_FORK; }

    pid_t id = 0;

private:
    std::promise<pid_t> m_id;
    std::promise<void> m_release;
    std::thread m_thread;
};

bool fifoPermitted() {
    rlimit limit{};
    getrlimit(RLIMIT_RTPRIO, &limit);
    return geteuid() == 0 || limit.rlim_cur > 0;
}

// Without a system bus at all, the request neither hangs nor fails: it goes on to SCHED_FIFO,
// which the kernel really applies to the thread asked for (not to the caller), and a child it
// starts does not inherit.
TEST(RealtimeScheduling, WithoutASystemBusTheKernelIsAskedForTheThread) {
    if (!kAsksTheMachine)
        GTEST_SKIP() << "the thread checker's build asks for no real-time scheduling";
    RealtimeScheduling scheduling(
        RealtimeScheduling::systemBackend("unix:path=/nonexistent/koru-no-bus"));
    ParkedThread thread;
    const auto outcome = scheduling.makeThreadRealtime(thread.id, "test", Tier::Feeder);
    if (!fifoPermitted()) {
        EXPECT_EQ(outcome.route, Route::Normal);
        GTEST_SKIP() << "this process may not use SCHED_FIFO: " << outcome.reason;
    }
    ASSERT_EQ(outcome.route, Route::Scheduler) << outcome.reason;
    EXPECT_EQ(outcome.priority, RealtimeScheduling::kFallbackCeiling);
    EXPECT_EQ(thread.policy(), SCHED_FIFO);
    EXPECT_TRUE(sched_getscheduler(thread.id) & SCHED_RESET_ON_FORK);
    EXPECT_EQ(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, SCHED_OTHER) << "the caller moved";
    // Asked again, the thread is found real-time already.
    EXPECT_EQ(scheduling.makeThreadRealtime(thread.id, "test", Tier::Feeder).route,
              Route::Inherited);
}

// A thread put back to normal priority behind our back (as the run-time limit's handler does) is
// found demoted; one that ended is not, though the kernel no longer knows its id.
TEST(RealtimeScheduling, ARealThreadPutBackToNormalIsFoundDemotedAndAnEndedOneIsNot) {
    if (!kAsksTheMachine)
        GTEST_SKIP() << "the thread checker's build asks for no real-time scheduling";
    if (!fifoPermitted())
        GTEST_SKIP() << "this process may not use SCHED_FIFO";
    RealtimeScheduling scheduling(
        RealtimeScheduling::systemBackend("unix:path=/nonexistent/koru-no-bus"));
    koru::test::LogCapture log;
    ParkedThread demoted;
    std::optional<ParkedThread> ended(std::in_place);
    ASSERT_TRUE(scheduling.makeThreadRealtime(demoted.id, "kept", Tier::Engine).granted());
    ASSERT_TRUE(scheduling.makeThreadRealtime(ended->id, "ended", Tier::Engine).granted());
    scheduling.checkDemotions();
    EXPECT_EQ(log.count("no longer real-time"), 0);

    sched_param normal{};
    ASSERT_EQ(sched_setscheduler(demoted.id, SCHED_OTHER, &normal), 0);
    ended.reset();
    scheduling.checkDemotions();
    scheduling.checkDemotions();
    EXPECT_EQ(log.count("kept thread: no longer real-time (demoted by the system)"), 1);
    EXPECT_EQ(log.count("ended thread: no longer real-time"), 0);
}

enum class Behaviour { Grants, Refuses, Stalls };

// rtkit as the desktop has it, on a private bus: a fake service that answers its properties and
// its request as rtkit does, or refuses, or never answers.
class RealtimeKitOnBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kAsksTheMachine)
            GTEST_SKIP() << "the thread checker's build asks for no real-time scheduling";
        if (!bus.started())
            GTEST_SKIP() << "dbus-daemon could not be started";
        getrlimit(RLIMIT_RTTIME, &m_runLimit);
    }
    void TearDown() override {
        stopService();
        // Root may lift the limit the grant set; elsewhere it stays for this process.
        setrlimit(RLIMIT_RTTIME, &m_runLimit);
    }

    void serve(Behaviour behaviour) {
        rtkit = std::make_unique<koru::test::FakeBusService>(
            bus, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
            "org.freedesktop.RealtimeKit1",
            [this, behaviour](const QDBusMessage& message) -> std::optional<QVariantList> {
                if (message.member() == "Get") {
                    const QString property = message.arguments().value(1).toString();
                    if (property == "MaxRealtimePriority")
                        return QVariantList{QVariant::fromValue(QDBusVariant(int(kMost)))};
                    if (property == "RTTimeUSecMax")
                        return QVariantList{
                            QVariant::fromValue(QDBusVariant(qlonglong(kRunLimitUs)))};
                    return std::nullopt;
                }
                if (message.member() != "MakeThreadRealtime" || behaviour == Behaviour::Refuses)
                    return std::nullopt;
                if (behaviour == Behaviour::Stalls)
                    m_stalled.wait();
                return QVariantList{};
            });
        ASSERT_TRUE(rtkit->registered());
    }
    // Lets a stalled answer go, then ends the service.
    void stopService() {
        if (!m_released) {
            m_release.set_value();
            m_released = true;
        }
        rtkit.reset();
    }

    // Below what a feeder asks for where nothing is known of the server.
    static constexpr int kMost = 3;
    static constexpr qlonglong kRunLimitUs = 200000;

    koru::test::PrivateSessionBus bus;
    std::unique_ptr<koru::test::FakeBusService> rtkit;
    std::promise<void> m_release;
    std::shared_future<void> m_stalled = m_release.get_future().share();
    bool m_released = false;
    rlimit m_runLimit{};
};

// Granted: the thread asked for goes over the wire as rtkit's 64-bit id with the priority
// capped at rtkit's maximum, and the process first bounds its real-time runs as rtkit demands.
TEST_F(RealtimeKitOnBus, GrantsTheThreadAtItsMostAfterTheRunLimitIsSet) {
    ASSERT_NO_FATAL_FAILURE(serve(Behaviour::Grants));
    RealtimeScheduling scheduling(RealtimeScheduling::systemBackend(bus.address().toStdString()));
    ParkedThread thread;
    auto request = std::async(std::launch::async, [&] {
        return scheduling.makeThreadRealtime(thread.id, "test", Tier::Feeder);
    });
    // The fake answers on its own thread; this one only waits.
    ASSERT_TRUE(koru::test::spinUntil(
        [&] { return request.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        10000));
    const auto outcome = request.get();
    const auto made = rtkit->calls("MakeThreadRealtime");
    stopService();
    ASSERT_EQ(outcome.route, Route::Broker) << outcome.reason;
    EXPECT_EQ(outcome.priority, kMost);
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(made[0].arguments.size(), 2);
    EXPECT_EQ(made[0].arguments[0].metaType(), QMetaType::fromType<qulonglong>());
    EXPECT_EQ(made[0].arguments[0].toULongLong(), qulonglong(thread.id));
    EXPECT_EQ(made[0].arguments[1].metaType(), QMetaType::fromType<uint>());
    EXPECT_EQ(made[0].arguments[1].toUInt(), uint(kMost));

    rlimit runLimit{};
    getrlimit(RLIMIT_RTTIME, &runLimit);
    EXPECT_LE(runLimit.rlim_max, rlim_t(kRunLimitUs));
    EXPECT_LT(runLimit.rlim_cur, runLimit.rlim_max)
        << "the soft limit demotes before the hard kills";
}

// A thread that overran the run-time limit goes back to normal priority on its own signal, and
// the demotion is said once as an overrun and told to the listener; one put back by someone
// else is said as before. A thread at normal priority is no overrun and is left as it is.
TEST(RealtimeScheduling, AnOverrunDemotesTheThreadAndIsToldOnceAsAnOverrun) {
    if (!kAsksTheMachine)
        GTEST_SKIP() << "the thread checker's build asks for no real-time scheduling";
    if (!fifoPermitted())
        GTEST_SKIP() << "this process may not use SCHED_FIFO";
    RealtimeScheduling scheduling(
        RealtimeScheduling::systemBackend("unix:path=/nonexistent/koru-no-bus"));
    koru::test::LogCapture log;
    std::vector<std::pair<std::string, bool>> told;
    scheduling.setDemotionListener(
        [&told](const std::string& role, bool overran) { told.emplace_back(role, overran); });
    // The overrunning thread runs the handler's part itself, as the signal has it do.
    std::promise<void> overrun;
    std::promise<bool> demotedItself;
    std::promise<void> done;
    ParkedThread other;
    std::promise<pid_t> id;
    std::thread engine([&] {
        id.set_value(currentThreadId());
        overrun.get_future().wait();
        demotedItself.set_value(koru::platform::demoteOverrunningThread());
        done.get_future().wait();
    });
    const pid_t engineId = id.get_future().get();
    const bool granted =
        scheduling.makeThreadRealtime(engineId, "audio engine", Tier::Engine).granted() &&
        scheduling.makeThreadRealtime(other.id, "null output", Tier::Feeder).granted();
    const std::uint64_t before = koru::platform::realtimeOverruns();
    overrun.set_value();
    const bool demoted = demotedItself.get_future().get();
    sched_param normal{};
    ASSERT_EQ(sched_setscheduler(other.id, SCHED_OTHER, &normal), 0);
    for (int look = 0; look < 3; ++look)
        scheduling.checkDemotions();
    done.set_value();
    engine.join();

    ASSERT_TRUE(granted);
    EXPECT_TRUE(demoted);
    EXPECT_EQ(koru::platform::realtimeOverruns(), before + 1);
    EXPECT_EQ(log.count("audio engine thread: no longer real-time (it ran past the system's limit "
                        "without a pause; it goes on at normal priority)"),
              1);
    EXPECT_EQ(log.count("null output thread: no longer real-time (demoted by the system)"), 1);
    EXPECT_EQ(log.count("no longer real-time"), 2);
    using Told = std::vector<std::pair<std::string, bool>>;
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (Told{{"audio engine", true}, {"null output", false}}));
    EXPECT_FALSE(koru::platform::demoteOverrunningThread()) << "this thread is no overrun";
    EXPECT_EQ(koru::platform::realtimeOverruns(), before + 1);
}

struct FallbackCase {
    const char* name;
    Behaviour behaviour;
    const char* reason;
};

class RealtimeKitFallback : public RealtimeKitOnBus,
                            public ::testing::WithParamInterface<FallbackCase> {};

// rtkit that refuses, or that never answers (for at most the broker's timeout), is passed over
// for SCHED_FIFO where that is permitted; the line says why rtkit did not grant it.
TEST_P(RealtimeKitFallback, IsPassedOverForTheKernel) {
    ASSERT_NO_FATAL_FAILURE(serve(GetParam().behaviour));
    RealtimeScheduling scheduling(RealtimeScheduling::systemBackend(bus.address().toStdString()));
    koru::test::LogCapture log;
    ParkedThread thread;
    auto request = std::async(std::launch::async, [&] {
        return scheduling.makeThreadRealtime(thread.id, "test", Tier::Feeder);
    });
    ASSERT_TRUE(koru::test::spinUntil(
        [&] { return request.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        10000));
    const auto outcome = request.get();
    // The request reached rtkit and went no further there.
    EXPECT_EQ(rtkit->calls("MakeThreadRealtime").size(), 1u);
    stopService();
    if (fifoPermitted()) {
        EXPECT_EQ(outcome.route, Route::Scheduler) << outcome.reason;
        EXPECT_EQ(log.count("test thread: SCHED_FIFO priority 4"), 1);
    } else {
        EXPECT_EQ(outcome.route, Route::Normal);
        EXPECT_NE(outcome.reason.find(GetParam().reason), std::string::npos) << outcome.reason;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Broker, RealtimeKitFallback,
    ::testing::Values(FallbackCase{"Refuses", Behaviour::Refuses, "rtkit refused"},
                      FallbackCase{"Stalls", Behaviour::Stalls, "rtkit did not answer"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
