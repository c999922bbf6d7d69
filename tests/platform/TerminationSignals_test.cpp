#include "platform/desktop/TerminationSignals.h"

#include "platform/audio/RealtimeScheduling.h"
#include "support/LogCapture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace {

using koru::platform::TerminationSignals;

// Programs the later tests start would inherit what a test leaves behind.
void restoreDefaults() {
    for (const int number : koru::platform::handledTerminationSignals())
        std::signal(number, SIG_DFL);
}

struct SignalCase {
    int number;
    bool quits;
};

std::string caseName(const ::testing::TestParamInfo<SignalCase>& info) {
    const char* name = sigabbrev_np(info.param.number);
    return name ? name : "RT" + std::to_string(info.param.number);
}

class EndingSignal : public ::testing::TestWithParam<SignalCase> {};

// Each signal whose default ends the process reaches the event loop instead: the quitting ones as
// a request to quit, the others only logged (a SIGTERM behind them shows they were read and passed
// over). Once the object is gone the program is ending, and a late signal no longer ends it
// (checked in a child, which the default action would kill).
TEST_P(EndingSignal, ArrivesInTheEventLoopAndIsIgnoredAfterwards) {
    const SignalCase& c = GetParam();
    EXPECT_EQ(koru::platform::quitsOnSignal(c.number), c.quits);
    {
        TerminationSignals signals_;
        ASSERT_TRUE(signals_.isInstalled());
        // Only one may hold the handlers.
        TerminationSignals second;
        EXPECT_FALSE(second.isInstalled());

        QSignalSpy spy(&signals_, &TerminationSignals::terminationRequested);
        ASSERT_EQ(std::raise(c.number), 0);
        ASSERT_EQ(std::raise(SIGTERM), 0);
        ASSERT_TRUE(spy.count() > 0 || spy.wait());
        QCoreApplication::processEvents();
        // Quit requests read together are one request, named by the first.
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toInt(), c.quits ? c.number : SIGTERM);
        EXPECT_TRUE(koru::platform::terminationSignalled());
    }
    EXPECT_EXIT(
        {
            std::raise(c.number);
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(7), "");
    restoreDefaults();
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal,
                         ::testing::Values(SignalCase{SIGTERM, true}, SignalCase{SIGINT, true},
                                           SignalCase{SIGHUP, true}, SignalCase{SIGXCPU, true},
                                           SignalCase{SIGPWR, true}, SignalCase{SIGUSR1, false},
                                           SignalCase{SIGUSR2, false}, SignalCase{SIGALRM, false},
                                           SignalCase{SIGVTALRM, false}, SignalCase{SIGPROF, false},
                                           SignalCase{SIGIO, false}, SignalCase{SIGSTKFLT, false},
                                           SignalCase{SIGXFSZ, false}, SignalCase{SIGRTMIN, false},
                                           SignalCase{SIGRTMAX, false}),
                         caseName);

// A flood of ignored signals (queued real-time signals come by the thousand) is counted, not
// written a line each, and a quit among them is never lost: a pipe with a byte per signal filled
// up and dropped the SIGTERM behind the flood.
TEST(TerminationSignals, AQuitInAFloodOfIgnoredSignalsIsNeverLost) {
    koru::test::LogCapture log;
    {
        TerminationSignals signals_;
        ASSERT_TRUE(signals_.isInstalled());
        QSignalSpy spy(&signals_, &TerminationSignals::terminationRequested);
        constexpr int kFlood = 100'000; // more than a pipe holds
        const union sigval value {};
        // A full queue of pending signals refuses one (EAGAIN); the rest still come.
        int sent = 0;
        for (int i = 0; i < kFlood; ++i)
            sent += ::sigqueue(::getpid(), SIGRTMIN, value) == 0 ? 1 : 0;
        ASSERT_EQ(std::raise(SIGTERM), 0);
        for (int i = 0; i < kFlood; ++i)
            sent += ::sigqueue(::getpid(), SIGRTMIN, value) == 0 ? 1 : 0;
        ASSERT_GT(sent, kFlood);
        ASSERT_TRUE(spy.count() > 0 || spy.wait());
        QCoreApplication::processEvents();
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toInt(), SIGTERM);
        // Told when the count passes 1, 10, 100 … (what was read in one go is one line).
        const std::string ignored = "received signal " + std::to_string(SIGRTMIN) + ", ignored";
        EXPECT_GE(log.count(ignored), 1);
        EXPECT_LE(log.count(ignored), 7);
    }
    restoreDefaults();
}

