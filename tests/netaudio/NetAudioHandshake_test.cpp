#include "NetAudioTestSender.h"

#include "netaudio/NetAudioProtocol.h"
#include "netaudio/ReceiverSession.h"
#include "netaudio/SenderHandshake.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <functional>
#include <set>

using namespace koru::netaudio;
using koru::netaudio::test::cutMessages;
using koru::netaudio::test::InProcessSender;
using koru::netaudio::test::messagesOf;

namespace {

bool holds(const QByteArray& wire, MessageType type) {
    for (const QByteArray& m : cutMessages(wire))
        if (MessageType(m[4]) == type)
            return true;
    return false;
}

Hello offer(const Salt& salt) {
    Hello h;
    h.salt = salt;
    h.format.formatIndex = 2;
    h.format.codec = WireCodec::Int16;
    h.name = "KORU Net Send 1";
    return h;
}

ByteView bytesOf(const QByteArray& a) {
    return {reinterpret_cast<const std::uint8_t*>(a.constData()), std::size_t(a.size())};
}

// Both ends of one connection, joined without sockets.
struct Pair {
    Pair(const std::string& senderPassword, const std::string& receiverPassword,
         PasswordKeyCache& senderKeys, PasswordKeyCache& receiverKeys, const Salt& salt)
        : sender(offer(salt), senderPassword, &senderKeys),
          receiver(fifo, receiverPassword, nullptr, &receiverKeys) {}

    void run() { sender.handshake(receiver); }

    koru::SpscFrameFifo fifo{1024};
    InProcessSender sender;
    ReceiverSession receiver;
};

TEST(NetAudioHandshake, BothEndsMustKnowThePassword) {
    struct Case {
        const char* name;
        std::string senderPassword, receiverPassword;
        SenderHandshake::State sender;
        ReceiverSession::State receiver;
        NetFailure failure;
        bool receiverConfirmed; // whether the receiver's key confirmation went out
    };
    const Case cases[] = {
        {"none asked", "", "", SenderHandshake::State::Accepted, ReceiverSession::State::Streaming,
         NetFailure::None, true},
        // Anyone could be a sender without a password: one set here is never given up.
        {"none asked, one given", "", "pw", SenderHandshake::State::AwaitJoin,
         ReceiverSession::State::Refused, NetFailure::NoPasswordAsked, false},
        {"same password", "pw", "pw", SenderHandshake::State::Accepted,
         ReceiverSession::State::Streaming, NetFailure::None, true},
        {"receiver has none", "pw", "", SenderHandshake::State::AwaitJoin,
         ReceiverSession::State::Refused, NetFailure::WrongPassword, false},
        // The receiver finds the sender's confirmation wrong, says so and leaves; neither
        // confirmation that would match the other's key is ever sent.
        {"different passwords", "pw", "Pw", SenderHandshake::State::Refused,
         ReceiverSession::State::Refused, NetFailure::WrongPassword, false},
    };
    const Salt salt = freshSalt();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PasswordKeyCache senderKeys, receiverKeys;
        Pair pair(c.senderPassword, c.receiverPassword, senderKeys, receiverKeys, salt);
        pair.run();
        EXPECT_EQ(pair.sender.sender().state(), c.sender) << pair.sender.sender().reason();
        EXPECT_EQ(pair.receiver.state(), c.receiver) << pair.receiver.reason();
        EXPECT_EQ(pair.receiver.failure(), c.failure);
        EXPECT_EQ(holds(pair.sender.receiverSaid, MessageType::Confirm), c.receiverConfirmed);
        // The sender lets nobody in unconfirmed: its Ok goes out only after the receiver's.
        EXPECT_EQ(holds(pair.sender.senderSaid, MessageType::Result),
                  c.sender == SenderHandshake::State::Accepted);
    }
}

