#include "NetStatusLog.h"
#include "engine/SignalSynthesis.h"
#include "netaudio/NetReceiveUnit.h"
#include "netaudio/NetSendUnit.h"
#include "netaudio/ServiceRegistry.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace koru::netaudio;

namespace {

using koru::test::eventually;

using koru::netaudio::test::StatusLog;

bool contains(const std::vector<NetStatus>& seen, std::vector<NetStatus> order) {
    std::size_t k = 0;
    for (NetStatus s : seen)
        if (k < order.size() && s == order[k])
            ++k;
    return k == order.size();
}

struct FormatCase {
    std::uint32_t format;
    float bound;
};

class NetAudioLoopback : public ::testing::TestWithParam<FormatCase> {};

TEST_P(NetAudioLoopback, GeneratorSignalArrivesWithinTheCodecsBound) {
    const FormatCase c = GetParam();
    const std::string name = "KORU Net Send Loopback " + std::to_string(c.format);
    NetSendUnit sender(name, "127.0.0.1");
    sender.setFormatIndex(c.format);
    ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
    const auto service = ServiceRegistry::instance().resolve(name);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->port, sender.port());

    NetReceiveUnit receiver;
    receiver.connectTo(service->host, service->port);
    ASSERT_TRUE(eventually([&] {
        return receiver.status() == NetStatus::Connected && sender.status() == NetStatus::Connected;
    })) << receiver.lastError();
    EXPECT_EQ(receiver.streamFormat().formatIndex, c.format);

    koru::SignalSynthesis generator;
    generator.setSampleRate(48000.0);
    generator.setSignalType(koru::SignalSynthesis::Sweep);
    generator.setSweepBounds(20.0f, 2000.0f);
    generator.setAmplitude(0.5f);
    constexpr std::uint32_t kBlock = 1024, kBlocks = 60;
    std::vector<float> sent(kBlock * kBlocks);
    std::vector<float> l(kBlock), r(kBlock), half(kBlock);
    for (std::uint32_t b = 0; b < kBlocks; ++b) {
        float* ch[2] = {l.data(), r.data()};
        generator.render(ch, kBlock);
        for (std::uint32_t i = 0; i < kBlock; ++i)
            half[i] = -0.5f * l[i]; // tells the channels apart
        std::copy(l.begin(), l.end(), sent.begin() + b * kBlock);
        sender.push(l.data(), half.data(), kBlock);
    }
    const std::uint64_t first = receiver.firstSampleTime();
    const std::uint64_t expected = sent.size() - first;
    ASSERT_TRUE(eventually([&] { return receiver.buffered() >= expected; }))
        << receiver.buffered() << " of " << expected;
    EXPECT_LT(first, 4096u) << "frames were lost before the stream started";

    std::vector<float> gotL(expected), gotR(expected);
    for (std::uint64_t at = 0; at < expected; at += kBlock) {
        const auto n = std::uint32_t(std::min<std::uint64_t>(kBlock, expected - at));
        float* ch[2] = {gotL.data() + at, gotR.data() + at};
        receiver.render(ch, n);
    }
    float worst = 0.0f;
    for (std::uint64_t i = 64; i < expected; ++i) {
        const float s = sent[first + i];
        worst = std::max({worst, std::abs(gotL[i] - s), std::abs(gotR[i] + 0.5f * s)});
    }
    EXPECT_LE(worst, c.bound);
    EXPECT_EQ(receiver.gapFrames(), 0u);
    EXPECT_EQ(receiver.underflows(), 0u);
    EXPECT_EQ(sender.overflowFrames(), 0u);

