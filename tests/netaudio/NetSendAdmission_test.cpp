#include "NetStatusLog.h"
#include "netaudio/GuessThrottle.h"
#include "netaudio/HandshakeSlots.h"
#include "netaudio/NetAudioAuth.h"
#include "netaudio/NetAudioProtocol.h"
#include "netaudio/NetReceiveUnit.h"
#include "netaudio/NetSendUnit.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

using namespace koru::netaudio;
using namespace std::chrono_literals;

namespace {

using koru::netaudio::test::StatusLog;
using koru::test::eventually;
using Clock = std::chrono::steady_clock;

// What a crowd's caller does once the sender has greeted it.
enum class Manner {
    Silent,    // nothing
    Trickling, // the start of a message, a byte at a time, that never becomes whole in time
    Pinging,   // well-formed pings, which move no handshake on
    Joining    // a well-formed Join of a random group element (no password, no slow hash), and
               // then nothing: the sender's share is never confirmed
};

// Callers that take handshake slots and never finish the handshake: from each of their source
// addresses (any 127.x.y.z binds on Linux) they keep `perAddress` connections to the sender and
// reconnect at once whenever it ends one, turned away busy, displaced or out of time.
class Crowd {
public:
    Crowd(std::uint16_t port, const std::vector<std::string>& from, int perAddress, Manner manner)
        : mPort(port), mManner(manner) {
        for (const auto& address : from)
            for (int i = 0; i < perAddress; ++i)
                mCallers.emplace_back().from = address;
        mThread = std::thread([this] { run(); });
    }
    ~Crowd() {
        mStop.store(true);
        mThread.join();
        for (Caller& c : mCallers)
            close(c);
    }
    // Callers the sender greeted whose connection is still open.
    int holding() const { return mHolding.load(); }
    std::uint64_t calls() const { return mCalls.load(); }
    std::uint64_t turnedAway() const { return mTurnedAway.load(); }

private:
    struct Caller {
        std::string from;
        int fd = -1;
        MessageReader reader;
        bool greeted = false;
        int sent = 0;
        Clock::time_point nextSend{};
    };

