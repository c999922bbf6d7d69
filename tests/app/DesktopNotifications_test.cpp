/*
 * Checks desktop notifications against a fake notification server on a private session bus: what
 * each Notify call carries, replacement by key, clicks that return a notification's context on the
 * main thread, forgetting dismissed notifications, closing live ones, posts from a worker thread,
 * and a single log message when there is no bus or no service. The fixture records every click
 * through the click handler. posted() syncs with the server, then spins until the count of live
 * notifications matches, because ids come back asynchronously.
 */
#include "support/FakeNotificationServer.h"
#include "support/LogCapture.h"
#include "support/NotificationServerTest.h"
#include "support/PrivateSessionBus.h"
#include "support/TestSupport.h"

#include "platform/desktop/DesktopNotifications.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

using koru::platform::DesktopNotifications;
using koru::platform::UserNotification;
using koru::test::FakeNotificationServer;
using koru::test::LogCapture;
using koru::test::NotificationServerTest;
using koru::test::PrivateSessionBus;
using koru::test::spinUntil;

namespace {

// The body is the title plus " body"; context and replace key default to empty, and sticky to
// false.
UserNotification note(const QString& title, QVariant context = {}, QString replaceKey = {},
                      bool sticky = false) {
    UserNotification n;
    n.title = title;
    n.body = title + QStringLiteral(" body");
    n.context = std::move(context);
    n.replaceKey = std::move(replaceKey);
    n.sticky = sticky;
    return n;
}

class DesktopNotificationsTest : public NotificationServerTest {
protected:
    // The base SetUp runs first because it provides client and server; if the bus isn't ready, no
    // notifications object is made.
    void SetUp() override {
        NotificationServerTest::SetUp();
        if (!busReady())
            return;
        notifications = std::make_unique<DesktopNotifications>(client);
        // Records the thread of the latest click, so a test can check that a click was handed over
        // to the main thread.
        notifications->setClickHandler([this](const QVariant& context) {
            clicks.push_back(context);
            clickedOnMainThread = QThread::currentThread() == qApp->thread();
        });
    }

    void TearDown() override {
        // Destroyed before the base tears down the bus and server it uses.
        notifications.reset();
        NotificationServerTest::TearDown();
    }

    // Waits until the service has seen `count` posts and their ids are back with us.
    bool posted(std::size_t count, std::size_t live) {
        // Events first, so queued posts go out; shown() counts every Notify, replacements
        // included, while liveCount counts ids still held, so the two differ once one notification
        // replaces another.
        QCoreApplication::processEvents();
        server->sync(client);
        return server->shown().size() == count &&
               spinUntil([&] { return notifications->liveCount() == live; }, 2000);
    }

    std::unique_ptr<DesktopNotifications> notifications;
    std::vector<QVariant> clicks;
    bool clickedOnMainThread = false;
};

TEST_F(DesktopNotificationsTest, PostsTextsDefaultActionAndExpiry) {
    notifications->post(note(QStringLiteral("Passing"), {}, {}, false));
    notifications->post(note(QStringLiteral("Staying"), {}, {}, true));
    ASSERT_TRUE(posted(2, 2));

    const auto shown = server->shown();
    EXPECT_EQ(shown[0].appName, QStringLiteral("KORU"));
    EXPECT_EQ(shown[0].summary, QStringLiteral("Passing"));
    EXPECT_EQ(shown[0].body, QStringLiteral("Passing body"));
    EXPECT_EQ(shown[0].actions, (QStringList{QStringLiteral("default"), QString()}));
    // Urgency 1 is normal in the freedesktop notification spec.
    EXPECT_EQ(shown[0].hints.value(QStringLiteral("urgency")).toInt(), 1);
    EXPECT_EQ(shown[0].replacesId, 0u);
    // In the spec, -1 leaves expiry to the server, and 0, for the sticky post, never expires.
    EXPECT_EQ(shown[0].expireTimeout, -1);
    EXPECT_EQ(shown[1].summary, QStringLiteral("Staying"));
    EXPECT_EQ(shown[1].expireTimeout, 0);
    EXPECT_NE(shown[0].id, shown[1].id);
}

TEST_F(DesktopNotificationsTest, SameReplaceKeyTakesThePlaceOfTheShownOne) {
    notifications->post(note(QStringLiteral("first"), 1u, QStringLiteral("kind")));
    ASSERT_TRUE(posted(1, 1));
    notifications->post(note(QStringLiteral("second"), 2u, QStringLiteral("kind")));
    notifications->post(note(QStringLiteral("other"), 3u, QStringLiteral("other kind")));
    // Three Notify calls but two live notifications: the second took the first one's id.
    ASSERT_TRUE(posted(3, 2));

    const auto shown = server->shown();
    EXPECT_EQ(shown[1].replacesId, shown[0].id);
    // A different key starts fresh, with replacesId 0.
    EXPECT_EQ(shown[2].replacesId, 0u);

    // The replaced notification now means what the newer one means.
    server->click(shown[0].id);
    ASSERT_TRUE(spinUntil([&] { return clicks.size() == 1; }));
    EXPECT_EQ(clicks[0], QVariant(2u));
}

TEST_F(DesktopNotificationsTest, DefaultActionClickHandsBackTheContextOnTheMainThread) {
    notifications->post(note(QStringLiteral("clip"), 7u));
    notifications->post(note(QStringLiteral("text"), QStringLiteral("some text")));
    ASSERT_TRUE(posted(2, 2));
    const auto shown = server->shown();

    // A non-default action and an id that isn't ours are ignored, so only the last two clicks
    // count, in the order they were made.
    server->click(shown[0].id, QStringLiteral("other-action"));
    server->click(shown[0].id + 100); // not ours
    server->click(shown[1].id);
    server->click(shown[0].id);
    ASSERT_TRUE(spinUntil([&] { return clicks.size() == 2; }));
    EXPECT_EQ(clicks[0], QVariant(QStringLiteral("some text")));
    EXPECT_EQ(clicks[1], QVariant(7u));
    EXPECT_TRUE(clickedOnMainThread);
}

TEST_F(DesktopNotificationsTest, DismissedNotificationIsForgotten) {
    notifications->post(
        note(QStringLiteral("hardware"), QStringLiteral("ctx"), QStringLiteral("hardware")));
    ASSERT_TRUE(posted(1, 1));
    const uint id = server->shown()[0].id;

    // Once dismissed, the id is forgotten: clicking it gives nothing, and the next post with the
    // same key is shown fresh, with replacesId 0.
    server->dismiss(id);
    ASSERT_TRUE(spinUntil([&] { return notifications->liveCount() == 0; }));
    server->click(id);
    notifications->post(
        note(QStringLiteral("hardware again"), QStringLiteral("ctx"), QStringLiteral("hardware")));
    ASSERT_TRUE(posted(2, 1));
    EXPECT_TRUE(clicks.empty());
    EXPECT_EQ(server->shown()[1].replacesId, 0u);
}

TEST_F(DesktopNotificationsTest, RemoveAllClosesEveryNotificationStillShown) {
    notifications->post(note(QStringLiteral("a"), 1u));
    notifications->post(note(QStringLiteral("b"), 2u));
    notifications->post(note(QStringLiteral("c"), 3u));
    ASSERT_TRUE(posted(3, 3));
    const auto shown = server->shown();
    // The dismissed notification isn't closed again by removeAll.
    server->dismiss(shown[1].id);
    ASSERT_TRUE(spinUntil([&] { return notifications->liveCount() == 2; }));

    notifications->removeAll();
    // The live count drops at once, without waiting for the server.
    EXPECT_EQ(notifications->liveCount(), 0u);
    auto closed = server->closed();
    // Sorted because the order of the close calls isn't part of what is checked.
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, (std::vector<uint>{shown[0].id, shown[2].id}));
}

