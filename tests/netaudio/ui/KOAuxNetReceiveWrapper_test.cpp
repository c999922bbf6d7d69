/*
 * Drives the Net Receive window wrapper under Qt against in-process senders on loopback. The
 * fixture gives each wrapper a factory for manual outputs, which it records, and a clock that
 * moves only when a test advances it. Helpers wait for the receiver's status or failure reason
 * and, when the status listener is holding a report back, advance that clock and deliver the
 * report so the window shows it. The tests cover the new window, the mapping from status to light,
 * connecting by double-click, the password cases, busy and wrong-version peers, senders that
 * change format or move, teardown while streaming, and a settings round trip through a
 * property-list file.
 */
#include "netaudio/ui/KOAuxNetReceiveWrapper.h"

#include "engine/EngineTestSupport.h"
#include "engine/KOAudioDevice.h"
#include "engine/KODataCollectorThread.h"
#include "netaudio/NetSendUnit.h"
#include "netaudio/ServiceRegistry.h"
#include "netaudio/ui/NetStatusLight.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/plist/PropertyList.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

using koru::netaudio::NetSendUnit;
using koru::netaudio::NetStatus;
using koru::test::ManualOutput;
using namespace std::chrono_literals;

namespace {

using koru::test::eventually;

class NetReceiveWindowTest : public ::testing::Test {
protected:
    // Each output the wrapper asks for is a ManualOutput whose raw pointer goes into mOutputs.
    // This lets tests count the receivers made and pull audio through the first one, while the
    // caller owns the unique_ptr.
    KOAuxNetReceiveWrapper::Services services() {
        KOAuxNetReceiveWrapper::Services made;
        made.output = [this]() -> std::unique_ptr<koru::platform::AudioUnitInstance> {
            auto output = std::make_unique<ManualOutput>(48000.0, true);
            mOutputs.push_back(output.get());
            return output;
        };
        // The wrapper's clock reads mNow, which moves only in secondPasses.
        made.clock = [this] { return mNow; };
        return made;
    }