    void open(Caller& c) {
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in source{}, target{};
        source.sin_family = target.sin_family = AF_INET;
        target.sin_port = htons(mPort);
        ::inet_pton(AF_INET, c.from.c_str(), &source.sin_addr);
        ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
        if (::bind(c.fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
            (::connect(c.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
             errno != EINPROGRESS)) {
            close(c);
            return;
        }
        c.reader = MessageReader();
        c.sent = 0;
        mCalls.fetch_add(1);
    }
    void close(Caller& c) {
        if (c.fd >= 0)
            ::close(c.fd);
        c.fd = -1;
        if (c.greeted)
            mHolding.fetch_sub(1);
        c.greeted = false;
    }
    // Takes what arrived; false once the sender has ended the connection.
    bool read(Caller& c) {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                c.reader.append(buffer, std::size_t(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            return false;
        }
        while (auto m = c.reader.next()) {
            if (m->type == MessageType::Hello && !c.greeted) {
                c.greeted = true;
                mHolding.fetch_add(1);
            } else if (m->type == MessageType::Result &&
                       parseResult(m->payload) == ResultCode::Busy) {
                mTurnedAway.fetch_add(1);
                return false;
            }
        }
        return true;
    }
    void act(Caller& c, Clock::time_point now) {
        if (!c.greeted || mManner == Manner::Silent || now < c.nextSend)
            return;
        if (mManner == Manner::Joining) {
            if (c.sent++ == 0) {
                Join join;
                join.nonce = freshNonce();
                crypto_core_ristretto255_random(join.share.data());
                const QByteArray message = makeJoin(join);
                ::send(c.fd, message.constData(), std::size_t(message.size()), MSG_NOSIGNAL);
            }
            return;
        }
        c.nextSend = now + 20ms;
        if (mManner == Manner::Pinging) {
            const QByteArray ping = makeMessage(MessageType::Ping);
            ::send(c.fd, ping.constData(), std::size_t(ping.size()), MSG_NOSIGNAL);
        } else if (c.sent + 1 < mEndless.size()) {
            ::send(c.fd, mEndless.constData() + c.sent++, 1, MSG_NOSIGNAL);
        }
    }
    void run() {
        std::vector<pollfd> fds;
        while (!mStop.load()) {
            fds.clear();
            for (Caller& c : mCallers) {
                if (c.fd < 0)
                    open(c);
                fds.push_back({c.fd, POLLIN, 0});
            }
            ::poll(fds.data(), nfds_t(fds.size()), 5);
            const auto now = Clock::now();
            for (std::size_t i = 0; i < mCallers.size(); ++i) {
                Caller& c = mCallers[i];
                if (c.fd < 0)
                    continue;
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !read(c)) {
                    close(c);
                    continue;
                }
                act(c, now);
            }
        }
    }

    const std::uint16_t mPort;
    const Manner mManner;
    // A join far longer than a deadline's worth of trickling.
    const QByteArray mEndless = makeMessage(MessageType::Join, QByteArray(4000, 'x'));
    std::vector<Caller> mCallers;
    std::atomic<int> mHolding{0};
    std::atomic<std::uint64_t> mCalls{0}, mTurnedAway{0};
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

struct CrowdCase {
    const char* name;
    std::vector<std::string> from;
    Manner manner;
    std::size_t slotsHeld;  // by the crowd once it is at full strength
    std::uint64_t failures; // tries the sender has counted failed by then
};
void PrintTo(const CrowdCase& c, std::ostream* out) {
    *out << c.name;
}

class NetSendCrowd : public ::testing::TestWithParam<CrowdCase> {};

// Four addresses each keeping two callers at the sender, as many as fill every slot when each
// address has its own share: the real receiver (at 127.0.0.1, in the crowd's network or not) is
// kept out for two seconds at most, by design: it gets in at its first or second call (it calls
// again a second after being turned away). Judged by its calls, which a busy machine does not
// change, with the time printed.
TEST_P(NetSendCrowd, KeepsTheRealReceiverOutForTwoSecondsAtMost) {
    const CrowdCase& c = GetParam();
    NetSendUnit sender("KORU Net Send Crowded", "127.0.0.1");
    sender.setPassword(std::string("pw"));
    ASSERT_TRUE(eventually([&] { return sender.port() != 0; }));

    Crowd crowd(sender.port(), c.from, 2, c.manner);
    // At full strength: every caller has called, and the crowd holds what it can.
    ASSERT_TRUE(eventually([&] {
        return crowd.calls() >= 2 * c.from.size() && crowd.holding() >= int(c.slotsHeld) &&
               sender.failedTries().inAll >= c.failures;
    })) << crowd.holding()
        << " slots held after " << crowd.calls() << " calls, " << sender.failedTries().inAll
        << " failed";

    StatusLog log;
    NetReceiveUnit receiver;
    receiver.setStatusListener(log.listener());
    receiver.setPassword("pw");
    const std::uint64_t callsBefore = crowd.calls();
    const auto started = Clock::now();
    receiver.connectTo("127.0.0.1", sender.port());
    ASSERT_TRUE(eventually([&] { return receiver.status() == NetStatus::Connected; }))
        << receiver.lastError();
    const auto took = Clock::now() - started;
    const auto seen = log.seen();
    // Each call turned away (busy, or given way to a newcomer) shows as not connected.
    const auto calls = 1 + std::count(seen.begin(), seen.end(), NetStatus::NotConnected);
    std::printf("[ figure   ] the receiver got in at its call %d after %.0f ms; the crowd called "
                "%llu times meanwhile\n",
                int(calls), std::chrono::duration<double, std::milli>(took).count(),
                static_cast<unsigned long long>(crowd.calls() - callsBefore));
    EXPECT_LE(calls, 2);
    EXPECT_TRUE(eventually([&] { return sender.status() == NetStatus::Connected; }));
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, NetSendCrowd,
    ::testing::Values(
        CrowdCase{"SilentInTheReceiversNetwork",
                  {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
                  Manner::Silent,
                  HandshakeSlots::kPerNetwork,
                  0},
        CrowdCase{"TricklingInTheReceiversNetwork",
                  {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
                  Manner::Trickling,
                  HandshakeSlots::kPerNetwork,
                  0},
        CrowdCase{"PingingInTheReceiversNetwork",
                  {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
                  Manner::Pinging,
                  HandshakeSlots::kPerNetwork,
                  0},
        CrowdCase{"SilentInAnotherNetwork",
                  {"127.0.1.2", "127.0.1.3", "127.0.1.4", "127.0.1.5"},
                  Manner::Silent,
                  HandshakeSlots::kPerNetwork,
                  0},
        // Four networks of two callers each: every slot taken without anyone turned away.
        CrowdCase{"TricklingFromFourNetworks",
                  {"127.0.1.2", "127.0.2.2", "127.0.3.2", "127.0.4.2"},
                  Manner::Trickling,
                  HandshakeSlots::kSlots,
                  0},
        // Held back once their failures mount; the receiver comes once they are.
        CrowdCase{"JoiningInTheReceiversNetwork",
                  {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
                  Manner::Joining,
                  1,
                  2 * GuessThrottle::kFreeTries},
        CrowdCase{"JoiningFromFourNetworks",
                  {"127.0.1.2", "127.0.2.2", "127.0.3.2", "127.0.4.2"},
                  Manner::Joining,
                  1,
                  4 * (GuessThrottle::kFreeTries + 1)}),
    [](const ::testing::TestParamInfo<CrowdCase>& info) { return std::string(info.param.name); });

struct PasswordChange {
    const char* name;
    std::string before, after; // the sender's
    std::string receivers;
    bool letInAgain; // with the receiver's password under the new one
};
void PrintTo(const PasswordChange& c, std::ostream* out) {
    *out << c.name;
}

class NetSendPasswordChange : public ::testing::TestWithParam<PasswordChange> {};

// A receiver let in under one password is dropped when it changes, and must pass the new one's
// handshake to come back.
TEST_P(NetSendPasswordChange, EndsTheConnectionsLetInUnderTheOldOne) {
    const PasswordChange& c = GetParam();
    NetSendUnit sender(std::string("KORU Net Send Password Change ") + c.name, "127.0.0.1");
    sender.setPassword(c.before);
    ASSERT_TRUE(eventually([&] { return sender.port() != 0; }));
    StatusLog log; // outlives the unit, which reports its last status while it shuts down
    NetReceiveUnit receiver;
    receiver.setStatusListener(log.listener());
    // A receiver with a password is never let in where none is asked: the user types it in
    // once connected, for the next connection.
    receiver.setPassword(c.before.empty() ? "" : c.receivers);
    receiver.connectTo("127.0.0.1", sender.port());
    ASSERT_TRUE(eventually([&] {
        return receiver.status() == NetStatus::Connected && sender.status() == NetStatus::Connected;
    })) << receiver.lastError();
    receiver.setPassword(c.receivers);

    log.clear();
    sender.setPassword(c.after);
    ASSERT_TRUE(eventually([&] { return log.saw(NetStatus::Connecting); }))
        << "the receiver was not dropped";
    if (c.letInAgain) {
        EXPECT_TRUE(eventually([&] {
            return receiver.status() == NetStatus::Connected &&
                   sender.status() == NetStatus::Connected;
        })) << receiver.lastError();
        return;
    }
    ASSERT_TRUE(eventually([&] { return receiver.status() == NetStatus::NotConnected; }));
    EXPECT_NE(receiver.failure(), NetFailure::None);
    EXPECT_NE(receiver.lastError().find("password"), std::string::npos) << receiver.lastError();
    EXPECT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, NetSendPasswordChange,
    ::testing::Values(PasswordChange{"SetWhereThereWasNone", "", "pw", "", false},
                      PasswordChange{"SetToOneTheReceiverKnows", "", "pw", "pw", true},
                      PasswordChange{"Changed", "old", "new", "old", false},
                      // A receiver with a password never plays a sender that asks for none.
                      PasswordChange{"Cleared", "pw", "", "pw", false}),
    [](const ::testing::TestParamInfo<PasswordChange>& info) {
        return std::string(info.param.name);
    });

// The window sets the password again whenever its field loses focus: the same password, or
// none given, keeps the receiver and its stream.
TEST(NetSendPasswordChangeNot, TheSamePasswordKeepsTheReceiver) {
    NetSendUnit sender("KORU Net Send Password Kept", "127.0.0.1");
    sender.setPassword(std::string("pw"));
    ASSERT_TRUE(eventually([&] { return sender.port() != 0; }));
    StatusLog log;
    NetReceiveUnit receiver;
    receiver.setStatusListener(log.listener());
    receiver.setPassword("pw");
    receiver.connectTo("127.0.0.1", sender.port());
    ASSERT_TRUE(eventually([&] {
        return receiver.status() == NetStatus::Connected && sender.status() == NetStatus::Connected;
    })) << receiver.lastError();

    log.clear();
    sender.setPassword(std::string("pw"));
    sender.setPassword(std::nullopt);
    // A second batch, pushed once the first has arrived, can only leave in a later turn of the
    // sender than the one that saw the calls: it reaches the receiver only if the connection
    // lived on, as a new one starts from what is pushed once it is let in.
    std::vector<float> block(1024, 0.25f);
    for (const std::uint64_t total : {8u * 1024u, 16u * 1024u}) {
        for (int i = 0; i < 8; ++i)
            sender.push(block.data(), block.data(), 1024);
        ASSERT_TRUE(eventually([&] { return receiver.buffered() >= total; }))
            << receiver.buffered() << " of " << total;
    }
    EXPECT_FALSE(log.saw(NetStatus::Connecting));
    EXPECT_EQ(sender.password(), "pw");
}

} // namespace
