#include "engine/SpscFrameFifo.h"
#include "netaudio/GuessThrottle.h"
#include "netaudio/NetAudioAuth.h"
#include "netaudio/NetAudioProtocol.h"
#include "netaudio/NetReceiveUnit.h"
#include "netaudio/NetSendUnit.h"
#include "netaudio/ReceiverSession.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace koru::netaudio;
using namespace std::chrono_literals;

namespace {

using koru::test::eventually;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// From `from` (any 127.x.y.z binds on Linux), or wherever the system picks.
int connectTo(std::uint16_t port, const std::string& from = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{}, target{};
    source.sin_family = target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    if (!from.empty() && (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
                          ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source))) {
        ::close(fd);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, const QByteArray& bytes) {
    ::send(fd, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL);
}

// The test's own receiver over a plain socket, so it can do what no real one does: stop
// reading, or guess as fast as the sender answers.
class RawReceiver {
public:
    RawReceiver(std::uint16_t port, const std::string& password, PasswordKeyCache* keys = nullptr,
                const std::string& from = {})
        : mFd(connectTo(port, from)), mSession(mFifo, password, nullptr, keys) {}
    ~RawReceiver() {
        if (mFd >= 0)
            ::close(mFd);
    }
    // Reads and answers until the session streams or ends, or the sender closes.
    ReceiverSession::State handshake() {
        std::uint8_t buffer[4096];
        const auto limit = Clock::now() + 20s;
        while (mFd >= 0 && Clock::now() < limit) {
            const auto state = mSession.state();
            if (state != ReceiverSession::State::AwaitHello &&
                state != ReceiverSession::State::AwaitShare &&
                state != ReceiverSession::State::AwaitResult)
                break;
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(mFd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            QByteArray reply;
            mSession.feed(buffer, std::size_t(n), reply);
            if (!reply.isEmpty())
                sendAll(mFd, reply);
        }
        return mSession.state();
    }
    ReceiverSession& session() { return mSession; }
    int fd() const { return mFd; }

private:
    int mFd;
    koru::SpscFrameFifo mFifo{1 << 16};
    ReceiverSession mSession;
};

// The guesser's address on its n-th try when it has `networks` networks (127.0.0.0/24 alone
// for one) and takes each in turn.
std::string guesserAddress(int networks, int n) {
    const int network = n % networks;
    return "127." + std::to_string(network / 250) + "." + std::to_string(network % 250) + ".1";
}

// Guesses as fast as the sender judges them, one password per connection, for `span`, from
// `networks` networks in turn: the guesser's slow hash is made once per salt, so each guess
// costs it one connection.
struct Probe {
    int judged = 0;     // the sender's confirmation told the guess was wrong
    int turnedAway = 0; // anything else: busy, held back
};
Probe guessFor(std::uint16_t port, Clock::duration span, int networks) {
    PasswordKeyCache keys;
    Probe probe;
    for (const auto start = Clock::now(); Clock::now() - start < span;) {
        RawReceiver guesser(port, "a dictionary word", &keys,
                            guesserAddress(networks, probe.judged + probe.turnedAway));
        guesser.handshake();
        if (guesser.session().failure() == NetFailure::WrongPassword) {
            ++probe.judged;
            continue;
        }
        ++probe.turnedAway;
        std::this_thread::sleep_for(5ms); // no flood of the listen queue: only guesses count
    }
    return probe;
}

// Tries the throttle lets a guesser from `networks` networks in turn have in `span`, failing
// them all: the free ones, then one per doubling wait (its network's, or the one all share).
int throttledTriesIn(Clock::duration span, int networks) {
    GuessThrottle throttle;
    const Clock::time_point start = Clock::time_point{} + 1h;
    int tries = 0, attempts = 0;
    for (auto now = start; now < start + span; now += 1ms) {
        const std::string address = guesserAddress(networks, attempts++);
        if (throttle.mayTry(address, now)) {
            ++tries;
            throttle.failed(address, now);
        }
    }
    return tries;
}

class NetSendGuessing : public ::testing::TestWithParam<int> {};

// A guesser against a real sender with a password, from one network or from a thousand: the
// sender judges only as many guesses as its throttle allows, counts them, and names the
// guesser's network in its log, in a few lines however many guesses it turns down.
TEST_P(NetSendGuessing, TheSenderJudgesFewGuessesAndNamesTheNetwork) {
    const int networks = GetParam();
    koru::test::LogCapture log;
    int lines = 0;
    constexpr auto kSpan = 10s;
    Probe probe;
    {
        NetSendUnit sender("KORU Net Send Guessed", "127.0.0.1");
        sender.setPassword(std::string("the right one, long enough"));
        ASSERT_TRUE(eventually([&] { return sender.port() != 0; }));

        probe = guessFor(sender.port(), kSpan, networks);
        std::printf("[ figure   ] %d networks: %d guesses judged in %.0f s (%.1f a second), %d "
                    "calls turned away\n",
                    networks, probe.judged, seconds(kSpan), probe.judged / seconds(kSpan),
                    probe.turnedAway);
        // However fast or slow the machine, never more than the throttle allows in that time.
        EXPECT_LE(probe.judged, throttledTriesIn(kSpan, networks));
        EXPECT_GT(probe.judged, int(GuessThrottle::kFreeTries)) << "the probe never got going";

        const auto failed = sender.failedTries();
        EXPECT_GE(failed.inAll, std::uint64_t(probe.judged));
        if (networks == 1) {
            EXPECT_EQ(failed.network, "127.0.0.0/24");
        }
        // Named, with the count, but not once per guess.
        lines = log.count("failed to prove the password");
        EXPECT_GE(lines, 1);
        EXPECT_LE(lines, 2);
        EXPECT_GE(log.count("from 127."), 1);
    } // the sender's last word: the sums of what it counted
    const int all = log.count("Net send \"KORU Net Send Guessed\"");
    std::printf("[ figure   ] %d networks: %d log lines\n", networks, all);
    EXPECT_LE(all, 12) << "a few lines of each kind at most";
}

INSTANTIATE_TEST_SUITE_P(Networks, NetSendGuessing, ::testing::Values(1, 1100),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Networks";
                         });

// Every derivation of the password's slow hash takes this long while it lives.
class SlowHash {
public:
    explicit SlowHash(std::chrono::milliseconds delay) { setPasswordHashDelayForTesting(delay); }
    ~SlowHash() { setPasswordHashDelayForTesting(0ms); }
};

// The sender's hash is made off its network thread: while it takes seconds, a caller that joins
// at once holds up nobody else's handshake.
TEST(NetSendSlowHash, ACallerThatJoinsBeforeTheKeyIsReadyHoldsUpNoOne) {
    SlowHash slow(4s);
    NetSendUnit sender("KORU Net Send Slow Hash", "127.0.0.1");
    sender.setPassword(std::string("pw"));
    ASSERT_TRUE(eventually([&] { return sender.port() != 0; }));

    // A share of no password at all: the sender needs its key to answer it.
    const int eager = connectTo(sender.port());
    ASSERT_GE(eager, 0);
    MessageReader reader;
    std::uint8_t buffer[4096];
    while (!reader.next()) {
        const ssize_t n = ::recv(eager, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        reader.append(buffer, std::size_t(n));
    }
    Join join;
    join.nonce = freshNonce();
    crypto_core_ristretto255_random(join.share.data());
    sendAll(eager, makeJoin(join));

    const auto started = Clock::now();
    const int next = connectTo(sender.port());
    ASSERT_GE(next, 0);
    pollfd p{next, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    const auto took = Clock::now() - started;
    std::printf("[ figure   ] the next caller was greeted after %.3f s\n", seconds(took));
    EXPECT_LT(took, 2s) << "greeted only once the hash was done";

    // Its Join, come long before the key, is answered once the key is ready, not timed out.
    std::optional<Message> answer;
    while (!answer || answer->type == MessageType::Ping) {
        const ssize_t n = ::recv(eager, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << "the sender closed instead of answering";
        reader.append(buffer, std::size_t(n));
        answer = reader.next();
    }
    EXPECT_EQ(answer->type, MessageType::Share);
    ::close(eager);
    ::close(next);
}

// A first handshake when both ends' hashes take longer than two seconds: the sender's runs
// from the moment it listens, its deadlines count from when it is ready, and a real receiver
// gets in at its first call, not after timing out once and calling again with its hash made.
TEST(NetSendSlowHash, AFirstHandshakeSucceedsWhenTheHashIsSlow) {
    koru::test::LogCapture log;
    constexpr auto kDelay = 3s;
    SlowHash slow(kDelay);
    NetSendUnit sender("KORU Net Send Slow First", "127.0.0.1");
    sender.setPassword(std::string("pw"));
    ASSERT_TRUE(eventually([&] { return sender.port() != 0; }));
    NetReceiveUnit receiver;
    receiver.setPassword("pw");
    const auto started = Clock::now();
    receiver.connectTo("127.0.0.1", sender.port());
    ASSERT_TRUE(eventually([&] { return receiver.status() == NetStatus::Connected; }))
        << receiver.lastError();
    std::printf("[ figure   ] connected after %.2f s with a %.0f s hash at each end\n",
                seconds(Clock::now() - started), seconds(kDelay));
    EXPECT_TRUE(eventually([&] { return sender.status() == NetStatus::Connected; }));
    EXPECT_EQ(log.count("did not authenticate in time"), 0);
}

// A receiver that proves the password, keeps pinging and never reads holds the sender's only
// stream for a few seconds, not for good.
TEST(NetSendStalledReceiver, AReceiverThatNeverReadsLosesTheStream) {
    koru::test::LogCapture log;
    NetSendUnit sender("KORU Net Send Unread", "127.0.0.1");
    sender.setPassword(std::string("pw"));
    ASSERT_TRUE(eventually([&] { return sender.port() != 0; }));
    RawReceiver stalled(sender.port(), "pw");
    ASSERT_EQ(stalled.handshake(), ReceiverSession::State::Streaming) << stalled.session().reason();
    ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Connected; }));

    // Audio at the stream's own pace, and a ping every fifth of a second, read by nobody.
    std::vector<float> block(480, 0.25f);
    const auto started = Clock::now();
    auto nextPing = started;
    while (sender.status() == NetStatus::Connected || sender.status() == NetStatus::Overflow) {
        ASSERT_LT(Clock::now() - started, 30s) << "the receiver still holds the stream";
        sender.push(block.data(), block.data(), std::uint32_t(block.size()));
        if (Clock::now() >= nextPing) {
            QByteArray ping;
            stalled.session().ping(ping);
            ::send(stalled.fd(), ping.constData(), std::size_t(ping.size()),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
            nextPing += 200ms;
        }
        std::this_thread::sleep_for(10ms);
    }
    const auto took = Clock::now() - started;
    std::printf("[ figure   ] the unread receiver lost the stream after %.2f s\n", seconds(took));
    // About five seconds by design; this much only on a machine too busy to keep time.
    EXPECT_LT(took, 15s);
    EXPECT_GE(log.count("took nothing of the stream"), 1);
}

} // namespace