// A receiver that confirmed while another one got the stream meanwhile is told so sealed, as
// everything after the confirmations is: it waits and asks again rather than taking it as
// tampering.
TEST(NetAudioHandshake, ABusyAnswerAfterTheConfirmationsIsSealed) {
    PasswordKeyCache keys;
    SenderHandshake sender(offer(freshSalt()), "pw", keys);
    koru::SpscFrameFifo fifo(1024);
    ReceiverSession receiver(fifo, "pw", nullptr, &keys);
    QByteArray toReceiver = sender.hello(), toSender;
    for (int turn = 0; turn < 2; ++turn) {
        toSender.clear();
        receiver.feed(reinterpret_cast<const std::uint8_t*>(toReceiver.constData()),
                      std::size_t(toReceiver.size()), toSender);
        toReceiver.clear();
        for (const Message& m : messagesOf(toSender))
            sender.feed(m, toReceiver);
    }
    ASSERT_EQ(sender.state(), SenderHandshake::State::Accepted);
    ASSERT_EQ(receiver.state(), ReceiverSession::State::AwaitResult);
    const QByteArray busy = sender.busy(); // instead of the Ok in toReceiver
    EXPECT_EQ(receiver.feed(reinterpret_cast<const std::uint8_t*>(busy.constData()),
                            std::size_t(busy.size()), toSender),
              ReceiverSession::State::Refused);
    EXPECT_EQ(receiver.failure(), NetFailure::SenderBusy);
}

// The sender's name is bound into the key as the Hello carries it, cut to its 255 bytes: a longer
// name still connects.
TEST(NetAudioHandshake, ANameLongerThanTheHelloCarriesStillConnects) {
    Hello hello = offer(freshSalt());
    hello.name = std::string(300, 'n');
    koru::SpscFrameFifo fifo(1024);
    ReceiverSession receiver(fifo, "");
    InProcessSender sender(hello, "");
    EXPECT_EQ(sender.handshake(receiver), ReceiverSession::State::Streaming) << receiver.reason();
    EXPECT_EQ(receiver.senderName(), std::string(255, 'n'));
}

// A sender that cannot confirm the key (one guessing the password, or one replaying what a real
// sender said on another connection) gets no confirmation from the receiver: nothing it could
// test even its one guess against.
TEST(NetAudioHandshake, AReceiverNeverConfirmsToASenderThatDidNotConfirm) {
    const Salt salt = freshSalt();
    PasswordKeyCache keys;
    // A real sender's side of an earlier connection, recorded.
    koru::SpscFrameFifo earlierFifo(1024);
    ReceiverSession earlier(earlierFifo, "pw", nullptr, &keys);
    InProcessSender recorded(offer(salt), "pw", &keys);
    ASSERT_EQ(recorded.handshake(earlier), ReceiverSession::State::Streaming);
    const auto recording = cutMessages(recorded.senderSaid);
    ASSERT_GE(recording.size(), 2u);

    struct Case {
        const char* name;
        std::function<ReceiverSession::State(ReceiverSession&, QByteArray& said)> impostor;
    };
    const Case cases[] = {
        {"a wrong guess",
         [&](ReceiverSession& receiver, QByteArray& said) {
             PasswordKeyCache guessKeys;
             InProcessSender guesser(offer(salt), "guess", &guessKeys);
             const auto state = guesser.handshake(receiver);
             said = guesser.receiverSaid;
             return state;
         }},
        {"replayed from another connection",
         [&](ReceiverSession& receiver, QByteArray& said) {
             const QByteArray wire = recording[0] + recording[1]; // its Hello and Share
             receiver.feed(reinterpret_cast<const std::uint8_t*>(wire.constData()),
                           std::size_t(wire.size()), said);
             return receiver.state();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        koru::SpscFrameFifo fifo(1024);
        ReceiverSession receiver(fifo, "pw", nullptr, &keys);
        QByteArray said;
        EXPECT_EQ(c.impostor(receiver, said), ReceiverSession::State::Refused);
        EXPECT_EQ(receiver.failure(), NetFailure::WrongPassword);
        const auto messages = messagesOf(said);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].type, MessageType::Join);
        EXPECT_EQ(messages[1].type, MessageType::Result);
        EXPECT_EQ(parseResult(messages[1].payload), ResultCode::BadPassword);
    }
}

