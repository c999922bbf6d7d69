#include "NetAudioTestSender.h"

#include "netaudio/NetAudioProtocol.h"
#include "netaudio/ReceiverSession.h"

#include <gtest/gtest.h>

#include <random>

using namespace koru::netaudio;
using koru::netaudio::test::cutMessages;
using koru::netaudio::test::InProcessSender;

namespace {

std::vector<std::uint8_t> bytes(const QByteArray& a) {
    return {reinterpret_cast<const std::uint8_t*>(a.constData()),
            reinterpret_cast<const std::uint8_t*>(a.constData()) + a.size()};
}

Hello sampleHello() {
    Hello h;
    h.authRequired = true;
    for (std::size_t i = 0; i < h.nonce.size(); ++i)
        h.nonce[i] = std::uint8_t(i * 7);
    for (std::size_t i = 0; i < h.salt.size(); ++i)
        h.salt[i] = std::uint8_t(i * 5 + 1);
    h.format.rate = 44100.0;
    h.format.formatIndex = 6;
    h.format.codec = WireCodec::Ima4;
    h.name = "KORU Net Send 1";
    return h;
}

QByteArray audioMessage(std::uint64_t t, std::uint16_t frames, float value) {
    std::vector<float> l(frames, value), r(frames, -value);
    std::vector<std::uint8_t> wire(encodedBytes(WireCodec::Int16, frames));
    ImaState ima;
    encode(WireCodec::Int16, l.data(), r.data(), frames, wire.data(), ima);
    return makeAudio(t, frames, WireCodec::Int16, wire.data(), wire.size());
}

TEST(NetAudioProtocol, HelloRoundTripsAndSplitsAnywhere) {
    const QByteArray wire = makeHello(sampleHello()) + makeResult(ResultCode::Busy);
    for (int cut = 0; cut <= wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        MessageReader reader;
        const auto all = bytes(wire);
        reader.append(all.data(), std::size_t(cut));
        std::vector<Message> got;
        while (auto m = reader.next())
            got.push_back(*m);
        reader.append(all.data() + cut, all.size() - std::size_t(cut));
        while (auto m = reader.next())
            got.push_back(*m);
        ASSERT_FALSE(reader.failed());
        ASSERT_EQ(got.size(), 2u);
        const auto hello = parseHello(got[0].payload);
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->name, "KORU Net Send 1");
        EXPECT_EQ(hello->format.rate, 44100.0);
        EXPECT_EQ(hello->format.codec, WireCodec::Ima4);
        EXPECT_EQ(hello->nonce, sampleHello().nonce);
        EXPECT_EQ(hello->salt, sampleHello().salt);
        EXPECT_EQ(parseResult(got[1].payload), ResultCode::Busy);
    }
}

TEST(NetAudioProtocol, ReaderRefusesBrokenHeaders) {
    struct Case {
        const char* name;
        QByteArray wire;
    };
    QByteArray badMagic = makeMessage(MessageType::Ping);
    badMagic[0] = 'X';
    QByteArray badType = makeMessage(MessageType::Ping);
    badType[4] = 9;
    QByteArray badFlags = makeMessage(MessageType::Ping);
    badFlags[5] = 2;
    QByteArray zeroType = makeMessage(MessageType::Ping);
    zeroType[4] = 0;
    QByteArray huge = makeMessage(MessageType::Audio);
    huge[8] = 1;
    huge[10] = 1; // 65537 bytes
    const Case cases[] = {{"magic", badMagic},
                          {"type 9", badType},
                          {"type 0", zeroType},
                          {"flags", badFlags},
                          {"length", huge}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageReader reader;
        const auto b = bytes(c.wire);
        reader.append(b.data(), b.size());
        EXPECT_FALSE(reader.next());
        EXPECT_TRUE(reader.failed());
    }
}

