#include "platform/desktop/TerminationSignals.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <unistd.h>

namespace {

using koru::platform::TerminationSignals;

// The quitting signals reach the event loop as a Qt signal instead of ending the process; SIGUSR1
// is taken in too and only logged. Once the object is gone the program is ending, and a late
// signal no longer ends it (checked in a child, which the default action would kill).
TEST(TerminationSignals, QuittingSignalsArriveInTheEventLoopAndAreIgnoredAfterwards) {
    {
        TerminationSignals signals_;
        ASSERT_TRUE(signals_.isInstalled());
        // Only one may hold the handlers.
        TerminationSignals second;
        EXPECT_FALSE(second.isInstalled());

        QSignalSpy spy(&signals_, &TerminationSignals::terminationRequested);
        for (const int number : {SIGTERM, SIGUSR1, SIGINT, SIGHUP})
            ASSERT_EQ(std::raise(number), 0);
        while (spy.count() < 3)
            ASSERT_TRUE(spy.wait());
        ASSERT_EQ(spy.count(), 3);
        EXPECT_EQ(spy.at(0).at(0).toInt(), SIGTERM);
        EXPECT_EQ(spy.at(1).at(0).toInt(), SIGINT);
        EXPECT_EQ(spy.at(2).at(0).toInt(), SIGHUP);
    }
    for (const int number : {SIGTERM, SIGHUP, SIGINT, SIGUSR1}) {
        SCOPED_TRACE(number);
        EXPECT_EXIT(
            {
                std::raise(number);
                std::_Exit(7);
            },
            ::testing::ExitedWithCode(7), "");
    }
    // Programs the later tests start would inherit the ignored signals.
    for (const int number : {SIGTERM, SIGHUP, SIGINT, SIGUSR1})
        std::signal(number, SIG_DFL);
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
