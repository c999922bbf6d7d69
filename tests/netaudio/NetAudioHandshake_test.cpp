#include "netaudio/NetAudioProtocol.h"
#include "netaudio/ReceiverSession.h"
#include "netaudio/SenderHandshake.h"

#include <gtest/gtest.h>

#include <set>

using namespace koru::netaudio;

namespace {

std::vector<Message> messagesOf(const QByteArray& wire) {
    MessageReader reader;
    reader.append(reinterpret_cast<const std::uint8_t*>(wire.constData()),
                  std::size_t(wire.size()));
    std::vector<Message> out;
    while (auto m = reader.next())
        out.push_back(*m);
    EXPECT_FALSE(reader.failed());
    return out;
}

bool holds(const QByteArray& wire, MessageType type) {
    for (const Message& m : messagesOf(wire))
        if (m.type == type)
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

// Both ends of one connection, joined without sockets: what each says goes to the other until
// neither has anything more to say.
struct Pair {
    Pair(const std::string& senderPassword, const std::string& receiverPassword,
         PasswordKeyCache& senderKeys, PasswordKeyCache& receiverKeys, const Salt& salt)
        : sender(offer(salt), senderPassword, senderKeys),
          receiver(fifo, receiverPassword, nullptr, &receiverKeys) {}

    void run() {
        QByteArray toReceiver = sender.hello();
        for (int turn = 0; turn < 8 && !toReceiver.isEmpty(); ++turn) {
            QByteArray toSender;
            receiver.feed(reinterpret_cast<const std::uint8_t*>(toReceiver.constData()),
                          std::size_t(toReceiver.size()), toSender);
            receiverSaid += toSender;
            toReceiver.clear();
            for (const Message& m : messagesOf(toSender))
                sender.feed(m, toReceiver);
        }
    }

    koru::SpscFrameFifo fifo{1024};
    SenderHandshake sender;
    ReceiverSession receiver;
    QByteArray receiverSaid;
};

TEST(NetAudioHandshake, BothEndsMustKnowThePassword) {
    struct Case {
        const char* name;
        std::string senderPassword, receiverPassword;
        SenderHandshake::State sender;
        ReceiverSession::State receiver;
        NetFailure failure;
        bool receiverProved; // whether the receiver's proof went out
    };
    const Case cases[] = {
        {"none asked", "", "", SenderHandshake::State::Accepted, ReceiverSession::State::Streaming,
         NetFailure::None, false},
        {"none asked, one given", "", "pw", SenderHandshake::State::Accepted,
         ReceiverSession::State::Streaming, NetFailure::None, false},
        {"same password", "pw", "pw", SenderHandshake::State::Accepted,
         ReceiverSession::State::Streaming, NetFailure::None, true},
        {"receiver has none", "pw", "", SenderHandshake::State::AwaitJoin,
         ReceiverSession::State::Refused, NetFailure::WrongPassword, false},
        {"different passwords", "pw", "Pw", SenderHandshake::State::AwaitProof,
         ReceiverSession::State::Refused, NetFailure::WrongPassword, false},
    };
    const Salt salt = freshSalt();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PasswordKeyCache senderKeys, receiverKeys;
        Pair pair(c.senderPassword, c.receiverPassword, senderKeys, receiverKeys, salt);
        pair.run();
        EXPECT_EQ(pair.sender.state(), c.sender) << pair.sender.reason();
        EXPECT_EQ(pair.receiver.state(), c.receiver) << pair.receiver.reason();
        EXPECT_EQ(pair.receiver.failure(), c.failure);
        EXPECT_EQ(holds(pair.receiverSaid, MessageType::Proof), c.receiverProved);
    }
}

// A sender that asks for the password but cannot prove it (an impostor, or one replaying a
// proof it saw before) learns nothing it could try passwords against offline.
TEST(NetAudioHandshake, AReceiverNeverProvesToASenderThatDidNotProveItself) {
    Hello hello = offer(freshSalt());
    hello.authRequired = true;
    hello.nonce = freshNonce();
    PasswordKeyCache keys;
    const PasswordKey key = *keys.key("pw", hello.salt);
    const Nonce otherReceiver = freshNonce();
    const std::pair<const char*, Proof> impostors[] = {
        {"made up", Proof{}},
        {"replayed from another connection", senderProof(key, hello.nonce, otherReceiver)},
        {"the receiver's own label", receiverProof(key, hello.nonce, otherReceiver)},
    };
    for (const auto& [name, proof] : impostors) {
        SCOPED_TRACE(name);
        koru::SpscFrameFifo fifo(1024);
        ReceiverSession receiver(fifo, "pw", nullptr, &keys);
        QByteArray said;
        const QByteArray wire = makeHello(hello) + makeProof(proof);
        EXPECT_EQ(receiver.feed(reinterpret_cast<const std::uint8_t*>(wire.constData()),
                                std::size_t(wire.size()), said),
                  ReceiverSession::State::Refused);
        EXPECT_EQ(receiver.failure(), NetFailure::WrongPassword);
        const auto messages = messagesOf(said);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].type, MessageType::Join);
    }
}