// What a receiver said on one connection opens no other: the sender's nonce and share are new.
TEST(NetAudioHandshake, ASenderRefusesAConfirmationFromAnotherConnection) {
    PasswordKeyCache keys;
    const Salt salt = freshSalt();
    koru::SpscFrameFifo fifo(1024);
    ReceiverSession receiver(fifo, "pw", nullptr, &keys);
    InProcessSender first(offer(salt), "pw", &keys);
    ASSERT_EQ(first.handshake(receiver), ReceiverSession::State::Streaming);
    const auto said = messagesOf(first.receiverSaid); // its Join and Confirm
    ASSERT_EQ(said.size(), 2u);

    SenderHandshake second(offer(salt), "pw", keys);
    QByteArray reply;
    ASSERT_EQ(second.feed(said[0], reply), SenderHandshake::State::AwaitConfirm);
    reply.clear();
    EXPECT_EQ(second.feed(said[1], reply), SenderHandshake::State::Failed);
    EXPECT_TRUE(reply.isEmpty()) << "nothing sealed goes to a receiver that did not confirm";
}

// CPace's check on every share received: the neutral element or bytes that are no group element
// end the handshake on either side, before anything is derived from them.
TEST(NetAudioHandshake, UnusableSharesEndTheHandshakeOnEitherSide) {
    Element notAnElement{};
    notAnElement[0] = 1; // no canonical encoding of any element
    const std::pair<const char*, Element> shares[] = {{"neutral element", Element{}},
                                                      {"not an element", notAnElement}};
    PasswordKeyCache keys;
    const Salt salt = freshSalt();
    for (const auto& [name, share] : shares) {
        SCOPED_TRACE(name);
        // At the sender, in a Join.
        SenderHandshake sender(offer(salt), "pw", keys);
        QByteArray reply;
        EXPECT_EQ(
            sender.feed(messagesOf(makeJoin({kProtocolVersion, freshNonce(), share}))[0], reply),
            SenderHandshake::State::Failed);
        EXPECT_TRUE(reply.isEmpty());
        // At the receiver, in a Share.
        koru::SpscFrameFifo fifo(1024);
        ReceiverSession receiver(fifo, "pw", nullptr, &keys);
        SenderHandshake real(offer(salt), "pw", keys);
        const QByteArray wire = real.hello() + makeShare({share, Confirmation{}});
        QByteArray said;
        EXPECT_EQ(receiver.feed(reinterpret_cast<const std::uint8_t*>(wire.constData()),
                                std::size_t(wire.size()), said),
                  ReceiverSession::State::Failed);
        EXPECT_FALSE(holds(said, MessageType::Confirm));
    }
}

TEST(NetAudioHandshake, NoncesAndSharesDifferAcrossTenThousandHandshakes) {
    PasswordKeyCache senderKeys, receiverKeys;
    const Salt salt = freshSalt();
    std::set<Nonce> nonces;
    std::set<Element> shares;
    constexpr int kHandshakes = 10000;
    for (int i = 0; i < kHandshakes; ++i) {
        Pair pair("pw", "pw", senderKeys, receiverKeys, salt);
        pair.run();
        ASSERT_EQ(pair.receiver.state(), ReceiverSession::State::Streaming);
        nonces.insert(pair.sender.sender().nonce());
        nonces.insert(pair.receiver.nonce());
        shares.insert(parseJoin(messagesOf(pair.sender.receiverSaid)[0].payload)->share);
        shares.insert(
            parseShare(messagesOf(cutMessages(pair.sender.senderSaid)[1])[0].payload)->share);
    }
    EXPECT_EQ(nonces.size(), std::size_t(2 * kHandshakes));
    EXPECT_EQ(shares.size(), std::size_t(2 * kHandshakes));
    EXPECT_NE(freshSalt(), salt);
}

