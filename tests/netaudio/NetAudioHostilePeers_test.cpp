#include "netaudio/NetAudioProtocol.h"
#include "netaudio/NetReceiveUnit.h"
#include "netaudio/NetSendUnit.h"
#include "netaudio/SenderHandshake.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using namespace koru::netaudio;
using namespace std::chrono_literals;

namespace {

using koru::test::eventually;

sockaddr_in loopback(const char* address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

// A raw TCP peer with blocking calls, each bounded by a generous timeout so a broken build fails
// instead of hanging.
class RawPeer {
public:
    RawPeer() = default;
    explicit RawPeer(int fd) : mFd(fd) { bound(); }
    RawPeer(RawPeer&& o) noexcept : mFd(o.mFd) { o.mFd = -1; }
    ~RawPeer() {
        if (mFd >= 0)
            ::close(mFd);
    }
    // Connects from `from` (any 127.x.y.z works on Linux) to the loopback port.
    static RawPeer connect(std::uint16_t port, const char* from = "127.0.0.1") {
        RawPeer p(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in source = loopback(from, 0);
        const sockaddr_in target = loopback("127.0.0.1", port);
        if (::bind(p.mFd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(p.mFd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            ::close(p.mFd);
            p.mFd = -1;
        }
        return p;
    }
    bool valid() const { return mFd >= 0; }
    int fd() const { return mFd; }
    bool send(const QByteArray& bytes) {
        return ::send(mFd, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL) ==
               ssize_t(bytes.size());
    }
    // The next message; none at the end of the stream or on a timeout.
    std::optional<Message> next() {
        for (;;) {
            if (auto m = mReader.next())
                return m;
            std::uint8_t buffer[4096];
            const ssize_t n = ::recv(mFd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return std::nullopt;
            mReader.append(buffer, std::size_t(n));
        }
    }
    // True once the other end has closed (reading whatever it still sent).
    bool closedByPeer() {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(mFd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
            if (n < 0)
                return false;
        }
    }

private:
    void bound() {
        timeval timeout{20, 0};
        ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(mFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    int mFd = -1;
    MessageReader mReader;
};

// A peer that takes a handshake slot and never proves anything, though it keeps pinging: it is
// cut off at its deadline, and meanwhile neither it nor a crowd from one address keeps the
// real receiver out.
TEST(NetAudioHostilePeers, ASquattingPeerIsDroppedAndTheRealReceiverConnects) {
    NetSendUnit sender("KORU Net Send Squatted", "127.0.0.1");
    sender.setPassword(std::string("pw"));
    ASSERT_TRUE(eventually([&] { return sender.port() != 0; }));

    RawPeer squatter = RawPeer::connect(sender.port(), "127.0.0.2");
    ASSERT_TRUE(squatter.valid());
    const auto hello = squatter.next();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->type, MessageType::Hello);
    // More callers from one address than it may have slots: the surplus is turned away busy.
    std::vector<RawPeer> crowd;
    int turnedAway = 0;
    for (int i = 0; i < 6; ++i) {
        crowd.push_back(RawPeer::connect(sender.port(), "127.0.0.3"));
        const auto first = crowd.back().next();
        ASSERT_TRUE(first);
        if (first->type == MessageType::Result && parseResult(first->payload) == ResultCode::Busy)
            ++turnedAway;
    }
    EXPECT_GE(turnedAway, 4);

    NetReceiveUnit receiver;
    receiver.setPassword("pw");
    receiver.connectTo("127.0.0.1", sender.port());
    ASSERT_TRUE(eventually([&] { return receiver.status() == NetStatus::Connected; }))
        << receiver.lastError();

    // Pinging does not buy the squatter time: it is dropped all the same.
    const auto pinged = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] {
        squatter.send(makeMessage(MessageType::Ping));
        return squatter.closedByPeer();
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - pinged, 10s);
    EXPECT_EQ(receiver.status(), NetStatus::Connected);
    EXPECT_EQ(sender.status(), NetStatus::Connected);
}

// Plays the sender's part by hand: the real handshake without a password, then whatever the
// test sends, sealed as a sender seals it.
class FakeSender {
public:
    FakeSender() {
        mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback("127.0.0.1", 0);
        socklen_t size = sizeof sa;
        ::bind(mListener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(mListener, 4);
        ::getsockname(mListener, reinterpret_cast<sockaddr*>(&sa), &size);
        mPort = ntohs(sa.sin_port);
    }
    ~FakeSender() { ::close(mListener); }
    std::uint16_t port() const { return mPort; }

    // Accepts the receiver and lets it in; none when it did not come or join. A sender of another
    // version only says its Hello.
    std::optional<RawPeer> admit(std::uint16_t version = kProtocolVersion) {
        pollfd fd{mListener, POLLIN, 0};
        if (::poll(&fd, 1, 20000) != 1)
            return std::nullopt;
        RawPeer peer(::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC));
        Hello hello;
        hello.version = version;
        hello.format.rate = 48000.0;
        hello.format.formatIndex = 0;
        hello.format.codec = WireCodec::Float32;
        hello.name = "fake";
        if (version != kProtocolVersion) {
            peer.send(makeHello(hello));
            return peer;
        }
        SenderHandshake handshake(hello, "", mKeys);
        peer.send(handshake.hello());
        while (handshake.state() == SenderHandshake::State::AwaitJoin ||
               handshake.state() == SenderHandshake::State::AwaitConfirm) {
            const auto m = peer.next();
            if (!m)
                return std::nullopt;
            QByteArray reply;
            handshake.feed(*m, reply);
            peer.send(reply);
        }
        if (handshake.state() != SenderHandshake::State::Accepted)
            return std::nullopt;
        mSealer = handshake.sealer();
        return peer;
    }
    // One thread at a time, in the order sent.
    QByteArray seal(const QByteArray& message) { return mSealer.sealed(message); }

private:
    int mListener = -1;
    std::uint16_t mPort = 0;
    PasswordKeyCache mKeys;
    MessageSealer mSealer;
};

QByteArray audioPacket(std::uint64_t sampleTime, std::uint16_t frames) {
    std::vector<float> l(frames, 0.25f), r(frames, -0.25f);
    std::vector<std::uint8_t> wire(encodedBytes(WireCodec::Float32, frames));
    ImaState ima;
    encode(WireCodec::Float32, l.data(), r.data(), frames, wire.data(), ima);
    return makeAudio(sampleTime, frames, WireCodec::Float32, wire.data(), wire.size());
}

// A sender burying its audio under pings: every audio frame still arrives, and every call the
// window makes on the unit, the last one a disconnect, returns at once.
TEST(NetAudioHostilePeers, APingFloodNeitherStarvesTheAudioNorBlocksTheWindow) {
    FakeSender fake;
    NetReceiveUnit receiver;
    receiver.setSampleRate(48000.0);
    receiver.connectTo("127.0.0.1", fake.port());
    auto peer = fake.admit();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(eventually([&] { return receiver.status() == NetStatus::Connected; }));

    constexpr int kRounds = 150;
    constexpr std::uint16_t kFrames = 256;
    const QByteArray ping = makeMessage(MessageType::Ping);
    std::atomic<int> rounds{0};
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        QByteArray pings;
        for (int i = 0; !stop.load(); ++i) {
            pings.clear();
            for (int k = 0; k < 20000; ++k) // 720 kB a round, each ping sealed afresh
                pings += fake.seal(ping);
            if (!peer->send(pings))
                break;
            if (i < kRounds) {
                peer->send(fake.seal(audioPacket(std::uint64_t(i) * kFrames, kFrames)));
                rounds.store(i + 1);
            }
        }
    });

    std::vector<std::chrono::steady_clock::duration> durations;
    const auto timed = [&](const std::function<void()>& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        durations.push_back(std::chrono::steady_clock::now() - start);
    };
    const auto callAll = [&] {
        timed([&] { (void)receiver.streamFormat(); });
        timed([&] { (void)receiver.host(); });
        timed([&] { (void)receiver.lastError(); });
        timed([&] { (void)receiver.gapFrames(); });
        timed([&] { receiver.setPassword(""); });
    };
    // The flood goes at the machine's pace (sealing 20,000 pings a round is slow under the
    // thread checker): each round is waited for, the deadline only stops one that never comes.
    bool sending = true;
    for (int seen = rounds.load(); sending && seen < kRounds; seen = rounds.load())
        sending = eventually([&] {
            callAll();
            return rounds.load() > seen;
        });
    EXPECT_TRUE(sending) << "the flood stopped after " << rounds.load() << " rounds";
    const bool arrived = eventually([&] {
        callAll();
        return receiver.buffered() >= std::uint64_t(kRounds) * kFrames;
    });
    EXPECT_TRUE(arrived) << receiver.buffered() << " frames after " << rounds.load() << " rounds";
    EXPECT_EQ(receiver.gapFrames(), 0u);
    timed([&] { receiver.connect(false); });
    stop.store(true);
    ::shutdown(peer->fd(), SHUT_RDWR);
    flood.join();
    // A call that waits on the flood's reading waits in many calls; a call the scheduler happens
    // to hold off on a busy machine is a rare outlier. So nearly every call is judged tightly and
    // the worst loosely (it still catches a call held until the flood ends).
    ASSERT_FALSE(durations.empty());
    std::sort(durations.begin(), durations.end());
    const auto ms = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    const auto nearlyAll = durations[durations.size() * 99 / 100];
    EXPECT_LT(nearlyAll, 10ms) << "99 % of " << durations.size() << " calls within "
                               << ms(nearlyAll) << " ms";
    EXPECT_LT(durations.back(), 500ms) << ms(durations.back()) << " ms";
}

// A sender whose one-frame messages each jump the sample time far ahead: each brings only a
// bounded stretch of silence, every cut-short gap is counted, and nothing overflows.
TEST(NetAudioHostilePeers, TinyMessagesJumpingTheSampleTimeFillLittleSilence) {
    FakeSender fake;
    NetReceiveUnit receiver;
    receiver.setSampleRate(48000.0);
    receiver.connectTo("127.0.0.1", fake.port());
    auto peer = fake.admit();
    ASSERT_TRUE(peer);

    constexpr std::uint64_t kMessages = 2000, kJump = 65535;
    constexpr std::uint64_t k = ReceiverSession::kGapFillPerFrame;
    QByteArray burst = fake.seal(audioPacket(0, 1));
    std::uint64_t t = 1;
    for (std::uint64_t i = 0; i < kMessages; ++i, t += 1 + kJump)
        burst += fake.seal(audioPacket(t + kJump, 1));
    ASSERT_TRUE(peer->send(burst));
    ASSERT_TRUE(eventually([&] { return receiver.cutGaps() == kMessages; }))
        << receiver.cutGaps() << " " << receiver.lastError();
    EXPECT_EQ(receiver.gapFrames(), k * kMessages);
    EXPECT_EQ(receiver.buffered(), 1 + (k + 1) * kMessages);
    EXPECT_EQ(receiver.droppedFrames(), 0u);
    EXPECT_EQ(receiver.status(), NetStatus::Connected);
}

// A sender of an earlier protocol version is refused by name. Its Hello is unsealed, so the
// receiver asks again after a pause: it may have been anyone on the path.
TEST(NetAudioHostilePeers, AnOlderSenderIsRefusedByVersion) {
    for (const std::uint16_t version : {1, 2}) {
        SCOPED_TRACE(version);
        FakeSender fake;
        NetReceiveUnit receiver;
        receiver.connectTo("127.0.0.1", fake.port());
        auto peer = fake.admit(version);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(
            eventually([&] { return receiver.failure() == NetFailure::SaysProtocolVersion; }));
        EXPECT_TRUE(eventually([&] { return receiver.status() == NetStatus::NotConnected; }));
        EXPECT_NE(receiver.lastError().find("version " + std::to_string(version) + ", older"),
                  std::string::npos)
            << receiver.lastError();
        EXPECT_TRUE(fake.admit(version)) << "not asked again";
    }
}

} // namespace
