/*
 * Checks an idle inhibitor against a fake screen-saver service on a private session bus: it asks
 * once for an inhibition while alive, gives its cookie back when destroyed, even if that happens
 * before the answer comes, asks again when the service appears or restarts, and logs its
 * unavailability once. The fake service answers Inhibit with rising cookies from 100, optionally
 * held back by a gate, and records every call. The tests read those records only after settling,
 * so every call sent so far has been handled.
 */
#include "support/FakeBusService.h"
#include "support/LogCapture.h"
#include "support/PrivateSessionBus.h"
#include "support/TestSupport.h"

#include "platform/desktop/IdleInhibitor.h"

#include <QCoreApplication>
#include <QDBusMessage>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <utility>

using koru::platform::IdleInhibitor;
using koru::test::FakeBusService;
using koru::test::LogCapture;
using koru::test::PrivateSessionBus;
using koru::test::spinUntil;

namespace {

// The log text counted to prove unavailability is reported once per inhibitor, however often it
// fails.
constexpr const char* kUnavailable = "Idle-sleep inhibition unavailable";

// A future that is already ready, so a screen saver built with the default answers Inhibit at
// once.
std::shared_future<void> alreadyOpen() {
    std::promise<void> open;
    open.set_value();
    return open.get_future().share();
}

// Holds a service's answers back until opened, as a busy service would; opens when it goes, so
// a service waiting on it can always be shut down.
class AnswerGate {
public:
    // A std::promise hands out its future only once; a second call throws std::future_error, so
    // this is for a single service.
    std::shared_future<void> future() { return m_open.get_future().share(); }
    void open() {
        // The exchange makes open() idempotent, since a second set_value on the same promise would
        // throw.
        if (!std::exchange(m_opened, true))
            m_open.set_value();
    }
    // Also covers a test that stops at a failed assertion before it calls open().
    ~AnswerGate() { open(); }

private:
    std::promise<void> m_open;
    bool m_opened = false;
};

// A screen-saver service handing out cookies 100, 101, ...; each Inhibit answer waits for
// `answer`.
std::unique_ptr<FakeBusService> makeScreenSaver(PrivateSessionBus& bus,
                                                std::shared_future<void> answer = alreadyOpen()) {
    // Shared, so every copy of the handler counts from the same value; fetch_add returns the old
    // value, giving 100 to the first Inhibit and 101 to the next.
    auto nextCookie = std::make_shared<std::atomic<uint>>(100);
    const QString name = QStringLiteral("org.freedesktop.ScreenSaver");
    return std::make_unique<FakeBusService>(
        bus, name, QStringLiteral("/org/freedesktop/ScreenSaver"), name,
        [nextCookie, answer](const QDBusMessage& message) -> std::optional<QVariantList> {
            // Only Inhibit waits on the gate; UnInhibit is answered at once.
            if (message.member() == QLatin1String("Inhibit")) {
                answer.wait();
                return QVariantList{QVariant::fromValue(nextCookie->fetch_add(1))};
            }
            if (message.member() == QLatin1String("UnInhibit"))
                return QVariantList{};
            return std::nullopt;
        });
}

// Cookies in the order the UnInhibit calls were recorded, each taken from the call's first
// argument.
std::vector<uint> cookiesGivenBack(const FakeBusService& service) {
    std::vector<uint> cookies;
    for (const auto& call : service.calls(QStringLiteral("UnInhibit")))
        cookies.push_back(call.arguments.value(0).toUInt());
    return cookies;
}

class IdleInhibitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus.started())
            GTEST_SKIP() << "dbus-daemon could not be started";
        // Replaces the placeholder connection with an empty name that the member starts with.
        client = bus.connect(QStringLiteral("client"));
    }

    // Waits until everything sent to `service` so far has been handled.
    void settle(FakeBusService& service) {
        // Processing events first lets queued outgoing calls leave before sync waits for the
        // service to handle them.
        QCoreApplication::processEvents();
        service.sync(client);
    }

    LogCapture log;
    PrivateSessionBus bus;
    QDBusConnection client{QString()};
};

