#include "LoopbackSocket.h"
#include "NetAudioTestSender.h"

#include "netaudio/NetAudioProtocol.h"
#include "netaudio/NetReceiveUnit.h"
#include "netaudio/NetSendUnit.h"
#include "netaudio/ReceiverSession.h"
#include "netaudio/SenderHandshake.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

using namespace koru::netaudio;
using namespace std::chrono_literals;
using koru::netaudio::test::cutMessages;
using koru::netaudio::test::InProcessSender;

namespace {

using koru::netaudio::test::connectTo;
using koru::netaudio::test::loopback;
using koru::netaudio::test::sendAll;
using koru::test::eventually;

// What a gate does with one of the receiver's connections.
struct Step {
    enum Kind {
        Say,    // sends `words` (anything a peer on the path can make up), then listens
        Relay,  // passes the connection on to the real sender, both ways
        Replay, // relays until a whole handshake has passed (and hangs up after the sender's
                // Ok), then once says what the sender said in it, its Hello and Share; then relays
        RelayRenamed, // relays, with the sender's Hello claiming the name `words`
        Impostor // answers as the sender named `words`, asking for a password it does not know:
                 // its Share carries random confirmation bytes
    } kind;
    QByteArray words;
};

// Stands at an address the receiver was told of, in front of a real sender, and deals with each
// connection in turn as its script says (the last step for all after it). What the receiver said
// on each connection is kept.
class Gate {
public:
    Gate(std::uint16_t sender, std::function<Step(int connection)> script)
        : mSender(sender), mScript(std::move(script)) {
        mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback(0);
        socklen_t size = sizeof sa;
        ::bind(mListener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(mListener, 4);
        ::getsockname(mListener, reinterpret_cast<sockaddr*>(&sa), &size);
        mPort = ntohs(sa.sin_port);
        mThread = std::thread([this] { run(); });
    }
    ~Gate() {
        mStop.store(true);
        mThread.join();
        ::close(mListener);
    }
    std::uint16_t port() const { return mPort; }
    int connections() const { return mConnections.load(); }
    // The connection a recording was played to; -1 before.
    int replayedAt() const { return mReplayedAt.load(); }
    // What the receiver said on connection `n`, once that connection ended.
    QByteArray receiverSaid(int n) const {
        std::lock_guard lock(mMutex);
        return n < int(mReceiverSaid.size()) ? mReceiverSaid[std::size_t(n)] : QByteArray();
    }

private:
    void run() {
        while (!mStop.load()) {
            pollfd waiting{mListener, POLLIN, 0};
            if (::poll(&waiting, 1, 10) != 1)
                continue;
            const int client = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const int n = mConnections.load();
            const Step step = mScript(n);
            QByteArray said;
            switch (step.kind) {
            case Step::Say:
                if (sendAll(client, step.words))
                    said = listen(client);
                break;
            case Step::Replay:
                if (mRecorded.isEmpty() || mReplayedAt.load() >= 0) {
                    said = relay(client, step);
                } else if (sendAll(client, mRecorded)) {
                    mReplayedAt.store(n);
                    said = listen(client);
                }
                break;
            case Step::Relay:
            case Step::RelayRenamed:
                said = relay(client, step);
                break;
            case Step::Impostor:
                said = impersonate(client, step.words.toStdString());
                break;
            }
            ::close(client);
            {
                std::lock_guard lock(mMutex);
                mReceiverSaid.push_back(said);
            }
            mConnections.fetch_add(1); // counted once it has ended
        }
    }

    // Whatever the receiver says until it hangs up (bounded, so a broken build fails).
    QByteArray listen(int fd) {
        QByteArray said;
        char buffer[4096];
        for (int i = 0; i < 2000 && !mStop.load(); ++i) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) != 1)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            said.append(buffer, int(n));
        }
        return said;
    }

    QByteArray impersonate(int client, const std::string& name) {
        Hello hello;
        hello.authRequired = true;
        hello.salt = mImpostorSalt; // the same every time: the receiver makes its key once
        hello.name = name;
        SenderHandshake impostor(hello, "whatever it guesses", mImpostorKeys);
        if (!sendAll(client, impostor.hello()))
            return {};
        MessageReader reader;
        QByteArray said;
        char buffer[4096];
        for (int i = 0; i < 2000 && !mStop.load(); ++i) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 10) != 1)
                continue;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            said.append(buffer, int(n));
            reader.append(reinterpret_cast<const std::uint8_t*>(buffer), std::size_t(n));
            while (const auto m = reader.next()) {
                QByteArray reply;
                impostor.feed(*m, reply);
                for (const Message& answer : koru::netaudio::test::messagesOf(reply)) {
                    if (answer.type != MessageType::Share)
                        continue;
                    Share share = *parseShare(answer.payload);
                    std::uniform_int_distribution<int> byte(0, 255);
                    for (auto& b : share.confirmation)
                        b = std::uint8_t(byte(mRandom));
                    sendAll(client, makeShare(share));
                }
            }
        }
        return said;
    }

    QByteArray relay(int client, const Step& step) {
        const int server = connectTo(mSender);
        // Only until a first whole handshake is recorded.
        const bool recording = step.kind == Step::Replay && mRecorded.isEmpty();
        QByteArray said, fromSender;
        std::vector<QByteArray> heard;
        bool helloSeen = false;
        char buffer[16384];
        while (!mStop.load() && server >= 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            ::poll(fds, 2, 10);
            if (fds[0].revents) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0 || !sendAll(server, QByteArray(buffer, int(n))))
                    break;
                said.append(buffer, int(n));
            }
            if (fds[1].revents) {
                const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                fromSender.append(buffer, int(n));
                bool done = false;
                for (QByteArray m : cutMessages(fromSender)) {
                    fromSender.remove(0, m.size());
                    const auto type = MessageType(m[4]);
                    if (step.kind == Step::RelayRenamed && !helloSeen) {
                        Hello hello = *parseHello(koru::netaudio::test::messagesOf(m)[0].payload);
                        hello.name = step.words.toStdString();
                        m = makeHello(hello);
                    }
                    helloSeen = true;
                    if (recording && heard.size() < 2)
                        heard.push_back(m);
                    if (!sendAll(client, m))
                        done = true;
                    if (recording && type == MessageType::Result &&
                        (std::uint8_t(m[5]) & kSealedFlag)) {
                        mRecorded = heard[0] + heard[1];
                        done = true;
                    }
                }
                if (done)
                    break;
            }
        }
        if (server >= 0)
            ::close(server);
        return said;
    }

    std::uint16_t mSender;
    std::function<Step(int)> mScript;
    int mListener = -1;
    std::uint16_t mPort = 0;
    QByteArray mRecorded; // gate thread
    // Gate thread.
    const Salt mImpostorSalt = freshSalt();
    PasswordKeyCache mImpostorKeys;
    std::mt19937 mRandom{20261215};
    std::atomic<int> mReplayedAt{-1};
    mutable std::mutex mMutex; // guards mReceiverSaid
    std::vector<QByteArray> mReceiverSaid;
    std::atomic<int> mConnections{0};
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