// Both ends with the same inputs agree on every key, and the smallest difference in the password,
// the sender's name, either nonce or what was said in the handshake changes them all.
TEST(NetAudioKeyExchange, KeysAgreeOnlyWhenEverythingBoundMatches) {
    const Salt salt = freshSalt();
    const PasswordKey pw = *derivePasswordKey("pw", salt);
    const PasswordKey other = *derivePasswordKey("pW", salt);
    const Nonce ns = freshNonce(), nr = freshNonce();
    const QByteArray hello = helloPayload(offer(salt));
    QByteArray changedHello = hello;
    changedHello[2] = 1; // the flag that asks for a password
    const QByteArray join("join payload");
    struct Side {
        PasswordKey prs;
        std::string name;
        Nonce senderNonce, receiverNonce;
        QByteArray hello;
    };
    struct Case {
        const char* name;
        Side sender, receiver;
        bool agree;
    };
    const Side base{pw, "KORU Net Send 1", ns, nr, hello};
    const auto with = [&](auto change) {
        Side s = base;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"same", base, base, true},
        {"password", base, with([&](Side& s) { s.prs = other; }), false},
        {"name", base, with([](Side& s) { s.name = "KORU Net Send 2"; }), false},
        {"sender nonce", base, with([&](Side& s) { s.senderNonce = freshNonce(); }), false},
        {"receiver nonce", base, with([&](Side& s) { s.receiverNonce = freshNonce(); }), false},
        {"hello changed on the way", base, with([&](Side& s) { s.hello = changedHello; }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyExchange sender(KeyExchange::Role::Sender, c.sender.prs, c.sender.name,
                           c.sender.senderNonce, c.sender.receiverNonce);
        KeyExchange receiver(KeyExchange::Role::Receiver, c.receiver.prs, c.receiver.name,
                             c.receiver.senderNonce, c.receiver.receiverNonce);
        ASSERT_TRUE(sender.share() && receiver.share());
        ASSERT_TRUE(sender.complete(*receiver.share(), bytesOf(c.sender.hello), bytesOf(join)));
        ASSERT_TRUE(receiver.complete(*sender.share(), bytesOf(c.receiver.hello), bytesOf(join)));
        const SessionKeys& a = sender.keys();
        const SessionKeys& b = receiver.keys();
        EXPECT_EQ(a.senderConfirms == b.senderConfirms, c.agree);
        EXPECT_EQ(a.receiverConfirms == b.receiverConfirms, c.agree);
        EXPECT_EQ(a.senderToReceiver == b.senderToReceiver, c.agree);
        EXPECT_EQ(a.receiverToSender == b.receiverToSender, c.agree);
        // Never one key for both directions, nor a confirmation that answers for the other side.
        EXPECT_NE(a.senderToReceiver, a.receiverToSender);
        EXPECT_NE(a.senderConfirms, a.receiverConfirms);
    }
}

// What a recording of a whole handshake holds, checked against everything a guesser can compute
// from the right password and the salt (and the nonces and name the recording shows) without a
// secret scalar: none of it appears, and the shares are fresh random elements every time, even
// for the same password and nonces.
TEST(NetAudioKeyExchange, ARecordedHandshakeGivesAGuesserNothingToTest) {
    const Salt salt = freshSalt();
    PasswordKeyCache keys;
    koru::SpscFrameFifo fifo(1024);
    ReceiverSession receiver(fifo, "pw", nullptr, &keys);
    InProcessSender sender(offer(salt), "pw", &keys);
    ASSERT_EQ(sender.handshake(receiver), ReceiverSession::State::Streaming);
    const QByteArray recording = sender.senderSaid + sender.receiverSaid;
    const Hello hello = *parseHello(messagesOf(cutMessages(sender.senderSaid)[0])[0].payload);
    const Join join = *parseJoin(messagesOf(sender.receiverSaid)[0].payload);

    const PasswordKey prs = *derivePasswordKey("pw", salt);
    Bytes sid(hello.nonce.begin(), hello.nonce.end());
    sid.insert(sid.end(), join.nonce.begin(), join.nonce.end());
    const std::string label = "KORU net audio";
    const Bytes ci = cpace::prefixFreeCat(
        {ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()),
         ByteView(reinterpret_cast<const std::uint8_t*>(hello.name.data()), hello.name.size())});
    const Element g = *cpace::calculateGenerator(prs, ci, sid);
    std::vector<Bytes> computable = {Bytes(prs.begin(), prs.end()), Bytes(g.begin(), g.end())};
    // What the earlier version sent: MACs over the nonces under the password's hash.
    for (const char* proofLabel : {"KNA2-send", "KNA2-recv"}) {
        for (const bool senderFirst : {false, true}) {
            Bytes message(proofLabel, proofLabel + 9);
            const Nonce& a = senderFirst ? hello.nonce : join.nonce;
            const Nonce& b = senderFirst ? join.nonce : hello.nonce;
            message.insert(message.end(), a.begin(), a.end());
            message.insert(message.end(), b.begin(), b.end());
            Bytes mac(crypto_auth_hmacsha256_BYTES);
            crypto_auth_hmacsha256(mac.data(), message.data(), message.size(), prs.data());
            computable.push_back(mac);
        }
    }
    // Small powers of the generator, as a share made without a random scalar would be.
    for (std::uint8_t k = 1; k <= 16; ++k) {
        Scalar s{};
        s[0] = k;
        const auto power = cpace::scalarMultVfy(s, g);
        computable.emplace_back(power->begin(), power->end());
    }
    for (const Bytes& value : computable) {
        // Any 8 bytes of it would do as a check value.
        for (std::size_t at = 0; at + 8 <= value.size(); at += 8)
            EXPECT_FALSE(recording.contains(
                QByteArray(reinterpret_cast<const char*>(value.data() + at), 8)));
    }

    // The same password, name and nonces: a new share every time.
    std::set<Element> shares;
    for (int i = 0; i < 200; ++i) {
        KeyExchange again(KeyExchange::Role::Receiver, prs, hello.name, hello.nonce, join.nonce);
        shares.insert(*again.share());
    }
    EXPECT_EQ(shares.size(), 200u);
}