// A receiver's proof taken from one connection does not open another: each sender nonce is new.
TEST(NetAudioHandshake, ASenderRefusesAProofForAnotherNonce) {
    PasswordKeyCache keys;
    const Salt salt = freshSalt();
    SenderHandshake first(offer(salt), "pw", keys), second(offer(salt), "pw", keys);
    const PasswordKey key = *keys.key("pw", salt);
    const Nonce receiverNonce = freshNonce();
    QByteArray reply;
    for (SenderHandshake* h : {&first, &second})
        ASSERT_EQ(h->feed(messagesOf(makeJoin({kProtocolVersion, receiverNonce}))[0], reply),
                  SenderHandshake::State::AwaitProof);
    const Proof forFirst = receiverProof(key, first.nonce(), receiverNonce);
    reply.clear();
    EXPECT_EQ(second.feed(messagesOf(makeProof(forFirst))[0], reply),
              SenderHandshake::State::Refused);
    EXPECT_EQ(parseResult(messagesOf(reply).at(0).payload), ResultCode::BadPassword);
    reply.clear();
    EXPECT_EQ(first.feed(messagesOf(makeProof(forFirst))[0], reply),
              SenderHandshake::State::Accepted);
}

TEST(NetAudioHandshake, NoncesDifferAcrossTenThousandHandshakes) {
    PasswordKeyCache senderKeys, receiverKeys;
    const Salt salt = freshSalt();
    std::set<Nonce> seen;
    constexpr int kHandshakes = 10000;
    for (int i = 0; i < kHandshakes; ++i) {
        Pair pair("pw", "pw", senderKeys, receiverKeys, salt);
        pair.run();
        ASSERT_EQ(pair.receiver.state(), ReceiverSession::State::Streaming);
        seen.insert(pair.sender.nonce());
        seen.insert(pair.receiver.nonce());
    }
    EXPECT_EQ(seen.size(), std::size_t(2 * kHandshakes));
    EXPECT_NE(freshSalt(), salt);
}

// The two ends of different versions part with a reason the user can read, on either side.
TEST(NetAudioHandshake, AnotherProtocolVersionIsRefusedByName) {
    // A sender of version 1: its hello is laid out differently, and only its version is read.
    QByteArray oldHello;
    oldHello.append(char(1)).append(char(0)).append(QByteArray(30, '\0'));
    koru::SpscFrameFifo fifo(1024);
    ReceiverSession receiver(fifo, "");
    QByteArray said;
    const QByteArray wire = makeMessage(MessageType::Hello, oldHello);
    EXPECT_EQ(receiver.feed(reinterpret_cast<const std::uint8_t*>(wire.constData()),
                            std::size_t(wire.size()), said),
              ReceiverSession::State::Refused);
    EXPECT_EQ(receiver.failure(), NetFailure::ProtocolVersion);
    EXPECT_NE(receiver.reason().find("version 1"), std::string::npos) << receiver.reason();
    EXPECT_TRUE(said.isEmpty());

    // Receivers: one of version 1 sends its 32-byte answer unasked; a later one joins as 3.
    PasswordKeyCache keys;
    const QByteArray oldAnswer = makeMessage(MessageType::Proof, QByteArray(32, 'x'));
    const QByteArray newerJoin = makeJoin({3, freshNonce()});
    for (const QByteArray& first : {oldAnswer, newerJoin}) {
        SenderHandshake sender(offer(freshSalt()), "", keys);
        QByteArray reply;
        EXPECT_EQ(sender.feed(messagesOf(first)[0], reply), SenderHandshake::State::Refused);
        EXPECT_EQ(parseResult(messagesOf(reply).at(0).payload), ResultCode::BadVersion);
    }
}

} // namespace