void pushBlock(NetSendUnit& sender) {
    std::vector<float> block(256, 0.25f);
    sender.push(block.data(), block.data(), 256);
}

// Waits until the receiver streams through the gate on a connection after the forged one,
// pushing audio meanwhile, and gathers every failure it showed on the way.
bool streamsAfter(NetReceiveUnit& receiver, NetSendUnit& sender, const Gate& gate,
                  const std::function<int()>& forged, std::set<NetFailure>& shown) {
    return eventually([&] {
        shown.insert(receiver.failure());
        if (sender.status() == NetStatus::Connected)
            pushBlock(sender);
        return forged() >= 0 && gate.connections() > forged() &&
               receiver.status() == NetStatus::Connected && receiver.buffered() > 0;
    });
}

// Whatever comes before the key is confirmed is unsealed, and a peer on the path can say it: a
// refusal, a Hello of another version, a recording of the real sender's handshake. The receiver
// shows it as said, asks again after a pause, and connects once the real sender answers.
TEST(NetReceiveTrust, WhatComesBeforeTheKeyIsNeverFinal) {
    Hello older;
    older.version = 2;
    older.name = "KORU Net Send Trusted";
    struct Case {
        const char* name;
        std::vector<Step> script; // the last step for every later connection
        bool replay; // the peer on the path answered the replayed connection, else the first
        NetFailure shown;
    };
    const Case cases[] = {
        {"a forged wrong-password refusal",
         {{Step::Say, makeResult(ResultCode::BadPassword)}, {Step::Relay, {}}},
         false,
         NetFailure::SaysWrongPassword},
        {"a forged Hello of an older version",
         {{Step::Say, makeHello(older)}, {Step::Relay, {}}},
         false,
         NetFailure::SaysProtocolVersion},
        {"the sender's handshake replayed",
         {{Step::Replay, {}}},
         true,
         NetFailure::ReplayedHandshake},
    };
    for (const std::string password : {"pw", ""}) {
        SCOPED_TRACE(password.empty() ? "without a password" : "with a password");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            NetSendUnit sender("KORU Net Send Trusted", "127.0.0.1");
            sender.setPassword(password);
            ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
            Gate gate(sender.port(), [&c](int n) {
                return c.script[std::min(std::size_t(n), c.script.size() - 1)];
            });
            NetReceiveUnit receiver;
            receiver.setPassword(password);
            receiver.connectTo("127.0.0.1", gate.port(), "KORU Net Send Trusted");
            const auto forged = [&] { return c.replay ? gate.replayedAt() : 0; };
            std::set<NetFailure> shown;
            EXPECT_TRUE(streamsAfter(receiver, sender, gate, forged, shown))
                << receiver.lastError();
            EXPECT_TRUE(shown.contains(c.shown)) << receiver.lastError();
            // Nothing final was ever shown on the way.
            for (const NetFailure final : {NetFailure::WrongPassword, NetFailure::ProtocolVersion,
                                           NetFailure::MissingPassword})
                EXPECT_FALSE(shown.contains(final)) << int(final);
            EXPECT_TRUE(netFailureText(c.shown) != nullptr);
            // To the forger: not a word, not even a Join.
            EXPECT_TRUE(gate.receiverSaid(forged()).isEmpty());
        }
    }
}

