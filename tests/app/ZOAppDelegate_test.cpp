/*
 * These tests check that ZOAppDelegate takes a screen-saver inhibition over a D-Bus connection
 * only when keepSystemAlive is called, holds just one across repeated calls, and gives it back
 * when the delegate is destroyed. They also check that with an unreachable bus it logs once that
 * inhibition is unavailable. A fake org.freedesktop.ScreenSaver service on a private session bus
 * records each call it receives and answers Inhibit with rising cookies, so the released cookie
 * can be matched to the one first handed out.
 */
#include "support/FakeBusService.h"
#include "support/LogCapture.h"
#include "support/PrivateSessionBus.h"
#include "support/TestSupport.h"

#include "app/ZOAppDelegate.h"

#include <QCoreApplication>
#include <QDBusMessage>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using koru::test::FakeBusService;
using koru::test::LogCapture;
using koru::test::PrivateSessionBus;
using koru::test::spinUntil;

namespace {

const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");

// A screen-saver service handing out cookies 100, 101, ...
std::unique_ptr<FakeBusService> makeScreenSaver(PrivateSessionBus& bus) {
    // Every copy of the handler shares this one counter, so cookies keep rising from call to call:
    // the first Inhibit gets 100 and the next gets 101.
    auto nextCookie = std::make_shared<std::atomic<uint>>(100);
    return std::make_unique<FakeBusService>(
        bus, kScreenSaver, QStringLiteral("/org/freedesktop/ScreenSaver"), kScreenSaver,
        [nextCookie](const QDBusMessage& message) -> std::optional<QVariantList> {
            if (message.member() == QLatin1String("Inhibit"))
                return QVariantList{QVariant::fromValue(nextCookie->fetch_add(1))};
            if (message.member() == QLatin1String("UnInhibit"))
                return QVariantList{};
            return std::nullopt;
        });
}

// The autosave keeps calling it every 55 s for hours: one inhibition must cover all the calls,
// not pile up one per call, and it must be given back when the program ends.
TEST(ZOAppDelegate, KeepSystemAliveHoldsOneInhibitionForTheDelegatesLife) {
    PrivateSessionBus bus;
    if (!bus.started())
        GTEST_SKIP() << "dbus-daemon could not be started";
    QDBusConnection client = bus.connect(QStringLiteral("client"));
    auto screenSaver = makeScreenSaver(bus);
    ASSERT_TRUE(screenSaver->registered());
    // Pumps the event loop around a sync with the client connection, so calls the delegate has
    // queued are recorded before the calls list is read.
    const auto settle = [&] {
        QCoreApplication::processEvents();
        screenSaver->sync(client);
        QCoreApplication::processEvents();
    };

    auto delegate = std::make_unique<ZOAppDelegate>(client);
    settle();
    // Building the delegate alone must not inhibit anything.
    EXPECT_TRUE(screenSaver->calls(QStringLiteral("Inhibit")).empty());

    for (int autosave = 0; autosave < 5; ++autosave) {
        delegate->keepSystemAlive();
        settle();
    }
    // Five keepSystemAlive calls must still leave exactly one Inhibit.
    EXPECT_EQ(screenSaver->calls(QStringLiteral("Inhibit")).size(), 1u);
    EXPECT_TRUE(screenSaver->calls(QStringLiteral("UnInhibit")).empty());

    delegate.reset();
    // The release may arrive asynchronously after the delegate is destroyed, so this polls with
    // settle until an UnInhibit is recorded or spinUntil gives up.
    ASSERT_TRUE(spinUntil([&] {
        settle();
        return !screenSaver->calls(QStringLiteral("UnInhibit")).empty();
    }));
    const auto givenBack = screenSaver->calls(QStringLiteral("UnInhibit"));
    ASSERT_EQ(givenBack.size(), 1u);
    // Cookie 100 is the first one the fake gave out, so the release names the inhibition that was
    // actually held.
    EXPECT_EQ(givenBack.front().arguments.value(0).toUInt(), 100u);
}

TEST(ZOAppDelegate, KeepSystemAliveWithoutABusOnlySaysSo) {
    LogCapture log;
    const QString name = QStringLiteral("koru-test-dead-delegate-bus");
    {
        // The address points at a socket path that does not exist, so the delegate gets a
        // connection that never reaches a bus.
        ZOAppDelegate delegate(QDBusConnection::connectToBus(
            QStringLiteral("unix:path=/nonexistent/koru-test-bus"), name));
        delegate.keepSystemAlive();
        delegate.keepSystemAlive();
        // Two calls but one log line: unavailability is reported once, not once per call.
        EXPECT_EQ(log.count("Idle-sleep inhibition unavailable"), 1);
    }
    // The named connection stays registered until it is removed here, after the delegate's scope
    // has ended.
    QDBusConnection::disconnectFromBus(name);
}

} // namespace