    // Past the end the receiver plays silence and counts the underflow.
    float* ch[2] = {l.data(), r.data()};
    receiver.render(ch, kBlock);
    EXPECT_EQ(l[0], 0.0f);
    EXPECT_EQ(receiver.underflows(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Formats, NetAudioLoopback,
                         ::testing::Values(FormatCase{0, 0.0f}, FormatCase{1, 1.0e-6f},
                                           FormatCase{2, 4.0e-5f}, FormatCase{5, 0.02f},
                                           FormatCase{6, 0.05f}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             return "Format" + std::to_string(info.param.format);
                         });

// A wrong password shows "Not Connected" and is asked again only after a long pause, which a
// disconnect ends at once.
TEST(NetAudioLoopbackStates, AWrongPasswordWaitsLongAndADisconnectEndsTheWait) {
    NetSendUnit sender("KORU Net Send Password", "127.0.0.1");
    const auto announcedWithPassword = [] {
        return ServiceRegistry::instance()
            .resolve("KORU Net Send Password")
            .value()
            .passwordRequired;
    };
    EXPECT_FALSE(announcedWithPassword());
    // The announcement follows the password set after the sender went up, both ways.
    sender.setPassword(std::string("right"));
    ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
    EXPECT_TRUE(announcedWithPassword());
    sender.setPassword(std::string());
    EXPECT_FALSE(announcedWithPassword());
    sender.setPassword(std::string("right"));
    EXPECT_TRUE(announcedWithPassword());
    StatusLog log; // outlives the unit, which reports its last status while it shuts down
    NetReceiveUnit receiver;
    receiver.setStatusListener(log.listener());
    receiver.setPassword("wrong");
    receiver.connectTo("127.0.0.1", sender.port());
    ASSERT_TRUE(eventually([&] {
        return contains(log.seen(), {NetStatus::Connecting, NetStatus::NotConnected});
    }));
    EXPECT_EQ(receiver.failure(), NetFailure::WrongPassword) << receiver.lastError();
    const auto failure = receiver.passwordFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->host, "127.0.0.1:" + std::to_string(sender.port()));
    ASSERT_TRUE(failure->nextTry.has_value()) << "given up where the password never worked";
    EXPECT_GT(*failure->nextTry, std::chrono::system_clock::now() + std::chrono::seconds(30));
    EXPECT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
    // Disconnecting by hand ends the pause at once (it is a minute) and leaves no reason
    // standing.
    const auto disconnecting = std::chrono::steady_clock::now();
    receiver.connect(false);
    EXPECT_LT(std::chrono::steady_clock::now() - disconnecting, std::chrono::seconds(30));
    EXPECT_EQ(receiver.failure(), NetFailure::None);
    EXPECT_FALSE(receiver.passwordFailure().has_value());
    // With the right password the same pair connects.
    receiver.setPassword("right");
    receiver.connectTo("127.0.0.1", sender.port());
    EXPECT_TRUE(eventually([&] { return receiver.status() == NetStatus::Connected; }))
        << receiver.lastError();
    EXPECT_EQ(receiver.failure(), NetFailure::None);
}

// A password asked for and none given: the receiver says it is missing, not wrong, and waits
// for the user as it would for a wrong one.
TEST(NetAudioLoopbackStates, AnEmptyPasswordIsReportedMissing) {
    NetSendUnit sender("KORU Net Send Missing Password", "127.0.0.1");
    sender.setPassword(std::string("secret"));
    ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
    StatusLog log;
    NetReceiveUnit receiver;
    receiver.setStatusListener(log.listener());
    receiver.connectTo("127.0.0.1", sender.port());
    ASSERT_TRUE(eventually([&] {
        return contains(log.seen(), {NetStatus::Connecting, NetStatus::NotConnected});
    }));
    EXPECT_EQ(receiver.failure(), NetFailure::MissingPassword) << receiver.lastError();
    EXPECT_STREQ(netFailureText(receiver.failure()), "missing password");
    EXPECT_EQ(receiver.lastError().find("wrong"), std::string::npos) << receiver.lastError();
}

// A sender that is away: the receiver asks again every second but says so once, then with a
// count, and sums the run up when the user stops.
TEST(NetAudioLoopbackStates, ARepeatedFailureIsLoggedOnceThenCounted) {
    // Hangs up on every caller: each of the receiver's attempts is counted here.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(listener, 4);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);

    koru::test::LogCapture log;
    {
        NetReceiveUnit receiver;
        receiver.connectTo("127.0.0.1", ntohs(address.sin_port));
        for (int attempt = 0; attempt < 4; ++attempt) {
            pollfd waiting{listener, POLLIN, 0};
            ASSERT_EQ(::poll(&waiting, 1, 20000), 1) << "attempt " << attempt;
            ::close(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        }
        receiver.connect(false);
    }
    ::close(listener);
    // At least three failures: the first line, and the run summed up at the end.
    EXPECT_EQ(log.count("connection closed by the sender"), 2);
    EXPECT_EQ(log.count("times in a row"), 1);
}

// Told where its sender answers now, a receiver still on its way in goes there at once, and a
// streaming one keeps its sender until it ends, then goes there without retrying the old one.
TEST(NetAudioLoopbackStates, AFollowedSenderIsFoundAtItsNewAddress) {
    // Accepts and says nothing: a connection that stays on its way in.
    const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(mute, 4);
    ::getsockname(mute, reinterpret_cast<sockaddr*>(&address), &size);
    std::optional<NetSendUnit> first(std::in_place, "KORU Net Send Follow", "127.0.0.1");
    NetSendUnit second("KORU Net Send Follow again", "127.0.0.2");
    ASSERT_TRUE(eventually([&] { return first->port() != 0 && second.port() != 0; }));

    NetReceiveUnit receiver;
    receiver.connectTo("127.0.0.1", ntohs(address.sin_port));
    pollfd waiting{mute, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 20000), 1);
    const int held = ::accept4(mute, nullptr, nullptr, SOCK_CLOEXEC);
    const auto moved = std::chrono::steady_clock::now();
    receiver.followTo("127.0.0.1", first->port());
    // The sender is through the handshake a moment before the receiver streams.
    ASSERT_TRUE(eventually([&] {
        return first->status() == NetStatus::Connected && receiver.status() == NetStatus::Connected;
    }));
    // Well before the five seconds of silence that would have ended the mute connection.
    EXPECT_LT(std::chrono::steady_clock::now() - moved, std::chrono::seconds(3));
    EXPECT_EQ(receiver.host(), "127.0.0.1:" + std::to_string(first->port()));
    ::close(held);
    ::close(mute);

    receiver.followTo("127.0.0.2", second.port());
    const std::vector<float> block(1024, 0.1f);
    ASSERT_TRUE(eventually([&] {
        first->push(block.data(), block.data(), 1024);
        return receiver.buffered() >= 4096;
    }));
    EXPECT_EQ(receiver.status(), NetStatus::Connected);
    EXPECT_EQ(receiver.host(), "127.0.0.1:" + std::to_string(first->port()));
    EXPECT_EQ(second.status(), NetStatus::Listening);

    first.reset();
    EXPECT_TRUE(eventually([&] { return second.status() == NetStatus::Connected; }))
        << receiver.lastError();
    EXPECT_EQ(receiver.host(), "127.0.0.2:" + std::to_string(second.port()));
}

// A busy sender is asked again, more patiently each time, and the second receiver gets the
// stream once the first lets it go.
TEST(NetAudioLoopbackStates, SecondReceiverIsTurnedAwayBusyAndRetries) {
    NetSendUnit sender("KORU Net Send Busy", "127.0.0.1");
    ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
    StatusLog log; // outlives the units, which report their last status while they shut down
    NetReceiveUnit first, second;
    first.connectTo("127.0.0.1", sender.port());
    ASSERT_TRUE(eventually([&] { return first.status() == NetStatus::Connected; }));
    second.setStatusListener(log.listener());
    second.connectTo("127.0.0.1", sender.port());
    ASSERT_TRUE(eventually([&] { return second.failure() == NetFailure::SenderBusy; }));
    // Asked again after the pause, and turned away again.
    ASSERT_TRUE(eventually([&] {
        return contains(log.seen(), {NetStatus::Connecting, NetStatus::NotConnected,
                                     NetStatus::Connecting, NetStatus::NotConnected});
    }));
    EXPECT_EQ(first.status(), NetStatus::Connected);
    first.connect(false);
    EXPECT_TRUE(eventually([&] { return second.status() == NetStatus::Connected; }))
        << second.lastError();
    EXPECT_EQ(second.failure(), NetFailure::None);
}

TEST(NetAudioLoopbackStates, FormatChangeDisconnectsAndReconnects) {
    StatusLog senderLog;
    // A port below the sender's that comes free while it runs: the sender must not move there
    // when it listens again, or the receiver that knows its port would never find it.
    std::optional<NetSendUnit> below(std::in_place, "KORU Net Send Below", "127.0.0.1");
    ASSERT_TRUE(eventually([&] { return below->port() != 0; }));
    NetSendUnit sender("KORU Net Send Format", "127.0.0.1");
    sender.setStatusListener(senderLog.listener());
    ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
    const std::uint16_t port = sender.port();
    below.reset();
    NetReceiveUnit receiver;
    receiver.connectTo("127.0.0.1", sender.port());
    ASSERT_TRUE(eventually([&] { return receiver.status() == NetStatus::Connected; }));

    // A rate change keeps the connection and announces the new format.
    sender.setSampleRate(96000.0);
    ASSERT_TRUE(eventually([&] { return receiver.formatChanges() > 0; }));
    EXPECT_EQ(receiver.streamFormat().rate, 96000.0);
    // Counted once per change, not once per read after it.
    std::vector<float> block(1024, 0.1f);
    for (int i = 0; i < 20; ++i)
        sender.push(block.data(), block.data(), 1024);
    ASSERT_TRUE(eventually([&] { return receiver.buffered() > 0; }));
    EXPECT_EQ(receiver.formatChanges(), 1u);

    senderLog.clear();
    sender.setFormatIndex(6);
    EXPECT_EQ(sender.formatIndex(), 6u);
    ASSERT_TRUE(eventually([&] {
        return receiver.status() == NetStatus::Connected &&
               receiver.streamFormat().formatIndex == 6;
    })) << receiver.lastError();
    EXPECT_EQ(sender.port(), port);
    // The receiver can see the new stream before the sender has heard its answer, and a status
    // is stored before its listener hears of it: wait for the sender's whole way round.
    EXPECT_TRUE(eventually([&] {
        return contains(senderLog.seen(), {NetStatus::NotConnected, NetStatus::Listening,
                                           NetStatus::Connecting, NetStatus::Connected});
    }));
}

// Streams the receiver dropped unread before it began to play: 30 format changes on one
// connection, or 30 connections that end early, each bringing fewer frames than the pre-buffer.
// Together they hold more than the FIFO; the receiver still plays the good sender that follows.
struct DiscardCase {
    const char* name;
    bool newConnections;
};

void PrintTo(const DiscardCase& c, std::ostream* out) {
    *out << c.name;
}

class NetAudioDiscards : public ::testing::TestWithParam<DiscardCase> {};

TEST_P(NetAudioDiscards, DiscardedStreamsNeverLeaveTheReceiverSilent) {
    const DiscardCase c = GetParam();
    constexpr int kRounds = 30;
    constexpr std::uint32_t kBlock = 1000, kBlocksPerRound = 4; // under the pre-buffer
    static_assert(kBlock * kBlocksPerRound < NetReceiveUnit::kPrebufferFrames);
    // Even at half the frames (a 96 kHz round played at 48 kHz) the rounds overfill the FIFO.
    static_assert(kRounds * kBlock * kBlocksPerRound / 2 * 3 / 2 > NetReceiveUnit::kFifoFrames);
    const std::vector<float> quiet(kBlock, 0.0f), loud(kBlock, 0.25f);
    std::vector<float> l(256), r(256);
    float* out[2] = {l.data(), r.data()};

    NetReceiveUnit receiver;
    receiver.setSampleRate(48000.0);
    // Frames of the round have come in, or have no room left (the fault).
    const auto roundArrived = [&] {
        return eventually(
            [&] { return receiver.buffered() >= kBlock || receiver.droppedFrames() > 0; });
    };
    const auto pushRound = [&](NetSendUnit& sender) {
        for (std::uint32_t b = 0; b < kBlocksPerRound; ++b)
            sender.push(quiet.data(), quiet.data(), kBlock);
    };

    std::optional<NetSendUnit> sender;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        if (c.newConnections || round == 0) {
            sender.reset(); // the connection so far ends
            sender.emplace("KORU Net Send Discards " + std::to_string(round), "127.0.0.1");
            ASSERT_TRUE(eventually([&] { return sender->port() != 0; }));
            receiver.connectTo("127.0.0.1", sender->port());
            ASSERT_TRUE(eventually([&] { return sender->status() == NetStatus::Connected; }))
                << receiver.lastError();
        } else {
            // The sender tells of a new rate: what the receiver holds is dropped.
            sender->setSampleRate(round % 2 == 1 ? 96000.0 : 48000.0);
            ASSERT_TRUE(
                eventually([&] { return receiver.formatChanges() == std::uint64_t(round); }));
        }
        pushRound(*sender);
        ASSERT_TRUE(roundArrived());
        receiver.render(out, 256); // still filling its pre-buffer: silence
        EXPECT_EQ(l[0], 0.0f);
    }