    // Looks in column 0 for an exact name match and returns −1 when there is none. The eventually
    // loops use this to wait for discovery.
    static int rowOf(const KOAuxNetReceiveWrapper& w, const QString& name) {
        for (int row = 0; row < w.serviceTable()->rowCount(); ++row)
            if (w.serviceTable()->item(row, 0)->text() == name)
                return row;
        return -1;
    }
    // Reads the colour the light was given from its "statusColour" property instead of from
    // pixels.
    static QString colour(const KOAuxNetReceiveWrapper& w) {
        return w.statusLight()->property("statusColour").toString();
    }
    // Lets the status listener's second pass and hands over what it held back.
    void secondPasses(KOAuxNetReceiveWrapper& w) {
        // The fixture's clock is the only time the wrapper sees, so moving it forward is what lets
        // deliverPending hand over the held-back report.
        mNow += 1s;
        w.control()->listener()->deliverPending();
    }
    // Waits for the receiver to reach `status`, then for the window to show it.
    bool windowShows(KOAuxNetReceiveWrapper& w, NetStatus status) {
        // The same text the window shows for this status.
        const QString text = QString::fromLatin1(koru::netaudio::netStatusText(int(status)));
        return eventually([&] {
            if (w.statusField()->text() == text)
                return true;
            // Advances only when the receiver already has this status and the listener is holding
            // exactly it, so a different pending report is not pushed out early.
            if (w.control()->status() == status && w.control()->listener()->pending() == status)
                secondPasses(w);
            return false;
        });
    }
    // Waits for the window to name why the receiver's connection failed.
    bool windowNames(KOAuxNetReceiveWrapper& w, const QString& reason) {
        return eventually([&] {
            // The reason counts only when the field is shown as well as filled in.
            if (w.failureField()->text() == reason && !w.failureField()->isHidden())
                return true;
            // Unlike windowShows, any pending report is delivered here, since the reason may come
            // with any status.
            if (w.control()->listener()->pending())
                secondPasses(w);
            return false;
        });
    }
    static void doubleClickRow(QTableWidget* table, int row) {
        QCoreApplication::processEvents(); // the laid-out table
        // Processes events first so the table is laid out; otherwise visualItemRect may not give a
        // cell that can be clicked.
        const QRect cell = table->visualItemRect(table->item(row, 0));
        // A fatal assertion in a void helper returns only from the helper, so a row outside the
        // viewport fails the test before any click goes astray.
        ASSERT_TRUE(table->viewport()->rect().contains(cell.center()))
            << cell.x() << "," << cell.y() << " in " << table->viewport()->width() << "x"
            << table->viewport()->height();
        // The first click of a double-click arrives as a press of its own, as from a mouse.
        QTest::mousePress(table->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    }

    // Starts at the clock's epoch and moves by whole seconds.
    std::chrono::steady_clock::time_point mNow{};
    std::vector<ManualOutput*> mOutputs;
};

TEST_F(NetReceiveWindowTest, ANewReceiverShowsItsWindowAt0dBWithNothingConnected) {
    const auto wrapper = KOAuxNetReceiveWrapper::make(services());
    ASSERT_NE(wrapper, nullptr);
    ASSERT_NE(wrapper->netReceive(), nullptr);
    // The wrapper's aux input is the net receiver itself.
    EXPECT_EQ(wrapper->auxInput(), wrapper->netReceive());
    EXPECT_TRUE(wrapper->isWindowVisible());
    EXPECT_EQ(wrapper->window()->objectName(), QStringLiteral("netreceive"));
    EXPECT_EQ(wrapper->window()->windowTitle(), QStringLiteral("Net Receive"));
    EXPECT_EQ(wrapper->netReceive()->Volume(), 1.0f);
    // A volume of 1.0 is shown as 0.0 dB, with the slider at its maximum.
    EXPECT_EQ(wrapper->volumeTextField()->text(), QStringLiteral("0.0 dB"));
    EXPECT_EQ(wrapper->volumeSlider()->value(), wrapper->volumeSlider()->maximum());
    EXPECT_EQ(wrapper->serviceTable()->columnCount(), 1);
    EXPECT_EQ(wrapper->serviceTable()->horizontalHeaderItem(0)->data(Qt::UserRole).toString(),
              QStringLiteral("serviceName"));
    // The light stays hidden until showStatus is called for the first time.
    EXPECT_TRUE(wrapper->statusLight()->isHidden()) << "hidden until the first status report";
    EXPECT_TRUE(wrapper->hostField()->isHidden());
    EXPECT_EQ(wrapper->connectButton()->text(), QStringLiteral("Connect"));
    EXPECT_EQ(wrapper->netReceive()->Name(0), QStringLiteral("Net Receive 1"));
    EXPECT_EQ(wrapper->netReceive()->Name(1), QStringLiteral("Net Receive 2"));
    EXPECT_EQ(wrapper->scrollView()->widget()->objectName(), QStringLiteral("netReceiveControls"));
    wrapper->showWindow(nullptr);
    // Only one output has been asked for after construction and a second show, which means only
    // one receiver exists.
    EXPECT_EQ(mOutputs.size(), 1u) << "showing the window again makes no second receiver";
}

// In order, as the receiver reports them: light, text, button and host field.
TEST_F(NetReceiveWindowTest, EachStatusShowsItsLightButtonAndHost) {
    const auto wrapper = KOAuxNetReceiveWrapper::make(services());
    struct Case {
        int status;
        const char* text;
        const char* colour;
        const char* button;
        bool hostShown;
    };
    // Statuses are given by number. The order matters: unknown status 9 leaves the host field as
    // Overflow left it (shown), and the light goes red with no text. Only Connected turns the
    // button to Disconnect, and only Connected, Underflow and Overflow show the host.
    const Case cases[] = {
        {4, "Connecting", koru::netaudio::kYellowLight, "Connect", false},
        {1, "Connected", koru::netaudio::kGreenLight, "Disconnect", true},
        {3, "Underflow", koru::netaudio::kYellowLight, "Connect", true},
        {2, "Overflow", koru::netaudio::kYellowLight, "Connect", true},
        {9, "", koru::netaudio::kRedLight, "Connect", true}, // unknown: red, host as it was
        {0, "Not Connected", koru::netaudio::kRedLight, "Connect", false},
        {5, "Listening", koru::netaudio::kYellowLight, "Connect", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        wrapper->showStatus(c.status);
        EXPECT_FALSE(wrapper->statusLight()->isHidden());
        EXPECT_EQ(wrapper->statusField()->text(), QString::fromLatin1(c.text));
        EXPECT_EQ(colour(*wrapper), QString::fromLatin1(c.colour));
        EXPECT_EQ(wrapper->connectButton()->text(), QString::fromLatin1(c.button));
        EXPECT_EQ(!wrapper->hostField()->isHidden(), c.hostShown);
    }
}

TEST_F(NetReceiveWindowTest, DoubleClickingAnEmptyTableDoesNothing) {
    const auto wrapper = KOAuxNetReceiveWrapper::make(services());
    QTableWidget* table = wrapper->serviceTable();
    // With no rows, the double-click, the button and connectSelected each find nothing to connect
    // to.
    table->setRowCount(0);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    wrapper->connectButton()->click();
    wrapper->connectSelected();
    QCoreApplication::processEvents();
    EXPECT_EQ(wrapper->control()->host(), "");
    EXPECT_EQ(wrapper->control()->status(), NetStatus::NotConnected);
    // Since no status was reported, the light is still hidden.
    EXPECT_TRUE(wrapper->statusLight()->isHidden());
}

// The whole way: a sender of this process appears in the table, a double-click connects to it,
// the light turns green with the host shown, and the sender's samples reach the engine's
// channels. The window is then drawn offscreen with its green light.
TEST_F(NetReceiveWindowTest, DoubleClickingAFoundSenderConnectsAndItsSamplesArrive) {
    // A sender in this process on loopback that the wrapper's browser can find by name.
    NetSendUnit sender("KORU Net Send Window", "127.0.0.1");
    const auto wrapper = KOAuxNetReceiveWrapper::make(services());
    KOAuxInNetReceive& input = *wrapper->netReceive();
    // The input is given an engine rate and started so that its Render below has a stream to play.
    input.SetEngineSampleRate(48000.0);
    input.Start();
    const QString name = QStringLiteral("KORU Net Send Window");
    ASSERT_TRUE(eventually([&] { return rowOf(*wrapper, name) >= 0; }));
    // Kept so the check after connecting can confirm that connecting adds no row.
    const int rows = wrapper->serviceTable()->rowCount();
    // The browser must list this name exactly once.
    ASSERT_EQ(std::count_if(wrapper->browser()->names().begin(), wrapper->browser()->names().end(),
                            [&](const std::string& n) { return n == name.toStdString(); }),
              1);

    doubleClickRow(wrapper->serviceTable(), rowOf(*wrapper, name));
    // The double-click sets the host at once as "address:port", before any status comes back.
    EXPECT_EQ(wrapper->control()->host(), "127.0.0.1:" + std::to_string(sender.port()));
    ASSERT_TRUE(windowShows(*wrapper, NetStatus::Connected))
        << input.Receiver().lastError() << " / " << wrapper->statusField()->text().toStdString();
    EXPECT_EQ(colour(*wrapper), QString::fromLatin1(koru::netaudio::kGreenLight));
    EXPECT_EQ(wrapper->connectButton()->text(), QStringLiteral("Disconnect"));
    EXPECT_FALSE(wrapper->hostField()->isHidden());
    EXPECT_EQ(wrapper->hostField()->text(), QStringLiteral("127.0.0.1:%1").arg(int(sender.port())));
    EXPECT_EQ(wrapper->serviceTable()->rowCount(), rows);

    // Constant blocks, so one sample is enough to tell that the sender's audio arrived on the
    // right channel.
    std::vector<float> l(1024, 0.25f), r(1024, -0.125f);
    // Keeps pushing until the receiver holds at least 8192 frames.
    ASSERT_TRUE(eventually([&] {
        sender.push(l.data(), r.data(), 1024);
        return input.Receiver().buffered() >= 8192;
    }));
    // Four engine channels of 1024 frames. The receiver's left and right are expected in channels
    // 2 and 3.
    koru::test::BufferListStorage engine(4, 1024);
    bool arrived = false;
    // Up to 12 rounds of pulling the manual output and rendering, because the first renders may
    // not carry the sender's samples yet.
    for (int pass = 0; pass < 12 && !arrived; ++pass) {
        mOutputs.front()->pull();
        input.Render(engine.list(), 2, 1024);
        arrived = engine.channel(2).back() == 0.25f && engine.channel(3).back() == -0.125f;
    }
    EXPECT_TRUE(arrived);

    // The window is grabbed and the light's centre mapped into window coordinates. That point is
    // scaled by the image's device pixel ratio so it hits the right pixel on a high-DPI grab.
    const QImage picture = wrapper->window()->grab().toImage();
    const QPoint centre =
        wrapper->statusLight()->mapTo(wrapper->window(), wrapper->statusLight()->rect().center());
    const qreal scale = picture.devicePixelRatio();
    EXPECT_EQ(picture.pixelColor(int(centre.x() * scale), int(centre.y() * scale)),
              QColor(QString::fromLatin1(koru::netaudio::kGreenLight)));

    // The button now disconnects, and the window follows.
    wrapper->connectButton()->click();
    ASSERT_TRUE(windowShows(*wrapper, NetStatus::NotConnected));
    EXPECT_EQ(colour(*wrapper), QString::fromLatin1(koru::netaudio::kRedLight));
    EXPECT_TRUE(wrapper->hostField()->isHidden());
    EXPECT_EQ(wrapper->connectButton()->text(), QStringLiteral("Connect"));
}

// A wrong password ends at "Not Connected", the window naming the sender's address and when the
// receiver asks again; the right one, typed into the field, connects at once.
TEST_F(NetReceiveWindowTest, AWrongPasswordShowsNotConnectedAndTheRightOneConnects) {
    NetSendUnit sender("KORU Net Send Window Password", "127.0.0.1");
    sender.setPassword(std::string("right"));
    const auto wrapper = KOAuxNetReceiveWrapper::make(services());
    const QString name = QStringLiteral("KORU Net Send Window Password");
    ASSERT_TRUE(eventually([&] { return rowOf(*wrapper, name) >= 0; }));

    // The wrong password is typed before the double-click, so the first connection uses it.
    QTest::keyClicks(wrapper->passwordField(), QStringLiteral("wrong"));
    doubleClickRow(wrapper->serviceTable(), rowOf(*wrapper, name));
    const auto& unit = wrapper->netReceive()->Receiver();
    // Waits until the receiver records a password failure. Its nextTry is needed to build the
    // exact text the window should show.
    ASSERT_TRUE(eventually([&] { return unit.passwordFailure().has_value(); }));
    const auto failure = *unit.passwordFailure();
    ASSERT_TRUE(failure.nextTry.has_value());
    // nextTry is turned into milliseconds since the epoch and shown as local HH:mm:ss, the form
    // the window's reason is expected to use.
    const QString nextTry =
        QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           failure.nextTry->time_since_epoch())
                                           .count())
            .toString(QStringLiteral("HH:mm:ss"));
    ASSERT_TRUE(
        windowNames(*wrapper, "wrong password at 127.0.0.1:" + QString::number(sender.port()) +
                                  "; next try at " + nextTry));
    ASSERT_TRUE(windowShows(*wrapper, NetStatus::NotConnected));
    EXPECT_EQ(colour(*wrapper), QString::fromLatin1(koru::netaudio::kRedLight));