TEST(NetAudioProtocol, PayloadParsersCheckEveryField) {
    Hello h = sampleHello();
    auto hello = [](const Hello& x) {
        MessageReader r;
        const auto b = bytes(makeHello(x));
        r.append(b.data(), b.size());
        return r.next()->payload;
    };
    auto payload = hello(h);
    EXPECT_TRUE(parseHello(payload));
    auto truncated = payload;
    truncated.pop_back();
    EXPECT_FALSE(parseHello(truncated)) << "name shorter than its length";
    auto longer = payload;
    longer.push_back(0);
    EXPECT_FALSE(parseHello(longer)) << "trailing bytes";
    for (auto mutate : std::vector<std::function<void(Hello&)>>{
             [](Hello& x) { x.format.channels = 3; }, [](Hello& x) { x.format.formatIndex = 18; },
             [](Hello& x) { x.format.codec = WireCodec(3); },
             [](Hello& x) { x.format.maxFrames = 0; }, [](Hello& x) { x.format.maxFrames = 4097; },
             [](Hello& x) { x.format.rate = std::numeric_limits<double>::quiet_NaN(); },
             [](Hello& x) { x.format.rate = 0.0; }}) {
        Hello bad = h;
        mutate(bad);
        EXPECT_FALSE(parseHello(hello(bad)));
    }
    // Audio: frame counts 0 and above 4096, unknown codec, wrong payload size.
    MessageReader r;
    const auto good = bytes(audioMessage(10, 100, 0.25f));
    r.append(good.data(), good.size());
    auto audio = r.next()->payload;
    ASSERT_TRUE(parseAudio(audio));
    auto zeroFrames = audio;
    zeroFrames[8] = zeroFrames[9] = 0;
    EXPECT_FALSE(parseAudio(zeroFrames));
    auto manyFrames = audio;
    manyFrames[8] = 0x01;
    manyFrames[9] = 0x10; // 4097
    EXPECT_FALSE(parseAudio(manyFrames));
    auto codec = audio;
    codec[10] = 9;
    EXPECT_FALSE(parseAudio(codec));
    auto shortPayload = audio;
    shortPayload.pop_back();
    EXPECT_FALSE(parseAudio(shortPayload));
}

// Many small messages, as a flood of pings brings them, arriving in pieces that end anywhere:
// every one is taken, in order, and what is left over is never more than one message.
TEST(NetAudioProtocol, ReaderTakesEveryMessageOfALongStreamInPieces) {
    QByteArray wire;
    constexpr int kMessages = 20000;
    for (int i = 0; i < kMessages; ++i)
        wire += i % 100 == 99 ? makeResult(ResultCode::Busy) : makeMessage(MessageType::Ping);
    const auto all = bytes(wire);
    MessageReader reader;
    int pings = 0, results = 0;
    std::size_t at = 0;
    std::mt19937 random(7);
    while (at < all.size()) {
        const std::size_t n = std::min<std::size_t>(1 + random() % 5000, all.size() - at);
        reader.append(all.data() + at, n);
        at += n;
        while (auto m = reader.next())
            (m->type == MessageType::Ping ? pings : results)++;
        ASSERT_LT(reader.pending(), kHeaderBytes + 2);
    }
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(pings, kMessages - kMessages / 100);
    EXPECT_EQ(results, kMessages / 100);
}

