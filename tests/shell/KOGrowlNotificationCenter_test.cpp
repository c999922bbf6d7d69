/*
 * Drives KOGrowlNotificationCenter through DesktopNotifications against a fake notification
 * server, and reads back what the server received. The center gets a per-test preferences file and
 * a clock that returns the fixture's `now`, so throttling is tested by assigning times rather than
 * waiting. Clicks travel back from the server asynchronously, so tests either spin until an effect
 * appears or sync with the server before counting. The last tests run with a dead or absent bus,
 * where the center must log and carry on.
 */
#include "support/FakeNotificationServer.h"
#include "support/LogCapture.h"
#include "support/NotificationServerTest.h"
#include "support/PrivateSessionBus.h"
#include "support/TestSupport.h"

#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/DesktopNotifications.h"
#include "platform/dispatch/KOBackgroundQueue.h"
#include "shell/KOGrowlNotificationCenter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

using koru::platform::DesktopNotifications;
using koru::platform::UserDefaults;
using koru::test::FakeNotificationServer;
using koru::test::LogCapture;
using koru::test::NotificationServerTest;
using koru::test::PrivateSessionBus;
using koru::test::spinUntil;
using std::chrono::seconds;

namespace {

using Shown = FakeNotificationServer::Shown;

QString freshDefaultsPath() {
    // The static counter gives each call a new file name, so no test sees preferences stored by
    // another.
    static std::atomic<int> serial{0};
    return koru::test::testRoot() + QStringLiteral("/growl-defaults-%1.plist").arg(++serial);
}

class GrowlCenterTest : public NotificationServerTest {
protected:
    void SetUp() override {
        NotificationServerTest::SetUp();
        // When the bus is not ready, setup stops here and both `defaults` and `center` stay unset.
        if (!busReady())
            return;
        defaults = std::make_unique<UserDefaults>(freshDefaultsPath());
        center = makeCenter();
    }

    void TearDown() override {
        // The center is destroyed before the base fixture's teardown runs.
        center.reset();
        NotificationServerTest::TearDown();
    }

    std::unique_ptr<KOGrowlNotificationCenter> makeCenter() {
        auto notifications = std::make_unique<DesktopNotifications>(client);
        // `sink` is a plain pointer to the object the center now owns, so it is only usable while
        // `center` lives.
        sink = notifications.get();
        // The clock reads `now` on every call, so assigning `now` moves time for the center.
        return std::make_unique<KOGrowlNotificationCenter>(std::move(notifications), *defaults,
                                                           [this] { return now; });
    }

    // Everything posted so far, as the desktop received it.
    std::vector<Shown> shown() {
        // Pending posts are delivered first, then sync lets the server catch up with this client
        // before its list is read.
        QCoreApplication::processEvents();
        server->sync(client);
        return server->shown();
    }

    std::vector<QString> summaries() {
        std::vector<QString> result;
        for (const Shown& s : shown())
            result.push_back(s.summary);
        return result;
    }

    // Clicks the notification the desktop showed as number `index`.
    void click(std::size_t index) {
        const auto all = shown();
        ASSERT_LT(index, all.size());
        // The wait ensures the sink tracks a live notification before the click is sent.
        ASSERT_TRUE(spinUntil([&] { return sink->liveCount() > 0; }));
        server->click(all[index].id);
    }

    // The service sends in order: once it has answered a later call, every click it sent
    // before has reached the program.
    void allClicksArrived() {
        server->sync(client);
        QCoreApplication::processEvents();
    }

    void clipBatch(std::initializer_list<unsigned> channels) {
        // Channels are only queued here; the batch is posted once
        // runGrowlNotificationsForClippingChannels runs, measured against the current `now`.
        for (const unsigned channel : channels)
            center->addClippingChannelToNextGrowlNotifications(channel);
        center->runGrowlNotificationsForClippingChannels();
    }