    // Clearing the field before typing keeps "wrong" from being joined onto "right".
    wrapper->passwordField()->clear();
    QTest::keyClicks(wrapper->passwordField(), QStringLiteral("right"));
    doubleClickRow(wrapper->serviceTable(), rowOf(*wrapper, name));
    EXPECT_TRUE(windowShows(*wrapper, NetStatus::Connected))
        << wrapper->netReceive()->Receiver().lastError();
    // Once connected, the failure field is hidden again.
    EXPECT_TRUE(wrapper->failureField()->isHidden());
}

// The receiver's password field says, as the sender's does, when a password is short.
TEST_F(NetReceiveWindowTest, ThePasswordFieldSaysWhenThePasswordIsShort) {
    const auto wrapper = KOAuxNetReceiveWrapper::make(services());
    // The hint is found by object name among the siblings of the password field.
    auto* hint = wrapper->passwordField()->parentWidget()->findChild<QLabel*>(
        QStringLiteral("passwordHint"));
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(hint->isHidden());
    // "secret" has 6 characters, so the hint appears and mentions the 12-character limit.
    QTest::keyClicks(wrapper->passwordField(), QStringLiteral("secret"));
    EXPECT_FALSE(hint->isHidden());
    EXPECT_TRUE(hint->text().contains(QStringLiteral("under 12 characters")));
    // Adding " of twelve" makes 16 characters, and the hint goes away.
    QTest::keyClicks(wrapper->passwordField(), QStringLiteral(" of twelve"));
    EXPECT_TRUE(hint->isHidden());
}

// No password where the sender asks for one: the window says it is missing, not wrong.
TEST_F(NetReceiveWindowTest, AnEmptyPasswordIsNamedMissing) {
    NetSendUnit sender("KORU Net Send Window No Password", "127.0.0.1");
    sender.setPassword(std::string("right"));
    const auto wrapper = KOAuxNetReceiveWrapper::make(services());
    const QString name = QStringLiteral("KORU Net Send Window No Password");
    ASSERT_TRUE(eventually([&] { return rowOf(*wrapper, name) >= 0; }));
    // The password field is left empty for a sender that requires one.
    doubleClickRow(wrapper->serviceTable(), rowOf(*wrapper, name));
    ASSERT_TRUE(windowNames(*wrapper, "missing password"));
    EXPECT_TRUE(windowShows(*wrapper, NetStatus::NotConnected));
}

// A password typed where the sender asks for none: the window says so and the receiver plays
// nothing; cleared, the receiver's next try connects without being told to.
TEST_F(NetReceiveWindowTest, APasswordForASenderThatAsksNoneIsNamed) {
    NetSendUnit sender("KORU Net Send Window Open", "127.0.0.1");
    const auto wrapper = KOAuxNetReceiveWrapper::make(services());
    const QString name = QStringLiteral("KORU Net Send Window Open");
    ASSERT_TRUE(eventually([&] { return rowOf(*wrapper, name) >= 0; }));
    // A password is typed for a sender that was given none.
    QTest::keyClicks(wrapper->passwordField(), QStringLiteral("secret"));
    doubleClickRow(wrapper->serviceTable(), rowOf(*wrapper, name));
    ASSERT_TRUE(windowNames(*wrapper, "this sender asks for no password; yours is set"));
    // The receiver does not get through with an unneeded password.
    EXPECT_NE(sender.status(), NetStatus::Connected);

    wrapper->passwordField()->clear();
    // setPassword applies the cleared field, and the receiver's own retry then connects.
    wrapper->setPassword();
    EXPECT_TRUE(windowShows(*wrapper, NetStatus::Connected))
        << wrapper->netReceive()->Receiver().lastError();
    EXPECT_TRUE(wrapper->failureField()->isHidden());
}

// The two other reasons a connection fails: a sender another receiver has, and a peer that says
// it speaks another protocol version.
TEST_F(NetReceiveWindowTest, TheWindowNamesABusySenderAndAnotherVersion) {
    NetSendUnit sender("KORU Net Send Window Busy", "127.0.0.1");
    // Waits for a real port before connecting to it directly.
    ASSERT_TRUE(eventually([&] { return sender.port() != 0; }));
    // A first receiver takes the sender, so the wrapper's receiver is turned away as busy.
    koru::netaudio::NetReceiveUnit first;
    first.connectTo("127.0.0.1", sender.port());
    ASSERT_TRUE(eventually([&] { return first.status() == NetStatus::Connected; }));
    const auto wrapper = KOAuxNetReceiveWrapper::make(services());
    wrapper->control()->connect("127.0.0.1", sender.port());
    ASSERT_TRUE(windowNames(*wrapper, "sender busy, retrying"));

    // A listener that answers with a hello of the first version.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves port 0, so bind lets the kernel choose a free loopback port;
    // getsockname then reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(listener, 4);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    wrapper->control()->connect("127.0.0.1", ntohs(address.sin_port));
    pollfd waiting{listener, POLLIN, 0};
    // Waits up to 20 s for the receiver to connect to this listener.
    ASSERT_EQ(::poll(&waiting, 1, 20000), 1);
    const int old = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    koru::netaudio::Hello hello;
    // The only field changed from a default hello is version 1, and this hello is the first and
    // only message sent.
    hello.version = 1;
    const QByteArray wire = koru::netaudio::makeHello(hello);
    ASSERT_EQ(::send(old, wire.constData(), std::size_t(wire.size()), MSG_NOSIGNAL),
              ssize_t(wire.size()));
    EXPECT_TRUE(windowNames(*wrapper, "the sender says: another protocol version; retrying"));
    // A peer with another version leaves the receiver Not Connected while it retries.
    EXPECT_TRUE(windowShows(*wrapper, NetStatus::NotConnected));
    ::close(old);
    ::close(listener);
}

// A sender changing its format drops the receiver, which finds it again on the same port.
TEST_F(NetReceiveWindowTest, ASenderChangingItsFormatIsFoundAgain) {
    NetSendUnit sender("KORU Net Send Window Format", "127.0.0.1");
    const auto wrapper = KOAuxNetReceiveWrapper::make(services());
    const QString name = QStringLiteral("KORU Net Send Window Format");
    ASSERT_TRUE(eventually([&] { return rowOf(*wrapper, name) >= 0; }));
    doubleClickRow(wrapper->serviceTable(), rowOf(*wrapper, name));
    ASSERT_TRUE(windowShows(*wrapper, NetStatus::Connected));
    // The sender changes format; the receiver has to come back with format index 5 and Connected.
    sender.setFormatIndex(5);
    ASSERT_TRUE(eventually([&] {
        return wrapper->netReceive()->Receiver().streamFormat().formatIndex == 5 &&
               wrapper->control()->status() == NetStatus::Connected;
    }));
    EXPECT_TRUE(windowShows(*wrapper, NetStatus::Connected));
    // The sender's row stays in the table through the change.
    EXPECT_GE(rowOf(*wrapper, name), 0) << "still listed";
}

// The sender the receiver was connected to comes back elsewhere under its name, on another port
// of its address or at another address: the receiver follows it there within seconds rather
// than asking at the old place for ever. Disconnecting by hand ends the following.
TEST_F(NetReceiveWindowTest, ASenderBackElsewhereIsFollowedByItsName) {
    struct Case {
        const char* name;
        bool otherAddress;
    };
    for (const Case c : {Case{"KORU Net Send Window Moving Port", false},
                         Case{"KORU Net Send Window Moving Address", true}}) {
        SCOPED_TRACE(c.name);
        // Kept in an optional so the address case can destroy the sender and build it again at
        // 127.0.0.2.
        std::optional<NetSendUnit> sender(std::in_place, c.name, "127.0.0.1");
        const auto wrapper = KOAuxNetReceiveWrapper::make(services());
        const QString name = QString::fromLatin1(c.name);
        ASSERT_TRUE(eventually([&] { return rowOf(*wrapper, name) >= 0; }));
        doubleClickRow(wrapper->serviceTable(), rowOf(*wrapper, name));
        ASSERT_TRUE(windowShows(*wrapper, NetStatus::Connected));
        const std::string before = wrapper->control()->host();

        // The time of the move, for the 5 s limit below.
        const auto restarted = std::chrono::steady_clock::now();
        if (c.otherAddress) {
            sender.reset();
            sender.emplace(c.name, "127.0.0.2");
        } else {
            // The port case keeps the address and moves one port up.
            ASSERT_TRUE(sender->setPort(sender->port() + 1u));
        }
        // The host the receiver should end up at after following the name.
        const std::string after =
            (c.otherAddress ? "127.0.0.2:" : "127.0.0.1:") + std::to_string(sender->port());
        ASSERT_NE(after, before);
        ASSERT_TRUE(eventually([&] {
            return sender->status() == NetStatus::Connected &&
                   wrapper->control()->status() == NetStatus::Connected;
        })) << wrapper->netReceive()->Receiver().lastError();
        // The receiver must be following the sender within 5 s of the move, not just reaching it
        // eventually.
        EXPECT_LT(std::chrono::steady_clock::now() - restarted, 5s);
        EXPECT_EQ(wrapper->control()->host(), after);
        EXPECT_EQ(wrapper->followedSender(), c.name);

        // Disconnecting by hand clears the followed name.
        wrapper->disconnectReceiver();
        EXPECT_TRUE(wrapper->followedSender().empty());
    }
}

// The sender moves while a stale record of it still answers every lookup, as a network cache
// may, and the record then goes without any new announcement: the receiver, refused at the old
// port, looks its sender up again after each refusal and reaches it once the record is gone.
TEST_F(NetReceiveWindowTest, ASenderMovedBehindAStaleRecordIsFoundByLookingAgainAfterRefusals) {
    const char* const kName = "KORU Net Send Window Stale Record";
    NetSendUnit sender(kName, "127.0.0.1");
    const auto wrapper = KOAuxNetReceiveWrapper::make(services());
    const QString name = QString::fromLatin1(kName);
    ASSERT_TRUE(eventually([&] { return rowOf(*wrapper, name) >= 0; }));
    doubleClickRow(wrapper->serviceTable(), rowOf(*wrapper, name));
    ASSERT_TRUE(windowShows(*wrapper, NetStatus::Connected));
    const std::uint16_t old = sender.port();
    const std::string before = wrapper->control()->host();

    auto& registry = koru::netaudio::ServiceRegistry::instance();
    // Publishes a record at the old port under the sender's name before the move, so lookups keep
    // pointing at the old place. The returned id is kept so the record can be withdrawn.
    std::uint64_t stale = registry.publish(kName, "127.0.0.1", old, false);
    ASSERT_TRUE(sender.setPort(old + 1u));
    const koru::netaudio::NetReceiveUnit& unit = wrapper->netReceive()->Receiver();
    // Refused where the stale record points, the announcement of the move already heard.
    ASSERT_TRUE(eventually([&] { return unit.lastError().find("refused") != std::string::npos; }))
        << unit.lastError();
    // Refused at the old port, the receiver still names the old host.
    EXPECT_EQ(wrapper->control()->host(), before);

    // Withdraws the stale record and zeroes the stored id in one step.
    registry.withdraw(std::exchange(stale, 0));
    EXPECT_TRUE(eventually([&] {
        return sender.status() == NetStatus::Connected &&
               wrapper->control()->status() == NetStatus::Connected;
    })) << unit.lastError();
    // After the record is gone, the receiver reaches the sender at its new port and still follows
    // it by name.
    EXPECT_EQ(wrapper->control()->host(), "127.0.0.1:" + std::to_string(sender.port()));
    EXPECT_EQ(wrapper->followedSender(), kName);
}

// Closing the window's controller while the stream runs and reports are on their way: the
// control object goes before the input, so nothing reaches a receiver or window that is gone.
TEST_F(NetReceiveWindowTest, GoingAwayWhileConnectedIsClean) {
    NetSendUnit sender("KORU Net Send Window Teardown", "127.0.0.1");
    // Three rounds, so a teardown has to leave things ready for the next one to connect.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto wrapper = KOAuxNetReceiveWrapper::make(services());
        wrapper->control()->connect("127.0.0.1", sender.port());
        ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Connected; }));
        // The wrapper is destroyed while connected. processEvents then runs whatever was queued
        // for it.
        wrapper.reset();
        QCoreApplication::processEvents();
        // The sender going back to Listening shows that the receiver's connection closed.
        ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
    }
}