// A sealed stream as the reader sees it: intact it yields every message; any change an on-path
// party can make (it holds no key) ends it with a reason that names what happened.
TEST(NetAudioProtocol, SealedMessagesAreCheckedInOrder) {
    ChannelKey key{}, otherKey{};
    key[0] = 1;
    otherKey[0] = 2;
    MessageSealer sealer(key);
    std::vector<QByteArray> sealed;
    for (int i = 0; i < 4; ++i)
        sealed.push_back(sealer.sealed(audioMessage(std::uint64_t(i) * 64, 64, 0.1f)));
    const QByteArray& m0 = sealed[0];
    const auto flip = [](QByteArray m, qsizetype at) {
        m[at] = char(m[at] ^ 0x01);
        return m;
    };
    struct Case {
        const char* name;
        QByteArray wire;
        int delivered;     // messages handed out before the reader stops
        const char* error; // empty: none
    };
    const qsizetype tagAt = m0.size() - qsizetype(kTagBytes);
    const qsizetype sequenceAt = tagAt - qsizetype(kSequenceBytes);
    const Case cases[] = {
        {"intact", sealed[0] + sealed[1] + sealed[2] + sealed[3], 4, ""},
        {"payload byte", sealed[0] + flip(sealed[1], 40), 1, "failed its authentication"},
        {"type", sealed[0] + flip(sealed[1], 4), 1, "failed its authentication"},
        {"sample time", sealed[0] + flip(sealed[1], qsizetype(kHeaderBytes)), 1,
         "failed its authentication"},
        {"tag", sealed[0] + flip(sealed[1], tagAt + 3), 1, "failed its authentication"},
        {"sequence number", sealed[0] + flip(sealed[1], sequenceAt), 1,
         "failed its authentication"},
        {"other key", MessageSealer(otherKey).sealed(audioMessage(0, 64, 0.1f)), 0,
         "failed its authentication"},
        {"repeated", sealed[0] + sealed[1] + sealed[1], 2, "a repeated message"},
        {"replayed from the start", sealed[0] + sealed[1] + sealed[0], 2, "a repeated message"},
        {"swapped", sealed[0] + sealed[2] + sealed[1], 1, "out of order"},
        {"one left out", sealed[0] + sealed[2], 1, "out of order"},
        {"unsealed in between", sealed[0] + audioMessage(64, 64, 0.9f), 1, "without its tag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageReader reader;
        reader.expectSealed(key);
        const auto b = bytes(c.wire);
        reader.append(b.data(), b.size());
        int delivered = 0;
        while (auto m = reader.next()) {
            EXPECT_EQ(m->type, MessageType::Audio);
            EXPECT_EQ(parseAudio(m->payload)->sampleTime, std::uint64_t(delivered) * 64);
            ++delivered;
        }
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(reader.failed(), *c.error != '\0');
        EXPECT_NE(reader.error().find(c.error), std::string::npos) << reader.error();
    }
    // Before the key exchange ends nothing may come sealed.
    MessageReader early;
    const auto b = bytes(sealed[0]);
    early.append(b.data(), b.size());
    EXPECT_FALSE(early.next());
    EXPECT_TRUE(early.failed());
}

class ReceiverSessionTest : public ::testing::Test {
protected:
    static Hello offer() {
        Hello h = sampleHello();
        h.format.codec = WireCodec::Int16;
        h.format.formatIndex = 2;
        return h;
    }

    koru::SpscFrameFifo fifo{1u << 16};
    ReceiverSession session{fifo, ""};
    InProcessSender sender{offer(), ""};
    QByteArray reply;

    // Once the session streams, each message is sealed as the sender would seal it.
    ReceiverSession::State feed(const QByteArray& wire) {
        const QByteArray w =
            session.state() == ReceiverSession::State::Streaming ? sender.seal(wire) : wire;
        return session.feed(reinterpret_cast<const std::uint8_t*>(w.constData()),
                            std::size_t(w.size()), reply);
    }
    void handshake() {
        ASSERT_EQ(sender.handshake(session), ReceiverSession::State::Streaming);
        reply = sender.receiverSaid;
    }
};

TEST_F(ReceiverSessionTest, JoinsWithoutPasswordAndFillsGapsWithSilence) {
    handshake();
    // A sender that asks no password still keys the stream: the receiver joins with its share
    // and confirms the key, and says nothing else.
    MessageReader r;
    const auto b = bytes(reply);
    r.append(b.data(), b.size());
    const auto join = r.next();
    ASSERT_TRUE(join);
    ASSERT_EQ(join->type, MessageType::Join);
    EXPECT_EQ(parseJoin(join->payload)->version, kProtocolVersion);
    EXPECT_NE(parseJoin(join->payload)->share, Element{});
    const auto confirm = r.next();
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->type, MessageType::Confirm);
    EXPECT_FALSE(r.next());

    ASSERT_EQ(feed(audioMessage(1000, 64, 0.5f)), ReceiverSession::State::Streaming);
    ASSERT_EQ(feed(audioMessage(1064 + 32, 64, 0.25f)), ReceiverSession::State::Streaming);
    EXPECT_EQ(session.firstSampleTime(), 1000u);
    EXPECT_EQ(session.gapFrames(), 32u);
    ASSERT_EQ(fifo.buffered(), 160u);
    std::vector<float> l(160), rr(160);
    float* ch[2] = {l.data(), rr.data()};
    fifo.read(ch, 160);
    EXPECT_FLOAT_EQ(l[63], 0.5f);
    EXPECT_EQ(l[64], 0.0f);
    EXPECT_EQ(l[95], 0.0f);
    EXPECT_FLOAT_EQ(l[96], 0.25f);
    EXPECT_FLOAT_EQ(rr[96], -0.25f);
}

// Once the key is confirmed the receiver takes nothing unsealed, not even a refusal, and its own
// keep-alives go sealed.
TEST_F(ReceiverSessionTest, AfterTheKeyNothingUnsealedIsTaken) {
    handshake();
    QByteArray ping;
    session.ping(ping);
    ASSERT_EQ(cutMessages(ping).size(), 1u);
    EXPECT_EQ(std::uint8_t(ping[5]), kSealedFlag);
    const QByteArray unsealed = makeResult(ResultCode::Busy);
    EXPECT_EQ(session.feed(reinterpret_cast<const std::uint8_t*>(unsealed.constData()),
                           std::size_t(unsealed.size()), reply),
              ReceiverSession::State::Failed);
    EXPECT_NE(session.reason().find("without its tag"), std::string::npos) << session.reason();
    EXPECT_EQ(session.failure(), NetFailure::Other);
}