// Two senders share one password. The receiver is bound to the one the user chose: the other,
// reached at an address announced under the chosen name or through a relay that renames it in
// its Hello, is refused and never played, while the chosen one connects.
TEST(NetReceiveTrust, OnlyTheChosenSenderIsPlayed) {
    NetSendUnit chosen("KORU Net Send Chosen", "127.0.0.1");
    NetSendUnit other("KORU Net Send Other", "127.0.0.1");
    chosen.setPassword(std::string("pw"));
    other.setPassword(std::string("pw"));
    ASSERT_TRUE(eventually([&] {
        return chosen.status() == NetStatus::Listening && other.status() == NetStatus::Listening;
    }));
    struct Case {
        const char* name;
        bool renamedOnTheWay;
        NetFailure failure;
    };
    const Case cases[] = {
        // The other sender's Hello names itself: refused before anything is derived, and asked
        // again, as the announcement may be mended.
        {"announced under the chosen name", false, NetFailure::OtherSender},
        // The Hello claims the chosen name: the other sender cannot confirm the key (asked again
        // only after a long pause).
        {"renamed by a relay", true, NetFailure::WrongPassword},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate(other.port(), [&c](int) {
            return c.renamedOnTheWay ? Step{Step::RelayRenamed, "KORU Net Send Chosen"}
                                     : Step{Step::Relay, {}};
        });
        NetReceiveUnit receiver;
        receiver.setPassword("pw");
        receiver.connectTo("127.0.0.1", gate.port(), "KORU Net Send Chosen");
        ASSERT_TRUE(eventually([&] {
            if (other.status() == NetStatus::Connected)
                pushBlock(other);
            return receiver.failure() == c.failure;
        })) << receiver.lastError();
        EXPECT_NE(receiver.status(), NetStatus::Connected);
        EXPECT_EQ(receiver.buffered(), 0u);
        EXPECT_NE(other.status(), NetStatus::Connected);
        if (c.failure != NetFailure::OtherSender)
            continue; // the key did not confirm: no retry for a long while

        // The announcement mended: the chosen sender is found there and played.
        receiver.followTo("127.0.0.1", chosen.port());
        EXPECT_TRUE(eventually([&] {
            if (chosen.status() == NetStatus::Connected)
                pushBlock(chosen);
            return receiver.status() == NetStatus::Connected && receiver.buffered() > 0;
        })) << receiver.lastError();
        EXPECT_NE(other.status(), NetStatus::Connected);
        receiver.connect(false);
        ASSERT_TRUE(eventually([&] { return chosen.status() == NetStatus::Listening; }));
    }
}