TEST_F(DesktopNotificationsTest, PostsFromAnotherThreadArrive) {
    // The poster outlives the delivery, so nothing but the hand-off itself orders what it wrote
    // before the main thread reads it.
    std::atomic<bool> done = false;
    std::thread poster([&] {
        for (uint i = 0; i < 5; ++i)
            notifications->post(note(QStringLiteral("from a worker %1").arg(i), i));
        // Keeps the poster alive until delivery has been seen on the main thread.
        while (!done)
            std::this_thread::yield();
    });
    // posted() is retried because the worker's posts reach the main thread only through the
    // hand-off.
    const bool arrived = spinUntil([&] { return posted(5, 5); });
    done = true;
    poster.join();
    ASSERT_TRUE(arrived);
    const auto shown = server->shown();
    for (uint i = 0; i < 5; ++i)
        EXPECT_EQ(shown[i].summary, QStringLiteral("from a worker %1").arg(i));

    // The fourth post carried context 3, and its click is still handled on the main thread.
    server->click(shown[3].id);
    ASSERT_TRUE(spinUntil([&] { return clicks.size() == 1; }));
    EXPECT_EQ(clicks[0], QVariant(3u));
    EXPECT_TRUE(clickedOnMainThread);
}

class DesktopNotificationsUnavailableTest : public ::testing::Test {
protected:
    static constexpr const char* kUnavailable = "Desktop notifications unavailable";

    static void postSome(DesktopNotifications& notifications) {
        for (int i = 0; i < 3; ++i)
            notifications.post(note(QStringLiteral("nobody listens")));
    }

    LogCapture log;
};

TEST_F(DesktopNotificationsUnavailableTest, WithoutABusLogsOnceAndPostsNothing) {
    const QDBusConnection dead = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=/nonexistent/koru-test-bus"), QStringLiteral("koru-test-dead"));
    // The connection to a socket path that doesn't exist must have failed before the object is
    // built on it.
    ASSERT_FALSE(dead.isConnected());
    {
        DesktopNotifications notifications(dead);
        postSome(notifications);
        notifications.removeAll();
        EXPECT_EQ(notifications.liveCount(), 0u);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("koru-test-dead"));
    // Three posts and a removeAll on a dead bus give one log message.
    EXPECT_EQ(log.count(kUnavailable), 1);
}

TEST_F(DesktopNotificationsUnavailableTest, WithoutAServiceLogsOnce) {
    PrivateSessionBus bus;
    if (!bus.started())
        GTEST_SKIP() << "dbus-daemon could not be started";
    // The bus runs, but no notification service is registered on it.
    QDBusConnection lonely = bus.connect(QStringLiteral("lonely"));
    DesktopNotifications notifications(lonely);
    postSome(notifications);
    // The first failure has been logged; the second batch must not log again.
    ASSERT_TRUE(spinUntil([&] { return log.count(kUnavailable) > 0; }));
    postSome(notifications);
    // The bus answers in order: once it has answered a later call, the failures of the second
    // posts have arrived too.
    QCoreApplication::processEvents();
    lonely.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications"));
    QCoreApplication::processEvents();
    EXPECT_EQ(log.count(kUnavailable), 1);
    // No failed post leaves a live notification behind.
    EXPECT_EQ(notifications.liveCount(), 0u);
}

} // namespace