// The silence a gap gets is bounded by the message that shows it, in proportion to its frames.
TEST_F(ReceiverSessionTest, GapFillIsBoundedByTheMessageAfterTheGap) {
    struct Case {
        std::uint64_t lost;
        std::uint16_t frames;
        std::uint64_t filled;
        std::uint64_t cut;
    };
    constexpr std::uint64_t k = ReceiverSession::kGapFillPerFrame;
    const Case cases[] = {
        {1, 1, 1, 0},
        {k * 64, 64, k * 64, 0},     // exactly the bound: whole
        {k * 64 + 1, 64, k * 64, 1}, // one frame more: cut short
        {65535, 1, k, 1},            // a tiny message jumping far
        {std::uint64_t(1) << 40, 4096, k * 4096, 1},
    };
    handshake();
    std::uint64_t t = 16, filled = 0, cut = 0;
    ASSERT_EQ(feed(audioMessage(0, 16, 0.5f)), ReceiverSession::State::Streaming);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lost);
        fifo.discardWritten(); // room for this case's frames, and only theirs counted
        fifo.honourDiscard();
        t += c.lost;
        ASSERT_EQ(feed(audioMessage(t, c.frames, 0.5f)), ReceiverSession::State::Streaming);
        t += c.frames;
        filled += c.filled;
        cut += c.cut;
        EXPECT_EQ(session.gapFrames(), filled);
        EXPECT_EQ(session.cutGaps(), cut);
        EXPECT_EQ(fifo.buffered(), c.filled + c.frames);
    }
    EXPECT_EQ(session.droppedFrames(), 0u);
}

