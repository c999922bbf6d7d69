#include "LoopbackSocket.h"
#include "NetAudioTestSender.h"

#include "netaudio/NetAudioProtocol.h"
#include "netaudio/NetReceiveUnit.h"
#include "netaudio/NetSendUnit.h"
#include "netaudio/ReceiverSession.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

using namespace koru::netaudio;

namespace {

using koru::netaudio::test::connectTo;
using koru::netaudio::test::loopback;
using koru::netaudio::test::sendAll;
using koru::test::eventually;

// What the relay does to the stream once the handshake has passed through it untouched.
enum class Tamper {
    InjectForged,       // an Audio message of its own, sealed with a made-up tag
    InjectUnsealed,     // an Audio message of its own, without a tag
    AlterPayload,       // one byte of a real Audio message's samples changed
    Replay,             // a real Audio message sent again later
    Swap,               // a real Audio message held back behind the next message
    Drop,               // a real Audio message left out
    AlterReceiversPing, // one byte of the receiver's first sealed message to the sender changed
};

// Audio the relay makes up: no real sender ever sends this value.
constexpr float kInjected = 0.875f;

std::uint16_t framesOf(const QByteArray& m) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(m.constData()) + kHeaderBytes;
    return std::uint16_t(p[8] | (p[9] << 8));
}

bool sealedAudio(const QByteArray& m) {
    return MessageType(m[4]) == MessageType::Audio && (std::uint8_t(m[5]) & kSealedFlag) != 0;
}

// A TCP relay on loopback between one receiver and the sender: it forwards both directions,
// cutting each into messages by their headers alone, and once the handshake is through does to
// the third Audio message what its case says. It holds no key, as anyone on the path would. It
// takes the receiver's connections one after the other (a receive unit hangs up once to make
// the password's key before it joins), the tampering once in all.
class Relay {
public:
    static constexpr int kTamperedAudio = 3;

    Relay(std::uint16_t target, Tamper tamper) : mTarget(target), mTamper(tamper) {
        mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback(0);
        socklen_t size = sizeof sa;
        ::bind(mListener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(mListener, 1);
        ::getsockname(mListener, reinterpret_cast<sockaddr*>(&sa), &size);
        mPort = ntohs(sa.sin_port);
        mThread = std::thread([this] { run(); });
    }
    ~Relay() {
        mStop.store(true);
        mThread.join();
    }
    std::uint16_t port() const { return mPort; }
    // Frames of real audio passed on untouched before the tampering began.
    std::uint64_t framesBefore() const { return mFramesBefore.load(); }
    bool tampered() const { return mTampered.load(); }
    // Once tampered with, the receiver or the sender closed its side and the relay closed the
    // other.
    bool closed() const { return mClosed.load(); }

private:
    void run() {
        while (!mStop.load()) {
            pollfd waiting{mListener, POLLIN, 0};
            if (::poll(&waiting, 1, 10) == 1)
                serve(::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC));
        }
        ::close(mListener);
    }