// The chosen name as DNS-SD may list it still finds its sender; any other name does not.
TEST(NetReceiveTrust, TheChosenNameMatchesOnlyItsSender) {
    const std::string longName(70, 'n');
    struct Case {
        const char* name;
        std::string hello, chosen;
        bool plays;
    };
    const Case cases[] = {
        {"the same", "KORU Net Send 1", "KORU Net Send 1", true},
        {"renamed after a collision", "KORU Net Send 1", "KORU Net Send 1 #2", true},
        {"cut to a label", longName, longName.substr(0, 63), true},
        {"another sender", "KORU Net Send 2", "KORU Net Send 1", false},
        {"another number", "KORU Net Send 1", "KORU Net Send 12", false},
        {"a suffix that is no number", "KORU Net Send 1", "KORU Net Send 1 #a", false},
        {"too short for a cut", longName, longName.substr(0, 40), false},
        {"a prefix of the chosen", "KORU Net Send", "KORU Net Send 1", false},
    };
    PasswordKeyCache keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hello hello;
        hello.name = c.hello;
        hello.salt = Salt{};
        koru::SpscFrameFifo fifo(1024);
        ReceiverSession receiver(fifo, "pw", nullptr, &keys);
        receiver.bindSender(c.chosen);
        InProcessSender sender(hello, "pw", &keys);
        const auto state = sender.handshake(receiver);
        EXPECT_EQ(state == ReceiverSession::State::Streaming, c.plays) << receiver.reason();
        if (!c.plays) {
            EXPECT_EQ(receiver.failure(), NetFailure::OtherSender);
        }
    }
}

// A receiver with a password never plays a sender that asks for none, and says so, until the
// user clears its password: then its next try connects, without being told to.
TEST(NetReceiveTrust, APasswordSetRefusesASenderThatAsksForNone) {
    NetSendUnit sender("KORU Net Send Open", "127.0.0.1");
    ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
    NetReceiveUnit receiver;
    receiver.setPassword("secret");
    receiver.connectTo("127.0.0.1", sender.port(), "KORU Net Send Open");
    ASSERT_TRUE(eventually([&] {
        if (sender.status() == NetStatus::Connected)
            pushBlock(sender);
        return receiver.failure() == NetFailure::NoPasswordAsked;
    })) << receiver.lastError();
    EXPECT_EQ(receiver.lastError(), "this sender asks for no password; yours is set");
    EXPECT_STREQ(netFailureText(receiver.failure()),
                 "this sender asks for no password; yours is set");
    EXPECT_NE(receiver.status(), NetStatus::Connected);
    EXPECT_NE(sender.status(), NetStatus::Connected);
    EXPECT_EQ(receiver.buffered(), 0u);

    receiver.setPassword("");
    EXPECT_TRUE(eventually([&] {
        if (sender.status() == NetStatus::Connected)
            pushBlock(sender);
        return receiver.status() == NetStatus::Connected && receiver.buffered() > 0;
    })) << receiver.lastError();
}