// A signal that comes before the handler exists (while the libraries load) is held, and handled
// once it does, on the thread that installed it.
TEST(TerminationSignals, ASignalBeforeTheHandlerIsHeldUntilItExists) {
    koru::platform::holdTerminationSignals();
    ASSERT_EQ(std::raise(SIGHUP), 0);
    ASSERT_EQ(std::raise(SIGUSR2), 0);
    {
        TerminationSignals signals_;
        ASSERT_TRUE(signals_.isInstalled());
        sigset_t blocked;
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
        EXPECT_FALSE(sigismember(&blocked, SIGHUP));
        EXPECT_FALSE(sigismember(&blocked, SIGUSR2));
        QSignalSpy spy(&signals_, &TerminationSignals::terminationRequested);
        ASSERT_TRUE(spy.count() > 0 || spy.wait());
        QCoreApplication::processEvents();
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toInt(), SIGHUP);
    }
    restoreDefaults();
}

// A signal that whoever started KORU set aside (SIGHUP under nohup) or a library handles itself
// is left to them.
TEST(TerminationSignals, ASignalAlreadyTakenOverIsLeftAlone) {
    std::signal(SIGHUP, SIG_IGN);
    {
        TerminationSignals signals_;
        ASSERT_TRUE(signals_.isInstalled());
        QSignalSpy spy(&signals_, &TerminationSignals::terminationRequested);
        ASSERT_EQ(std::raise(SIGHUP), 0);
        ASSERT_EQ(std::raise(SIGTERM), 0);
        ASSERT_TRUE(spy.wait());
        QCoreApplication::processEvents();
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toInt(), SIGTERM);
    }
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    restoreDefaults();
}

// The thread's own processor time, in nanoseconds.
std::int64_t threadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A real overrun: a real-time thread works past the kernel's soft run-time limit without a pause.
// The kernel's SIGXCPU demotes that thread to normal priority, long before the hard limit, and
// the program goes on: no quit is asked (the SIGXCPU raised after it is the first request heard).
// A SIGXCPU at a thread at normal priority (the CPU limit) still quits.
TEST(TerminationSignals, ARealtimeOverrunDemotesTheThreadAndNeverQuits) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &saved), 0);
    // As the program starts: nothing has taken SIGXCPU before the handler (an earlier test's
    // grant may have).
    restoreDefaults();
    {
        TerminationSignals signals_;
        ASSERT_TRUE(signals_.isInstalled());
        QSignalSpy spy(&signals_, &TerminationSignals::terminationRequested);
        const std::uint64_t overruns = koru::platform::realtimeOverruns();
        // A soft limit of 20 ms; the hard one far off, so that a fault fails the test instead of
        // killing it.
        const rlimit limit{20'000, std::min<rlim_t>(saved.rlim_max, 5'000'000)};
        ASSERT_EQ(setrlimit(RLIMIT_RTTIME, &limit), 0);
        std::atomic<bool> wasRealtime{false};
        std::atomic<int> policyAfter{-1};
        std::thread worker([&] {
            sched_param fifo{};
            fifo.sched_priority = 1;
            if (sched_setscheduler(0, SCHED_FIFO, &fifo) != 0)
                return;
            wasRealtime = true;
            // Works without a pause until demoted, or past two seconds of its own time.
            const std::int64_t start = threadCpuNanoseconds();
            while (sched_getscheduler(0) == SCHED_FIFO &&
                   threadCpuNanoseconds() - start < 2'000'000'000) {
            }
            policyAfter = sched_getscheduler(0);
        });
        worker.join();
        setrlimit(RLIMIT_RTTIME, &saved);
        if (!wasRealtime)
            GTEST_SKIP() << "this process may not use SCHED_FIFO";
        EXPECT_EQ(policyAfter.load(), SCHED_OTHER);
        EXPECT_EQ(koru::platform::realtimeOverruns(), overruns + 1);

        ASSERT_EQ(std::raise(SIGXCPU), 0);
        ASSERT_EQ(std::raise(SIGTERM), 0);
        ASSERT_TRUE(spy.count() > 0 || spy.wait());
        QCoreApplication::processEvents();
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toInt(), SIGXCPU) << "the overrun asked for no quit";
    }
    restoreDefaults();
}

// A write to a pipe nobody reads fails instead of ending the process.
TEST(TerminationSignals, ABrokenPipeCostsTheWriteOnly) {
    EXPECT_EXIT(
        {
            int fds[2];
            if (::pipe(fds) != 0)
                std::_Exit(1);
            ::close(fds[0]);
            koru::platform::keepRunningOnBrokenPipes();
            const ssize_t written = ::write(fds[1], "x", 1);
            std::_Exit(written < 0 && errno == EPIPE ? 7 : 2);
        },
        ::testing::ExitedWithCode(7), "");
}

} // namespace
