/*
 * Tests for NetStatusListener, which passes statuses to a display callback at most once a second.
 * The first report is shown at once, and later ones within the second are held, so only the latest
 * held one is shown once deliverPending runs after the second is up. A held status equal to the
 * last one shown is dropped unless the detail callback's value changed. report() from another
 * thread queues the status until the listener's thread runs its event loop. Every test drives time
 * through a hand-advanced clock, never the real one.
 */
#include "netaudio/NetStatusListener.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace koru::netaudio;
using namespace std::chrono_literals;

namespace {

// The lambdas capture `this`, so a ListenerWorld must stay where it was built; a copy would still
// write to the original's `shown` and read the original's `now`.
struct ListenerWorld {
    std::chrono::steady_clock::time_point now{};
    std::vector<NetStatus> shown;
    NetStatusListener listener{[this](NetStatus s) { shown.push_back(s); }, [this] { return now; }};
};

// Each step: time passes, then a status arrives (or the timer fires); then the window has seen
// `shown` in all.
TEST(NetStatusListener, AtMostOneReportASecondLeadingAndTrailing) {
    // Arrive hands `status` to arrive(); Timer calls deliverPending() and ignores `status`.
    enum Step { Arrive, Timer };
    struct Event {
        Step step;
        std::chrono::milliseconds after;
        NetStatus status;
        std::vector<NetStatus> shown;
    };
    using S = NetStatus;
    struct Case {
        const char* name;
        std::vector<Event> events;
    };
    const Case cases[] = {
        {"the first report goes at once", {{Arrive, 0ms, S::Connecting, {S::Connecting}}}},
        {"reports a second apart all go at once",
         {{Arrive, 0ms, S::Connecting, {S::Connecting}},
          {Arrive, 1000ms, S::Connected, {S::Connecting, S::Connected}},
          {Arrive, 1500ms, S::Underflow, {S::Connecting, S::Connected, S::Underflow}}}},
        {"within the second only the latest goes, when the second is up",
         {{Arrive, 0ms, S::NotConnected, {S::NotConnected}},
          {Arrive, 100ms, S::Connecting, {S::NotConnected}},
          {Arrive, 100ms, S::Connected, {S::NotConnected}},
          {Timer, 500ms, S::Connected, {S::NotConnected}}, // early: still held
          {Timer, 300ms, S::Connected, {S::NotConnected, S::Connected}}}},
        {"a held value equal to the last shown is not shown again",
         {{Arrive, 0ms, S::Connected, {S::Connected}},
          {Arrive, 10ms, S::Underflow, {S::Connected}},
          {Arrive, 10ms, S::Connected, {S::Connected}},
          {Timer, 1000ms, S::Connected, {S::Connected}}}},
        {"after a held value the next waits its second too",
         {{Arrive, 0ms, S::Listening, {S::Listening}},
          {Arrive, 200ms, S::Connecting, {S::Listening}},
          {Timer, 800ms, S::Connecting, {S::Listening, S::Connecting}},
          {Arrive, 100ms, S::Connected, {S::Listening, S::Connecting}},
          {Timer, 900ms, S::Connected, {S::Listening, S::Connecting, S::Connected}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListenerWorld world;
        int index = 0;
        for (const Event& e : c.events) {
            SCOPED_TRACE(index++);
            // Time moves before each step. In the third case: arrivals at 0, 100 and 200 ms, then
            // the timer at 700 ms still holds Connected, and at 1000 ms it is shown.
            world.now += e.after;
            if (e.step == Arrive)
                world.listener.arrive(e.status);
            else
                world.listener.deliverPending();
            EXPECT_EQ(world.shown, e.shown);
        }
    }
}

// A sender that is busy, then refuses the protocol, inside one second: the status goes back to
// where it was, but the reason shown beside it changed, so the held value is shown.
TEST(NetStatusListener, AHeldValueWhoseDetailChangedIsShownAgain) {
    std::chrono::steady_clock::time_point now{};
    std::vector<NetStatus> shown;
    // Stands for the detail shown beside the status; the listener reads it through the third
    // callback to tell whether a held status equal to the last one shown is news.
    int failure = 1;
    NetStatusListener listener([&](NetStatus s) { shown.push_back(s); }, [&] { return now; },
                               [&] { return failure; });
    listener.arrive(NetStatus::NotConnected);
    now += 100ms;
    listener.arrive(NetStatus::Connecting);
    failure = 2;
    now += 100ms;
    // NotConnected was shown at 0 ms with detail 1; it is held again at 200 ms with detail 2, so
    // at 1000 ms it is shown a second time.
    listener.arrive(NetStatus::NotConnected);
    now += 800ms;
    listener.deliverPending();
    EXPECT_EQ(shown, (std::vector<NetStatus>{NetStatus::NotConnected, NetStatus::NotConnected}));

    // With the detail as it was last shown, the rule stands: nothing new to show.
    now += 100ms;
    // Detail stays 2, as last shown, so the NotConnected held in this round adds nothing.
    listener.arrive(NetStatus::Connecting);
    now += 100ms;
    listener.arrive(NetStatus::NotConnected);
    now += 800ms;
    listener.deliverPending();
    EXPECT_EQ(shown.size(), 2u);
}

TEST(NetStatusListener, TheHeldValueWaitsOnlyTheRestOfTheSecond) {
    ListenerWorld world;
    world.listener.arrive(NetStatus::Connecting);
    // The first report went out at once, yet the next must still wait a full second; 300 ms later
    // only 1000 − 300 = 700 ms remain.
    EXPECT_EQ(world.listener.pendingDelay(), 1000ms);
    world.now += 300ms;
    world.listener.arrive(NetStatus::Connected);
    EXPECT_EQ(world.listener.pending(), NetStatus::Connected);
    EXPECT_EQ(world.listener.pendingDelay(), 700ms);
}

// Reports from a network thread reach the window on the listener's thread, in order, never on
// the reporting thread.
TEST(NetStatusListener, ReportsFromAnotherThreadArriveOnTheListenersThread) {
    std::chrono::steady_clock::time_point now{};
    std::vector<NetStatus> shown;
    std::vector<bool> onListenerThread;
    NetStatusListener listener(
        [&](NetStatus s) {
            shown.push_back(s);
            // Records, for each shown status, whether the callback ran on the thread returned by
            // listener.thread().
            onListenerThread.push_back(QThread::currentThread() == listener.thread());
        },
        [&] { return now; });
    std::thread network([&] {
        listener.report(NetStatus::Connecting);
        listener.report(NetStatus::Connected);
    });
    network.join();
    // report() from the network thread only queues its status; nothing is shown until
    // processEvents runs.
    EXPECT_TRUE(shown.empty()) << "nothing is shown before the event loop runs";
    QCoreApplication::processEvents();
    // Connected came within the same second as Connecting, so it is held until deliverPending runs
    // a second later.
    EXPECT_EQ(shown, std::vector<NetStatus>{NetStatus::Connecting});
    now += 1s;
    listener.deliverPending();
    EXPECT_EQ(shown, (std::vector<NetStatus>{NetStatus::Connecting, NetStatus::Connected}));
    EXPECT_EQ(onListenerThread, (std::vector<bool>{true, true}));
}

} // namespace