    // A good sender: over the last connection, or a new one after a disconnect.
    if (c.newConnections) {
        receiver.connect(false);
        sender.reset();
        sender.emplace("KORU Net Send Discards good", "127.0.0.1");
        ASSERT_TRUE(eventually([&] { return sender->port() != 0; }));
        receiver.connectTo("127.0.0.1", sender->port());
        ASSERT_TRUE(eventually([&] { return sender->status() == NetStatus::Connected; }));
    } else {
        sender->setSampleRate(48000.0); // the last round's was 96 kHz
        ASSERT_TRUE(eventually([&] { return receiver.formatChanges() == std::uint64_t(kRounds); }));
    }
    for (std::uint32_t b = 0; b < 8; ++b)
        sender->push(loud.data(), loud.data(), kBlock);
    ASSERT_TRUE(eventually(
        [&] { return receiver.buffered() >= 8 * kBlock || receiver.droppedFrames() > 0; }));
    EXPECT_EQ(receiver.droppedFrames(), 0u);
    receiver.render(out, 256);
    EXPECT_EQ(l[0], 0.25f);
    EXPECT_EQ(r[255], 0.25f);
}

INSTANTIATE_TEST_SUITE_P(Ways, NetAudioDiscards,
                         ::testing::Values(DiscardCase{"FormatChanges", false},
                                           DiscardCase{"DroppedConnections", true}),
                         [](const ::testing::TestParamInfo<DiscardCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(NetAudioLoopbackStates, PortOutsideRangeIsRefusedAndBusyPortsAreSkipped) {
    NetSendUnit a("KORU Net Send Port A", "127.0.0.1");
    ASSERT_TRUE(eventually([&] { return a.port() != 0; }));
    EXPECT_FALSE(a.setPort(0));
    EXPECT_FALSE(a.setPort(65536));
    NetSendUnit b("KORU Net Send Port B", "127.0.0.1");
    ASSERT_TRUE(b.setPort(a.port()));
    ASSERT_TRUE(eventually([&] { return b.port() != 0; }));
    EXPECT_NE(b.port(), a.port());
}

TEST(NetAudioLoopbackStates, SenderWithoutReceiverDiscardsWithoutBlocking) {
    NetSendUnit sender("KORU Net Send Alone", "127.0.0.1");
    std::vector<float> block(1024, 0.1f);
    for (int i = 0; i < 200; ++i)
        sender.push(block.data(), block.data(), 1024);
    EXPECT_EQ(sender.sampleTime(), 200u * 1024u);
    EXPECT_EQ(sender.overflowFrames(), 0u);
}

// The voluntary context switches of this process's one thread called `name`; -1 when there is
// not exactly one.
long switchesOfThread(const std::string& name) {
    long found = -1;
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name)
            continue;
        ++count;
        std::ifstream status(task.path() / "status");
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                found = std::stol(line.substr(line.find(':') + 1));
    }
    return count == 1 ? found : -1;
}