    LogCapture log;
    std::unique_ptr<UserDefaults> defaults;
    std::chrono::steady_clock::time_point now{seconds(1000)};
    DesktopNotifications* sink = nullptr;
    std::unique_ptr<KOGrowlNotificationCenter> center;
};

TEST_F(GrowlCenterTest, EachKindIsPostedWithItsTexts) {
    center->setChannelNameProvider(
        [](unsigned channel) { return QStringLiteral("(%1) Kick In").arg(channel + 1); });
    center->postSPLExceededGrowlNotification(nullptr, QStringLiteral("SPL exceeded 100dB"));
    clipBatch({3});
    center->postAudioHardwareNotification(QStringLiteral("Virtual Input 48000Hz"));
    center->postDelayFinderFinishedNotification(QStringLiteral("Transfer: 2.35 ms"));

    const auto all = shown();
    ASSERT_EQ(all.size(), 4u);
    struct Expected {
        const char* summary;
        const char* body;
        int expireTimeout;
    };
    // The SPL alarm has expireTimeout 0 while the other kinds have -1. The order on the desktop
    // follows the order of the calls.
    const Expected expected[] = {
        {"Sound Pressure Level above Limit", "SPL exceeded 100dB", 0},
        {"Input Clip", "(4) Kick In", -1},
        {"Audio Hardware changed", "Virtual Input 48000Hz", -1},
        {"Delay Finder has calculated", "Transfer: 2.35 ms", -1},
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(expected[i].summary);
        EXPECT_EQ(all[i].summary, QString::fromUtf8(expected[i].summary));
        EXPECT_EQ(all[i].body, QString::fromUtf8(expected[i].body));
        EXPECT_EQ(all[i].expireTimeout, expected[i].expireTimeout);
    }
    EXPECT_EQ(log.count("posting notification: Input Clip, (4) Kick In"), 1);
    EXPECT_EQ(log.count("posting notification: Sound Pressure Level above Limit, SPL exceeded "
                        "100dB"),
              1);
}

TEST_F(GrowlCenterTest, SPLAlarmPostsAtMostOnceAMinute) {
    const auto start = now;
    struct Step {
        int atSeconds;
        std::size_t postedSoFar;
    };
    // The first posts at once; only a real post restarts the minute.
    const Step steps[] = {{0, 1}, {30, 1}, {60, 1}, {61, 2}, {100, 2}, {121, 2}, {122, 3}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atSeconds);
        now = start + seconds(step.atSeconds);
        center->postSPLExceededGrowlNotification(nullptr, QStringLiteral("SPL exceeded 94dB"));
        EXPECT_EQ(shown().size(), step.postedSoFar);
    }
}

TEST_F(GrowlCenterTest, ClipPostsAtMostOncePerFifteenSecondsForEachChannel) {
    const auto start = now;
    struct Step {
        int atSeconds;
        std::initializer_list<unsigned> batch;
        std::vector<QString> newBodies;
    };
    // Without a name provider, the body is only the bracketed channel number. Each channel keeps
    // its own 15-second window, measured from its last real post.
    const Step steps[] = {
        {0, {3}, {"(4)"}},     {5, {3, 4}, {"(5)"}}, // channel 4 gets its own
        {15, {3, 4}, {}},                            // 15 s or less after the last post: held back
        {16, {3, 4}, {"(4)"}},                       // channel 3 clipping all along shows again
        {21, {4, 3}, {"(5)"}}, {31, {3}, {}},
        {32, {3, 3}, {"(4)"}}, // queued twice in one batch, posted once
    };
    // `seen` counts notifications already checked, so each step compares only the new ones.
    std::size_t seen = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atSeconds);
        now = start + seconds(step.atSeconds);
        clipBatch(step.batch);
        const auto all = shown();
        std::vector<QString> bodies;
        for (std::size_t i = seen; i < all.size(); ++i) {
            EXPECT_EQ(all[i].summary, QStringLiteral("Input Clip"));
            bodies.push_back(all[i].body);
        }
        EXPECT_EQ(bodies, step.newBodies);
        seen = all.size();
    }
}

TEST_F(GrowlCenterTest, ClipBatchFromTheBackgroundQueueReachesTheDesktop) {
    // Channel 0 is queued twice in one batch but posts once, giving two clip notifications
    // followed by the SPL alarm.
    KODispatchBackground([this] {
        center->addClippingChannelToNextGrowlNotifications(0);
        center->addClippingChannelToNextGrowlNotifications(1);
        center->addClippingChannelToNextGrowlNotifications(0);
        center->runGrowlNotificationsForClippingChannels();
        center->postSPLExceededGrowlNotification(nullptr, QStringLiteral("SPL exceeded 85dB"));
    });
    // Waiting for the queue to go idle ensures every post from the background has been issued
    // before the desktop is read.
    KOBackgroundQueue()->waitUntilIdle();
    EXPECT_EQ(summaries(), (std::vector<QString>{"Input Clip", "Input Clip",
                                                 "Sound Pressure Level above Limit"}));
}