// Every derivation of the password's key made slower than the sender's whole handshake deadline:
// the receiver still gets in on its first handshake, as no sender waits while it makes the key.
TEST(NetReceiveTrust, ASlowPasswordHashDoesNotCostTheFirstHandshake) {
    NetSendUnit sender("KORU Net Send Slow Hash", "127.0.0.1");
    sender.setPassword(std::string("pw"));
    ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
    {
        // The sender makes its key once for its listening spell: let it do so at full speed.
        NetReceiveUnit first;
        first.setPassword("pw");
        first.connectTo("127.0.0.1", sender.port());
        ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Connected; }));
    }
    ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));

    koru::test::LogCapture log;
    struct SlowHash {
        SlowHash() { setPasswordHashDelayForTesting(3000ms); }
        ~SlowHash() { setPasswordHashDelayForTesting(0ms); }
    } slow;
    NetReceiveUnit receiver; // a key cache of its own: it pays for the hash
    receiver.setPassword("pw");
    receiver.connectTo("127.0.0.1", sender.port(), "KORU Net Send Slow Hash");
    EXPECT_TRUE(eventually([&] { return receiver.status() == NetStatus::Connected; }))
        << receiver.lastError();
    EXPECT_EQ(receiver.lastError(), "") << "an attempt failed on the way";
    EXPECT_EQ(log.count("did not authenticate in time"), 0);
}

// The pauses a receiver means to take before its next attempts, kept; the long ones after a
// failed key confirmation are not taken, the others are. With where the unit says the password
// failed and when it asks again, at each long one.
class Pauses {
public:
    using ms = std::chrono::milliseconds;
    struct Long {
        ms asked;
        std::optional<NetReceiveUnit::PasswordFailure> failure;
        NetFailure shown; // what the unit showed while it paused
        std::chrono::system_clock::time_point at;
    };
    NetReceiveUnit::Pause hook(const NetReceiveUnit& unit) {
        return [this, &unit](ms asked) {
            if (asked < NetReceiveUnit::kPasswordRetryFirst)
                return asked;
            std::lock_guard lock(mMutex);
            mLong.push_back(
                {asked, unit.passwordFailure(), unit.failure(), std::chrono::system_clock::now()});
            return ms(0);
        };
    }
    std::vector<Long> longOnes() const {
        std::lock_guard lock(mMutex);
        return mLong;
    }
    std::vector<ms> longAsked() const {
        std::vector<ms> asked;
        for (const Long& l : longOnes())
            asked.push_back(l.asked);
        return asked;
    }

private:
    mutable std::mutex mMutex;
    std::vector<Long> mLong;
};

// Whoever answers for the chosen sender without knowing the password can make its key
// confirmation fail, and learns from each try whether it guessed ours: the receiver says the
// password failed there, asks again only after a minute, then two, then four, never gives up
// where the password never worked, and connects once the real sender answers.
TEST(NetReceiveTrust, AForgedKeyConfirmationIsAskedAgainSlowly) {
    NetSendUnit sender("KORU Net Send Trusted", "127.0.0.1");
    sender.setPassword(std::string("pw"));
    ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
    // Connection 0 brings the impostor's salt (the receiver hangs up to make its key), 1 to 3 its
    // forged confirmations; then the real sender answers.
    constexpr int kLastForged = 3;
    Gate gate(sender.port(), [](int n) {
        return n <= kLastForged ? Step{Step::Impostor, "KORU Net Send Trusted"}
                                : Step{Step::Relay, {}};
    });
    NetReceiveUnit receiver;
    Pauses pauses;
    receiver.setPauseForTesting(pauses.hook(receiver));
    receiver.setPassword("pw");
    receiver.connectTo("127.0.0.1", gate.port(), "KORU Net Send Trusted");
    std::set<NetFailure> shown;
    EXPECT_TRUE(streamsAfter(
        receiver, sender, gate, [] { return kLastForged; }, shown))
        << receiver.lastError();
    EXPECT_EQ(pauses.longAsked(), (std::vector<Pauses::ms>{1min, 2min, 4min}));
    for (const Pauses::Long& l : pauses.longOnes()) {
        EXPECT_EQ(l.shown, NetFailure::WrongPassword);
        ASSERT_TRUE(l.failure.has_value());
        EXPECT_EQ(l.failure->host, "127.0.0.1:" + std::to_string(gate.port()));
        ASSERT_TRUE(l.failure->nextTry.has_value()) << "given up where it never worked";
        // Said just before the pause: its end, give or take a busy machine.
        EXPECT_NEAR(std::chrono::duration<double>(*l.failure->nextTry - l.at).count(),
                    std::chrono::duration<double>(l.asked).count(), 30.0);
    }
    EXPECT_FALSE(receiver.passwordFailure().has_value()) << "still shown once connected";
}