    void serve(int client) {
        const int server = connectTo(mTarget);
        QByteArray fromSender, fromReceiver;
        char buffer[16384];
        while (!mStop.load() && client >= 0 && server >= 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            ::poll(fds, 2, 10);
            if (fds[0].revents) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                fromReceiver.append(buffer, int(n));
                if (!toSender(server, fromReceiver))
                    break;
            }
            if (fds[1].revents) {
                const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                fromSender.append(buffer, int(n));
                if (!toReceiver(client, fromSender))
                    break;
            }
        }
        if (client >= 0)
            ::close(client);
        if (server >= 0)
            ::close(server);
        if (mTampered.load())
            mClosed.store(true);
    }

    // Whole messages off the front of `pending`.
    static std::vector<QByteArray> take(QByteArray& pending) {
        auto messages = koru::netaudio::test::cutMessages(pending);
        qsizetype used = 0;
        for (const QByteArray& m : messages)
            used += m.size();
        pending.remove(0, used);
        return messages;
    }

    bool toSender(int server, QByteArray& pending) {
        for (QByteArray m : take(pending)) {
            if (mTamper == Tamper::AlterReceiversPing && !mTampered.load() &&
                (std::uint8_t(m[5]) & kSealedFlag)) {
                m[m.size() - 1] = char(m[m.size() - 1] ^ 0x01);
                mTampered.store(true);
            }
            if (!sendAll(server, m))
                return false;
        }
        return true;
    }

    bool toReceiver(int client, QByteArray& pending) {
        for (const QByteArray& m : take(pending)) {
            QByteArray out;
            if (!mHeld.isEmpty()) { // the message after the held one goes first
                out = m + mHeld;
                mHeld.clear();
            } else if (!sealedAudio(m) || mTampered.load() ||
                       mTamper == Tamper::AlterReceiversPing) {
                out = m;
                if (sealedAudio(m) && !mTampered.load())
                    mFramesBefore.fetch_add(framesOf(m));
            } else if (++mAudio < kTamperedAudio) {
                if (mAudio == 1)
                    mFirstAudio = m;
                mFramesBefore.fetch_add(framesOf(m));
                out = m;
            } else {
                out = tamper(m);
                mTampered.store(true);
            }
            if (!sendAll(client, out))
                return false;
        }
        return true;
    }

    QByteArray tamper(const QByteArray& m) {
        switch (mTamper) {
        case Tamper::InjectForged:
        case Tamper::InjectUnsealed: {
            const std::uint16_t frames = framesOf(m);
            std::vector<float> l(frames, kInjected), r(frames, -kInjected);
            std::vector<std::uint8_t> wire(encodedBytes(WireCodec::Float32, frames));
            ImaState ima;
            encode(WireCodec::Float32, l.data(), r.data(), frames, wire.data(), ima);
            const auto* p = reinterpret_cast<const std::uint8_t*>(m.constData()) + kHeaderBytes;
            std::uint64_t sampleTime = 0;
            for (int i = 0; i < 8; ++i)
                sampleTime |= std::uint64_t(p[i]) << (8 * i);
            QByteArray injected =
                makeAudio(sampleTime, frames, WireCodec::Float32, wire.data(), wire.size());
            if (mTamper == Tamper::InjectForged) {
                // The sequence number the receiver waits for, and a tag made up.
                injected[5] = char(kSealedFlag);
                injected += m.right(qsizetype(kTrailerBytes)).left(qsizetype(kSequenceBytes));
                injected += QByteArray(qsizetype(kTagBytes), '\x5a');
            }
            return injected + m;
        }
        case Tamper::AlterPayload: {
            QByteArray altered = m;
            const qsizetype sample = qsizetype(kHeaderBytes) + 12 + 4 * 5 + 2; // a sample's byte
            altered[sample] = char(altered[sample] ^ 0x40);
            return altered;
        }
        case Tamper::Replay:
            mFramesBefore.fetch_add(framesOf(m));
            return m + mFirstAudio;
        case Tamper::Swap:
            mHeld = m;
            return {};
        case Tamper::Drop:
        case Tamper::AlterReceiversPing:
            break;
        }
        return {};
    }

    std::uint16_t mTarget;
    Tamper mTamper;
    int mListener = -1;
    std::uint16_t mPort = 0;
    int mAudio = 0;
    QByteArray mFirstAudio, mHeld;
    std::atomic<std::uint64_t> mFramesBefore{0};
    std::atomic<bool> mTampered{false};
    std::atomic<bool> mClosed{false};
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// What the sender plays: every frame's value follows from its sample time, so the receiver's FIFO
// shows whether anything but the sender's own audio got in.
float genuine(std::uint64_t sampleTime) {
    return float(sampleTime % 1024) / 2048.0f;
}

void pushBlock(NetSendUnit& sender) {
    constexpr std::uint32_t kBlock = 256;
    const std::uint64_t t = sender.sampleTime();
    std::vector<float> l(kBlock), r(kBlock);
    for (std::uint32_t i = 0; i < kBlock; ++i) {
        l[i] = genuine(t + i);
        r[i] = -l[i];
    }
    sender.push(l.data(), r.data(), kBlock);
}

// What a receive unit does before it joins a sender whose salt it has no key for: it asks for the
// sender's Hello alone and makes the key with no connection open, so that neither end's slow
// hash eats into the other's handshake deadline however busy the machine.
void makeKeyFirst(std::uint16_t senderPort, const std::string& password, PasswordKeyCache& keys) {
    if (password.empty())
        return;
    const int fd = connectTo(senderPort);
    ASSERT_GE(fd, 0);
    MessageReader reader;
    std::optional<Message> hello;
    char buffer[4096];
    for (int i = 0; i < 2000 && !hello; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) != 1)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reader.append(reinterpret_cast<const std::uint8_t*>(buffer), std::size_t(n));
        hello = reader.next();
    }
    ::close(fd);
    ASSERT_TRUE(hello);
    const auto parsed = parseHello(hello->payload);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(keys.key(password, parsed->salt));
}

// A receiver session on a real socket to the relay, fed as the receive unit feeds it, while the
// test pushes audio into the sender once both ends stream. Ends when the session ends or either
// side closes; optionally sends a keep-alive every turn once streaming, so that a sender that
// took a changed one would keep the connection until the test gives up.
struct ReceiverRun {
    ReceiverSession::State state;
    bool closedByPeer = false;
};