TEST_F(GrowlCenterTest, HardwareTextPostsOnlyWhenItChangesOrAfterAClick) {
    const QString device = QStringLiteral("Virtual Input 44100Hz");
    center->postAudioHardwareNotification(device);
    // The repeated identical text is held back.
    center->postAudioHardwareNotification(device);
    ASSERT_EQ(shown().size(), 1u);

    center->postAudioHardwareNotification(QStringLiteral("Virtual Input 48000Hz"));
    // Returning to an earlier text counts as a change, because only the last posted text is
    // compared.
    center->postAudioHardwareNotification(device);
    ASSERT_EQ(shown().size(), 3u);

    // The click goes to the last hardware notification, and it lets the same text post again. The
    // loop retries until the click has arrived.
    click(2);
    ASSERT_TRUE(spinUntil([&] {
        center->postAudioHardwareNotification(device);
        return shown().size() == 4u;
    }));
    // Once it has posted again, the unchanged text is held back as before.
    center->postAudioHardwareNotification(device);
    EXPECT_EQ(shown().size(), 4u);
}

TEST_F(GrowlCenterTest, ClickOnAClipNotificationResetsTheClipIndicators) {
    int resets = 0;
    center->setClipIndicatorReset([&] { ++resets; });
    center->postSPLExceededGrowlNotification(nullptr, QStringLiteral("SPL exceeded 90dB"));
    center->postDelayFinderFinishedNotification(QStringLiteral("Transfer: 1 ms"));
    center->postAudioHardwareNotification(QStringLiteral("Virtual Input 48000Hz"));
    clipBatch({2});
    ASSERT_EQ(shown().size(), 4u);

    click(0);
    click(1);
    click(2);
    click(3);
    // Every click must have arrived before counting. Only the clip notification, index 3, triggers
    // the reset, hence exactly one.
    allClicksArrived();
    EXPECT_EQ(resets, 1);
}

TEST_F(GrowlCenterTest, AFailingResetIsSwallowed) {
    // A throwing reset hook is caught, and the failure is logged once.
    center->setClipIndicatorReset([] { throw std::runtime_error("no meters"); });
    clipBatch({0});
    click(0);
    ASSERT_TRUE(spinUntil([&] { return log.count("resetting the clip indicators failed") == 1; }));
}

TEST_F(GrowlCenterTest, UnsetHooksFallBackQuietly) {
    // With no clip switch installed, the getter reads false and the setter has no effect.
    EXPECT_FALSE(center->postGrowlNotificationOnClip());
    center->setPostGrowlNotificationOnClip(true);
    EXPECT_FALSE(center->postGrowlNotificationOnClip());

    clipBatch({11});
    ASSERT_EQ(shown().size(), 1u);
    // Without a name provider, channel 11 shows as "(12)". The click that follows must pass with
    // no reset hook set.
    EXPECT_EQ(shown()[0].body, QStringLiteral("(12)"));
    click(0);
    allClicksArrived();

    bool deviceSwitch = false;
    // Once a getter and setter are installed, setting the flag goes through the setter and reading
    // it goes through the getter.
    center->setClipSwitch([&] { return deviceSwitch; }, [&](bool on) { deviceSwitch = on; });
    center->setPostGrowlNotificationOnClip(true);
    EXPECT_TRUE(deviceSwitch);
    EXPECT_TRUE(center->postGrowlNotificationOnClip());
}

TEST_F(GrowlCenterTest, PreferencesAreStoredAndReadAtCreation) {
    EXPECT_EQ(log.count("notification system: Desktop notifications"), 1);
    center->setUseNativeNotificationSystem(false);
    EXPECT_TRUE(center->useNativeNotificationSystem());
    EXPECT_EQ(log.count("notification system: Desktop notifications"), 2);

    EXPECT_FALSE(center->growlClipNotificationStaysOnScreen());
    center->setGrowlClipNotificationStaysOnScreen(true);

    // A separate UserDefaults on the same path reads what the setters wrote to disk.
    UserDefaults reread(defaults->path());
    EXPECT_TRUE(
        reread.objectForKey(QStringLiteral("KOGrowl.UseSystemNotificationSystem")).isValid());
    EXPECT_FALSE(reread.boolForKey(QStringLiteral("KOGrowl.UseSystemNotificationSystem")));
    EXPECT_TRUE(reread.boolForKey(QStringLiteral("GrowlClipNotification.StayOnScreen")));

    // A new start reads the clip flag back; sticky clip notifications stay on screen.
    center.reset();
    // The shared defaults object reloads from disk before the new center is made, so the center
    // reads the stored clip flag.
    defaults->reload();
    center = makeCenter();
    EXPECT_TRUE(center->growlClipNotificationStaysOnScreen());
    clipBatch({0});
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_EQ(shown()[0].expireTimeout, 0);
}