TEST_F(IdleInhibitorTest, InhibitsWhileAliveAndGivesTheCookieBack) {
    auto screenSaver = makeScreenSaver(bus);
    ASSERT_TRUE(screenSaver->registered());
    auto inhibitor = std::make_unique<IdleInhibitor>(client);
    ASSERT_TRUE(spinUntil([&] { return inhibitor->isInhibiting(); }));

    const auto inhibits = screenSaver->calls(QStringLiteral("Inhibit"));
    ASSERT_EQ(inhibits.size(), 1u);
    // The first Inhibit argument is the application name, the second a non-empty reason.
    EXPECT_EQ(inhibits[0].arguments.value(0).toString(), QStringLiteral("KORU"));
    EXPECT_FALSE(inhibits[0].arguments.value(1).toString().isEmpty());
    EXPECT_TRUE(cookiesGivenBack(*screenSaver).empty());

    inhibitor.reset();
    // Destruction sends UnInhibit; settling waits for it to be handled before the cookies are
    // read.
    settle(*screenSaver);
    EXPECT_EQ(cookiesGivenBack(*screenSaver), std::vector<uint>{100});
    EXPECT_EQ(log.count(kUnavailable), 0);
}

TEST_F(IdleInhibitorTest, DestroyedBeforeTheAnswerStillGivesTheCookieBack) {
    std::unique_ptr<FakeBusService> screenSaver;
    AnswerGate answer; // declared after the service: opens before the service goes
    screenSaver = makeScreenSaver(bus, answer.future());
    auto inhibitor = std::make_unique<IdleInhibitor>(client);
    // Waiting for the Inhibit call to arrive means the inhibitor is destroyed with its request
    // still unanswered.
    ASSERT_TRUE(
        spinUntil([&] { return screenSaver->calls(QStringLiteral("Inhibit")).size() == 1; }));
    inhibitor.reset();
    // Cookie 100 is answered only after the inhibitor is gone, and it must still be given back.
    answer.open();
    ASSERT_TRUE(spinUntil([&] {
        // Settles inside the spin because the UnInhibit follows the late answer, so a single
        // settle could come too early.
        settle(*screenSaver);
        return !cookiesGivenBack(*screenSaver).empty();
    }));
    EXPECT_EQ(cookiesGivenBack(*screenSaver), std::vector<uint>{100});
}

TEST_F(IdleInhibitorTest, InhibitsAgainWhenTheServiceComesOrComesBack) {
    IdleInhibitor inhibitor(client);
    // No service is registered yet, so the first attempt fails and is logged.
    ASSERT_TRUE(spinUntil([&] { return log.count(kUnavailable) == 1; }));
    EXPECT_FALSE(inhibitor.isInhibiting());

    auto screenSaver = makeScreenSaver(bus);
    ASSERT_TRUE(spinUntil([&] { return inhibitor.isInhibiting(); }));

    // A restarted service has forgotten every inhibition: ask the new one.
    screenSaver.reset();
    ASSERT_TRUE(spinUntil([&] { return !inhibitor.isInhibiting(); }));
    auto restarted = makeScreenSaver(bus);
    ASSERT_TRUE(spinUntil([&] { return inhibitor.isInhibiting(); }));
    EXPECT_EQ(restarted->calls(QStringLiteral("Inhibit")).size(), 1u);
    // The service going and coming again adds nothing to the log.
    EXPECT_EQ(log.count(kUnavailable), 1);
}

TEST(IdleInhibitorWithoutBusTest, LogsOnceAndDoesNothing) {
    LogCapture log;
    const QString name = QStringLiteral("koru-test-dead-inhibitor");
    {
        // A socket path that doesn't exist gives a connection that never connects.
        const QDBusConnection dead = QDBusConnection::connectToBus(
            QStringLiteral("unix:path=/nonexistent/koru-test-bus"), name);
        IdleInhibitor inhibitor(dead);
        ASSERT_TRUE(spinUntil([&] { return log.count(kUnavailable) > 0; }));
        EXPECT_FALSE(inhibitor.isInhibiting());
    }
    // The count is checked after the inhibitor is destroyed, so anything logged during its
    // teardown would be counted too.
    QDBusConnection::disconnectFromBus(name);
    EXPECT_EQ(log.count(kUnavailable), 1);
}

} // namespace