// Nobody calling, the sender's thread sleeps (it used to wake every 5 ms, 200 times a second);
// a caller, a new password and a stop still reach it at once.
TEST(NetAudioLoopbackStates, AnIdleSenderSleepsUntilACallerComes) {
    NetSendUnit sender("KORU Net Send Idle", "127.0.0.1");
    ASSERT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
    ASSERT_TRUE(eventually([] { return switchesOfThread("Net send") >= 0; }));
    // A busy machine only delays a sleeper's wake-ups; it adds none. It may still be finishing
    // its start (announcing the service) in the first window: a thread that polls wakes some 60
    // times in every one of them.
    std::string woken;
    bool slept = false;
    for (int window = 0; window < 5 && !slept; ++window) {
        const long before = switchesOfThread("Net send");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long wakes = switchesOfThread("Net send") - before;
        woken += std::to_string(wakes) + " ";
        slept = wakes <= 3;
    }
    EXPECT_TRUE(slept) << "woken " << woken << "times in windows of 300 ms";

    sender.setPassword(std::string("idle"));
    StatusLog log;
    NetReceiveUnit receiver;
    receiver.setStatusListener(log.listener());
    receiver.setPassword("idle");
    receiver.connectTo("127.0.0.1", sender.port());
    EXPECT_TRUE(eventually([&] { return receiver.status() == NetStatus::Connected; }))
        << receiver.lastError();
    receiver.connect(false);
    EXPECT_TRUE(eventually([&] { return sender.status() == NetStatus::Listening; }));
    const auto stopping = std::chrono::steady_clock::now();
    sender.connect(false);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
}

} // namespace