// Where our password worked, failed confirmations from that same address mean the password
// changed there: after three the receiver waits for the user, and says so.
TEST(NetReceiveTrust, FailedConfirmationsWhereThePasswordWorkedAreFinalAfterThree) {
    auto sender = std::make_unique<NetSendUnit>("KORU Net Send Trusted", "127.0.0.1");
    sender->setPassword(std::string("pw"));
    ASSERT_TRUE(eventually([&] { return sender->status() == NetStatus::Listening; }));
    // 0 and 1 reach the real sender (the first to learn its salt); from 2 on, once it has gone,
    // the impostor answers: 2 brings its salt, 3 to 5 its forged confirmations.
    Gate gate(sender->port(), [](int n) {
        return n <= 1 ? Step{Step::Relay, {}} : Step{Step::Impostor, "KORU Net Send Trusted"};
    });
    NetReceiveUnit receiver;
    Pauses pauses;
    receiver.setPauseForTesting(pauses.hook(receiver));
    receiver.setPassword("pw");
    receiver.connectTo("127.0.0.1", gate.port(), "KORU Net Send Trusted");
    ASSERT_TRUE(eventually([&] {
        if (sender->status() == NetStatus::Connected)
            pushBlock(*sender);
        return receiver.status() == NetStatus::Connected && receiver.buffered() > 0;
    })) << receiver.lastError();
    sender.reset();

    ASSERT_TRUE(eventually([&] {
        const auto failure = receiver.passwordFailure();
        return failure && !failure->nextTry;
    })) << receiver.lastError();
    EXPECT_EQ(receiver.passwordFailure()->host, "127.0.0.1:" + std::to_string(gate.port()));
    EXPECT_EQ(receiver.failure(), NetFailure::WrongPassword);
    EXPECT_EQ(receiver.status(), NetStatus::NotConnected);
    EXPECT_EQ(pauses.longAsked(), (std::vector<Pauses::ms>{1min, 2min}));
    EXPECT_TRUE(eventually([&] { return gate.connections() == 6; })) << gate.connections();
}

} // namespace

namespace {

// A receiver without a password, told by whoever answers for the sender's name that a password is
// asked (an unsealed Hello anyone can send): it says so, asks again after the long pause, and
// connects once the real sender answers.
TEST(NetReceiveTrust, AForgedAskForAPasswordIsAskedAgainSlowly) {
    NetSendUnit sender("KORU Net Send Trusted", "127.0.0.1");
    ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
    Gate gate(sender.port(), [](int n) {
        return n == 0 ? Step{Step::Impostor, "KORU Net Send Trusted"} : Step{Step::Relay, {}};
    });
    NetReceiveUnit receiver;
    Pauses pauses;
    receiver.setPauseForTesting(pauses.hook(receiver));
    receiver.connectTo("127.0.0.1", gate.port(), "KORU Net Send Trusted");
    std::set<NetFailure> shown;
    EXPECT_TRUE(streamsAfter(
        receiver, sender, gate, [] { return 0; }, shown))
        << receiver.lastError();
    // The pause is cut to nothing here, so what it showed is taken when it began.
    const std::vector<Pauses::Long> paused = pauses.longOnes();
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].asked, 1min);
    EXPECT_EQ(paused[0].shown, NetFailure::MissingPassword);
}

} // namespace