TEST_F(ReceiverSessionTest, OutOfOrderMessagesEndTheSession) {
    struct Case {
        const char* name;
        std::function<QByteArray()> wire;
    };
    const Case cases[] = {
        {"audio before hello", [] { return audioMessage(0, 64, 0.1f); }},
        {"result before hello", [] { return makeResult(ResultCode::Ok); }},
        {"join to a receiver", [] { return makeJoin({}); }},
        {"share before hello", [] { return makeShare({}); }},
        {"confirmation to a receiver", [] { return makeConfirm({}); }},
        {"ping with payload", [] { return makeMessage(MessageType::Ping, "x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        koru::SpscFrameFifo f(1024);
        ReceiverSession s(f, "");
        QByteArray out;
        const QByteArray w = c.wire();
        EXPECT_EQ(s.feed(reinterpret_cast<const std::uint8_t*>(w.constData()),
                         std::size_t(w.size()), out),
                  ReceiverSession::State::Failed);
        EXPECT_FALSE(s.reason().empty());
        EXPECT_EQ(f.buffered(), 0u);
    }
}

// A refusal before the key is confirmed is unsealed, so anyone on the path could have sent it:
// it names what the peer says, never a final verdict.
TEST(ReceiverSessionRefusal, EachRefusalNamesItsFailure) {
    const std::pair<ResultCode, NetFailure> cases[] = {
        {ResultCode::BadPassword, NetFailure::SaysWrongPassword},
        {ResultCode::Busy, NetFailure::SenderBusy},
        {ResultCode::BadVersion, NetFailure::SaysProtocolVersion},
    };
    for (const auto& [code, failure] : cases) {
        SCOPED_TRACE(int(code));
        for (const bool afterHello : {false, true}) {
            koru::SpscFrameFifo f(1024);
            ReceiverSession s(f, "");
            QByteArray out;
            Hello h = sampleHello();
            h.authRequired = false;
            const QByteArray w = (afterHello ? makeHello(h) : QByteArray()) + makeResult(code);
            EXPECT_EQ(s.feed(reinterpret_cast<const std::uint8_t*>(w.constData()),
                             std::size_t(w.size()), out),
                      ReceiverSession::State::Refused);
            EXPECT_EQ(s.failure(), failure);
        }
    }
}

TEST_F(ReceiverSessionTest, FormatChangeFlushesAndTakesTheNewRate) {
    handshake();
    feed(audioMessage(0, 64, 0.5f));
    StreamFormat f;
    f.rate = 96000.0;
    f.formatIndex = 1;
    f.codec = WireCodec::Int24;
    ASSERT_EQ(feed(makeFormat(f)), ReceiverSession::State::Streaming);
    EXPECT_EQ(session.format().rate, 96000.0);
    EXPECT_EQ(session.format().codec, WireCodec::Int24);
    EXPECT_EQ(fifo.buffered(), 0u);
    // The same format again changes nothing: only changes are counted.
    ASSERT_EQ(feed(makeFormat(f)), ReceiverSession::State::Streaming);
    EXPECT_EQ(session.formatChanges(), 1u);
    // The new stream starts anywhere in sample time without counting a gap.
    feed(audioMessage(50000, 64, 0.5f));
    EXPECT_EQ(session.gapFrames(), 0u);
}

// Random damage to a valid stream, fed in random pieces, two ways. A hostile sender that holds the
// key seals whatever it likes: the damage is done to its messages before they are sealed, and
// every outcome is a clean end or a stream whose FIFO stays bounded. Someone on the path holds
// no key: the damage is done to the sealed stream, and nothing from the first changed byte on
// reaches the FIFO. With `playRate` the session converts what it decodes, so damaged rates reach
// the converter too.
void feedDamagedStreams(const std::atomic<double>* playRate) {
    Hello h = sampleHello();
    h.authRequired = false;
    h.format.codec = WireCodec::Int16;
    constexpr std::uint16_t kFrames = 256;
    std::vector<QByteArray> messages;
    for (int i = 0; i < 8; ++i)
        messages.push_back(audioMessage(std::uint64_t(i) * kFrames, kFrames, 0.1f * float(i)));
    const double ratio = playRate ? playRate->load() / h.format.rate : 1.0;
    std::mt19937 random(12345);
    const auto damage = [&](QByteArray& wire, qsizetype& first) {
        const int at = int(random() % std::uint32_t(wire.size()));
        first = std::min<qsizetype>(first, at);
        switch (random() % 4) {
        case 0:
            // Always a change: a byte set to the value it had is no damage at `first`.
            wire[at] = char(wire[at] ^ char(1 + random() % 255));
            break;
        case 1:
            wire.remove(at, 1 + int(random() % 16));
            break;
        case 2:
            wire.insert(at, QByteArray(1 + int(random() % 16), char(random())));
            break;
        default:
            wire.truncate(at);
            break;
        }
    };
    int failed = 0;
    for (int round = 0; round < 3000; ++round) {
        koru::SpscFrameFifo fifo(1u << 16);
        ReceiverSession session(fifo, "", playRate);
        InProcessSender sender(h, "");
        ASSERT_EQ(sender.handshake(session), ReceiverSession::State::Streaming);
        const bool onThePath = round % 2 == 1;
        QByteArray wire;
        qsizetype first = std::numeric_limits<qsizetype>::max();
        const int damages = 1 + int(random() % 8);
        if (onThePath) {
            for (const QByteArray& m : messages)
                wire += sender.seal(m);
            for (int d = 0; d < damages && !wire.isEmpty(); ++d)
                damage(wire, first);
        } else {
            std::vector<QByteArray> damaged = messages;
            for (int d = 0; d < damages; ++d) {
                QByteArray& m = damaged[random() % damaged.size()];
                qsizetype ignored = 0;
                damage(m, ignored);
                if (m.size() < qsizetype(kHeaderBytes))
                    m = messages[0];
            }
            MessageSealer sealer = sender.sender().sealer();
            for (QByteArray m : damaged)
                wire += sealer.sealed(m);
        }
        QByteArray reply;
        int pos = 0;
        while (pos < wire.size()) {
            const int n = std::min(int(1 + random() % 300), int(wire.size() - pos));
            session.feed(reinterpret_cast<const std::uint8_t*>(wire.constData() + pos),
                         std::size_t(n), reply);
            pos += n;
        }
        if (session.state() == ReceiverSession::State::Failed)
            ++failed;
        // Gaps are bounded, so the damage cannot make the FIFO hold more than it could.
        EXPECT_LE(fifo.buffered(), std::uint64_t(fifo.capacity()));
        if (onThePath) {
            const std::size_t intact =
                std::size_t(first) / (std::size_t(messages[0].size()) + kTrailerBytes);
            EXPECT_LE(double(fifo.buffered()), double(intact * kFrames) * ratio + 8.0)
                << intact << " messages before the first changed byte";
        }
    }
    EXPECT_GT(failed, 0) << "damage never detected";
}

TEST(ReceiverSessionFuzz, MalformedStreamsNeverCrash) {
    feedDamagedStreams(nullptr);
}

TEST(ReceiverSessionFuzz, MalformedStreamsNeverCrashWhileConverting) {
    const std::atomic<double> playRate{48000.0};
    feedDamagedStreams(&playRate);
}

} // namespace