ReceiverRun receive(std::uint16_t relayPort, ReceiverSession& session, NetSendUnit& sender,
                    bool keepPinging) {
    const int fd = connectTo(relayPort);
    EXPECT_GE(fd, 0);
    ReceiverRun run{session.state()};
    int pushed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buffer[16384];
    while (fd >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 5);
        QByteArray reply;
        if (p.revents) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                run.closedByPeer = true;
                break;
            }
            session.feed(reinterpret_cast<const std::uint8_t*>(buffer), std::size_t(n), reply);
        }
        run.state = session.state();
        if (run.state == ReceiverSession::State::Failed ||
            run.state == ReceiverSession::State::Refused)
            break;
        if (run.state == ReceiverSession::State::Streaming &&
            sender.status() == NetStatus::Connected) {
            if (keepPinging)
                session.ping(reply);
            if (pushed < 200) {
                pushBlock(sender);
                ++pushed;
            }
        }
        sendAll(fd, reply);
    }
    if (fd >= 0)
        ::close(fd);
    return run;
}

// Someone gets a receiver to connect to it and relays the handshake to the real sender: with a
// password or without, it holds no key for what follows, and whatever it then injects, alters,
// repeats, reorders or leaves out ends the connection at that message, with the reason named;
// the receiver's FIFO holds exactly the sender's audio from before it.
TEST(NetAudioRelay, NothingARelayDoesAfterTheHandshakeReachesTheReceiver) {
    struct Case {
        const char* name;
        Tamper tamper;
        const char* reason;
    };
    const Case cases[] = {
        {"forged audio injected", Tamper::InjectForged, "failed its authentication"},
        {"unsealed audio injected", Tamper::InjectUnsealed, "without its tag"},
        {"one byte of audio altered", Tamper::AlterPayload, "failed its authentication"},
        {"audio replayed", Tamper::Replay, "a repeated message"},
        {"two messages swapped", Tamper::Swap, "out of order"},
        {"audio left out", Tamper::Drop, "out of order"},
    };
    for (const std::string password : {"pw", ""}) {
        SCOPED_TRACE(password.empty() ? "without a password" : "with a password");
        NetSendUnit sender("KORU Net Send Relayed " + password, "127.0.0.1");
        sender.setPassword(password);
        PasswordKeyCache keys;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
            makeKeyFirst(sender.port(), password, keys);
            Relay relay(sender.port(), c.tamper);
            koru::SpscFrameFifo fifo(1u << 16);
            ReceiverSession session(fifo, password, nullptr, &keys);
            const ReceiverRun run = receive(relay.port(), session, sender, false);
            ASSERT_TRUE(relay.tampered());
            EXPECT_EQ(run.state, ReceiverSession::State::Failed);
            EXPECT_NE(session.reason().find(c.reason), std::string::npos) << session.reason();
            EXPECT_EQ(session.failure(), NetFailure::Other);

            ASSERT_GT(relay.framesBefore(), 0u);
            ASSERT_EQ(fifo.buffered(), relay.framesBefore());
            const auto frames = std::uint32_t(fifo.buffered());
            std::vector<float> l(frames), r(frames);
            float* ch[2] = {l.data(), r.data()};
            fifo.read(ch, frames);
            std::uint32_t wrong = 0;
            for (std::uint32_t i = 0; i < frames; ++i)
                if (l[i] != genuine(session.firstSampleTime() + i) || r[i] != -l[i])
                    ++wrong;
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(session.gapFrames(), 0u);
        }
    }
}

// The other direction: the sender checks the receiver's messages the same way, and ends the
// connection at the first one changed on the way.
TEST(NetAudioRelay, TheSenderEndsTheConnectionAtAChangedReceiverMessage) {
    NetSendUnit sender("KORU Net Send Relayed Back", "127.0.0.1");
    sender.setPassword(std::string("pw"));
    ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
    PasswordKeyCache keys;
    makeKeyFirst(sender.port(), "pw", keys);
    Relay relay(sender.port(), Tamper::AlterReceiversPing);
    koru::SpscFrameFifo fifo(1u << 16);
    ReceiverSession session(fifo, "pw", nullptr, &keys);
    const ReceiverRun run = receive(relay.port(), session, sender, true);
    EXPECT_TRUE(relay.tampered());
    EXPECT_TRUE(run.closedByPeer);
    EXPECT_EQ(run.state, ReceiverSession::State::Streaming) << session.reason();
    EXPECT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
}

// The receive unit itself, through the relay: it ends the connection and its status names why.
TEST(NetAudioRelay, TheReceiveUnitNamesTheTampering) {
    NetSendUnit sender("KORU Net Send Relayed Unit", "127.0.0.1");
    sender.setPassword(std::string("pw"));
    ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
    Relay relay(sender.port(), Tamper::AlterPayload);
    NetReceiveUnit receiver;
    receiver.setPassword("pw");
    receiver.connectTo("127.0.0.1", relay.port());
    const bool named = eventually([&] {
        if (sender.status() == NetStatus::Connected)
            pushBlock(sender);
        return receiver.lastError().find("failed its authentication") != std::string::npos;
    });
    EXPECT_TRUE(named) << receiver.lastError();
    EXPECT_TRUE(eventually([&] { return relay.closed(); }));
    EXPECT_EQ(receiver.failure(), NetFailure::Other);
    EXPECT_NE(receiver.status(), NetStatus::Connected);
}

} // namespace