// The two ends of different versions part with a reason the user can read, on either side. A
// Hello is unsealed: the receiver takes its version as what the peer says.
TEST(NetAudioHandshake, AnotherProtocolVersionIsRefusedByName) {
    struct SenderCase {
        const char* name;
        QByteArray hello;
        const char* words;
    };
    // Version 1 laid its hello out differently: only its version is read. Version 2 used the
    // layout of today's.
    QByteArray firstHello;
    firstHello.append(char(1)).append(char(0)).append(QByteArray(30, '\0'));
    Hello second = offer(freshSalt());
    second.version = 2;
    Hello fourth = offer(freshSalt());
    fourth.version = 4;
    const SenderCase senders[] = {
        {"version 1", makeMessage(MessageType::Hello, firstHello), "version 1, older"},
        {"version 2", makeHello(second), "version 2, older"},
        {"version 4", makeHello(fourth), "version 4, newer"},
    };
    for (const SenderCase& c : senders) {
        SCOPED_TRACE(c.name);
        koru::SpscFrameFifo fifo(1024);
        ReceiverSession receiver(fifo, "");
        QByteArray said;
        EXPECT_EQ(receiver.feed(reinterpret_cast<const std::uint8_t*>(c.hello.constData()),
                                std::size_t(c.hello.size()), said),
                  ReceiverSession::State::Refused);
        EXPECT_EQ(receiver.failure(), NetFailure::SaysProtocolVersion);
        EXPECT_NE(receiver.reason().find(c.words), std::string::npos) << receiver.reason();
        EXPECT_TRUE(said.isEmpty());
    }

    // Receivers: one of version 1 sends its 32-byte answer unasked; one of version 2 joins with
    // its nonce alone; a later one joins as 4.
    QByteArray secondJoin;
    secondJoin.append(char(2)).append(char(0)).append(QByteArray(16, 'n'));
    const std::pair<QByteArray, const char*> receivers[] = {
        {makeMessage(MessageType::Share, QByteArray(32, 'x')), "version 1, older"},
        {makeMessage(MessageType::Join, secondJoin), "version 2, older"},
        {makeJoin({4, freshNonce(), {}}), "version 4, newer"},
    };
    PasswordKeyCache keys;
    for (const auto& [first, words] : receivers) {
        SCOPED_TRACE(words);
        SenderHandshake sender(offer(freshSalt()), "", keys);
        QByteArray reply;
        EXPECT_EQ(sender.feed(messagesOf(first)[0], reply), SenderHandshake::State::Refused);
        EXPECT_NE(sender.reason().find(words), std::string::npos) << sender.reason();
        EXPECT_EQ(parseResult(messagesOf(reply).at(0).payload), ResultCode::BadVersion);
    }
}

} // namespace