TEST_F(GrowlCenterTest, CleanUpWithdrawsWhatIsStillShown) {
    center->postAudioHardwareNotification(QStringLiteral("Virtual Input 48000Hz"));
    center->postDelayFinderFinishedNotification(QStringLiteral("Transfer: 1 ms"));
    const auto all = shown();
    ASSERT_EQ(all.size(), 2u);
    // The sink must track both notifications before cleanUp, so it has both ids to withdraw. The
    // closed ids are sorted because their order is not fixed.
    ASSERT_TRUE(spinUntil([&] { return sink->liveCount() == 2; }));

    center->cleanUp();
    auto closed = server->closed();
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, (std::vector<uint>{all[0].id, all[1].id}));
}

TEST(GrowlCenterWithoutBusTest, PostsAreLoggedAndTheProgramGoesOn) {
    LogCapture log;
    UserDefaults defaults(freshDefaultsPath());
    const QString name = QStringLiteral("koru-test-dead-growl");
    {
        // The connection points at a socket path that does not exist, so the bus is never
        // reachable. This center is built without a clock argument.
        auto notifications = std::make_unique<DesktopNotifications>(QDBusConnection::connectToBus(
            QStringLiteral("unix:path=/nonexistent/koru-test-bus"), name));
        KOGrowlNotificationCenter center(std::move(notifications), defaults);
        center.postSPLExceededGrowlNotification(nullptr, QStringLiteral("SPL exceeded 100dB"));
        center.postAudioHardwareNotification(QStringLiteral("Virtual Input 48000Hz"));
        center.postDelayFinderFinishedNotification(QStringLiteral("Transfer: 1 ms"));
        center.cleanUp();
    }
    // The named connection is dropped only after the center has gone out of scope.
    QDBusConnection::disconnectFromBus(name);
    EXPECT_EQ(log.count("Desktop notifications unavailable"), 1);
    // Each of the three posts is still logged even though nothing can be shown.
    EXPECT_EQ(log.count("posting notification: "), 3);
}

} // namespace

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
public:
    // The old value is captured before anything changes, with unset kept distinct from empty, so
    // the destructor can restore it or unset the variable again.
    ScopedEnv(const char* name, std::optional<QByteArray> value)
        : m_name(name),
          m_old(qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                                : std::nullopt) {
        set(value);
    }
    ~ScopedEnv() { set(m_old); }

private:
    void set(const std::optional<QByteArray>& value) {
        if (value)
            qputenv(m_name, *value);
        else
            qunsetenv(m_name);
    }
    const char* m_name;
    std::optional<QByteArray> m_old;
};

// The runtime folder is empty, so there is no user bus socket. There is no bus address, and
// without DISPLAY there is no autolaunch. If a bus still connects, the test is skipped.
TEST(GrowlCenterSharedTest, WithoutASessionBusTheProgramLogsOnceAndGoesOn) {
    // Nothing here may have touched the session bus before: Qt connects to it once per process.
    const QString runtime = koru::test::testRoot() + QStringLiteral("/no-runtime");
    QDir().mkpath(runtime);
    const ScopedEnv noUserBus("XDG_RUNTIME_DIR", runtime.toUtf8());
    const ScopedEnv noAddress("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const ScopedEnv noAutolaunch("DISPLAY", std::nullopt);
    if (QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "a session bus answers here";

    LogCapture log;
    QElapsedTimer timer;
    timer.start();
    KOGrowlNotificationCenter& center = KOGrowlNotificationCenter::sharedGrowlCenter();
    // Both calls return the same object, a single shared instance.
    EXPECT_EQ(&center, &KOGrowlNotificationCenter::sharedGrowlCenter());
    center.postAudioHardwareNotification(QStringLiteral("Virtual Input 48000Hz"));
    center.postDelayFinderFinishedNotification(QStringLiteral("Transfer: 1 ms"));
    QCoreApplication::processEvents();
    center.cleanUp();
    // Finishing within two seconds shows that a missing bus causes no long waits.
    EXPECT_LT(timer.elapsed(), 2000);
    EXPECT_EQ(log.count("Desktop notifications unavailable"), 1);
    EXPECT_EQ(log.count("posting notification: "), 2);
}