// ---- saved with the audio settings ------------------------------------------------------------

// The receiver goes into the settings and comes back: hidden or shown as it was, at 0 dB, its
// status parameter written. The settings pass through a property-list file under a
// decimal-comma locale on the way.
TEST_F(NetReceiveWindowTest, ASettingsRoundTripRestoresTheReceiver) {
    // Under a decimal-comma locale, numbers written as text could fail to read back as numbers.
    // The test is skipped when that locale is not installed.
    koru::test::ScopedLocale german("de_DE.UTF-8");
    if (!german.active())
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    QTemporaryDir folder;
    // A manual virtual input with 2 channels at 48 kHz, so the receiver's channels follow at
    // indices 2 and 3.
    koru::platform::VirtualInputConfig config;
    config.name = QStringLiteral("Net Receive Test Input");
    config.channels = 2;
    config.sampleRate = 48000.0;
    config.manual = true;
    koru::platform::DeviceRegistry registry{koru::platform::AudioBackend::Virtual};
    const std::uint32_t input = registry.addVirtualInput(config);
    const auto collector = KODataCollectorThread::createPrivate();
    // Every device gets the Net Receive factory built from the fixture's services, so its outputs
    // are recorded in mOutputs too.
    const auto makeDevice = [&] {
        KOAudioDevice::Services deviceServices;
        deviceServices.collector = collector.get();
        auto device = std::make_unique<KOAudioDevice>(registry, deviceServices);
        device->setAuxInputWrapperFactory(koru::AuxInputKind::NetReceive,
                                          KOAuxNetReceiveWrapper::factory(services()));
        device->createAudioDevice(input);
        return device;
    };

    for (const bool visible : {false, true}) {
        SCOPED_TRACE(visible ? "visible" : "hidden");
        QVariant saved;
        {
            const auto device = makeDevice();
            EXPECT_TRUE(device->offersAuxInput(koru::AuxInputKind::NetReceive));
            device->addNetReceive();
            auto* wrapper = static_cast<KOAuxNetReceiveWrapper*>(device->netReceive());
            ASSERT_NE(wrapper, nullptr);
            EXPECT_EQ(device->nameForChannelAtIndex(2), QStringLiteral("Net Receive 1"));
            // The volume is set to 0.3 before saving, yet the restored receiver is expected at 1.0
            // with the slider at its maximum.
            wrapper->setOutputVolume(0.3);
            // Closing the window is what should save as Window.IsVisible 0.
            if (!visible)
                wrapper->close();
            const QString file = folder.filePath(QStringLiteral("settings.plist"));
            ASSERT_TRUE(koru::platform::PropertyList::write(
                file, device->dictionaryRepresentation(), koru::platform::PlistFormat::Xml));
            const auto read = koru::platform::PropertyList::read(file);
            ASSERT_TRUE(read.ok()) << read.error.toStdString();
            saved = read.value;
        }
        // The saved form holds one aux entry with its type, its visibility as an integer, and one
        // parameter: ID 0 (the status) with value 0.
        const QVariantList aux =
            saved.toMap().value(QStringLiteral("AudioDevice.AuxInputs")).toList();
        ASSERT_EQ(aux.size(), 1);
        const QVariantMap entry = aux[0].toMap();
        EXPECT_EQ(entry.value(QStringLiteral("KOType")).toString(),
                  QStringLiteral("KOAuxNetReceiveWrapper"));
        EXPECT_EQ(entry.value(QStringLiteral("Window.IsVisible")).toInt(), visible ? 1 : 0);
        const QVariantMap parameters =
            entry.value(QStringLiteral("AuxInput.GeneratorAU.ParameterDictionary")).toMap();
        const QVariantList ids =
            parameters.value(QStringLiteral("AuxInput.GeneratorAU.ParameterID")).toList();
        const QVariantList values =
            parameters.value(QStringLiteral("AuxInput.GeneratorAU.ParameterValue")).toList();
        ASSERT_EQ(ids.size(), 1);
        EXPECT_EQ(ids[0].toInt(), 0) << "the status";
        ASSERT_EQ(values.size(), 1);
        EXPECT_EQ(values[0].toDouble(), 0.0);

        const auto device = makeDevice();
        // A fresh device restores the wrapper from the dictionary read back from the file.
        device->loadSettingsFromDictionary(saved);
        auto* restored = static_cast<KOAuxNetReceiveWrapper*>(device->netReceive());
        ASSERT_NE(restored, nullptr);
        EXPECT_EQ(restored->isWindowVisible(), visible);
        EXPECT_EQ(restored->netReceive()->Volume(), 1.0f);
        EXPECT_EQ(restored->volumeSlider()->value(), restored->volumeSlider()->maximum());
        EXPECT_EQ(device->nameForChannelAtIndex(3), QStringLiteral("Net Receive 2"));
    }
    // The virtual input added for this test is removed from the registry.
    registry.removeDevice(input);
}

} // namespace
