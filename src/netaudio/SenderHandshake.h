#pragma once

#include "NetAudioAuth.h"
#include "NetAudioProtocol.h"

#include <QByteArray>

#include <memory>
#include <string>

namespace koru::netaudio {

class SaltedKey;

// The sender's side of one receiver's handshake, free of sockets: messages in, replies out.
// A receiver joins with its share of the key exchange; the sender answers with its own and its
// key confirmation, and lets the receiver in once the receiver's confirmation matches. Nothing
// the sender says lets anyone test a password offline (see NetAudioAuth.h).
class SenderHandshake {
public:
    enum class State { AwaitJoin, AwaitConfirm, Accepted, Refused, Failed };

    // `hello` says what the sender offers; its nonce is made here, fresh. With a non-empty
    // password the exchange is keyed by its slow hash, which comes from `keys` (the sender's one
    // cache); without, by no password at all.
    SenderHandshake(Hello hello, std::string password, PasswordKeyCache& keys);
    // Keyed by `key`'s password and salt, whose hash is made elsewhere: a Join is taken only once
    // keyReady(), so the hash never runs on the caller's thread.
    SenderHandshake(Hello hello, std::shared_ptr<const SaltedKey> key);
    ~SenderHandshake();

    bool keyReady() const;

    // The Hello to send first.
    QByteArray hello() const { return makeMessage(MessageType::Hello, mHelloPayload); }
    const Nonce& nonce() const { return mHello.nonce; }

    // One message of the receiver's; replies to send are appended to `reply`.
    State feed(const Message& m, QByteArray& reply);
    State state() const { return mState; }
    // Why the handshake failed or was refused.
    const std::string& reason() const { return mReason; }

    // Once accepted: what seals the sender's messages from here on (it sealed the Ok already),
    // and the key the receiver's messages carry, for the reader of its connection.
    const MessageSealer& sealer() const { return mSealer; }
    const ChannelKey& receiverKey() const { return mSession.receiverToSender; }
    // Once accepted, instead of the Ok: a sealed Busy, for when another receiver got the stream
    // meanwhile.
    QByteArray busy() const;

private:
    State refuse(ResultCode code, std::string reason, QByteArray& reply);
    State fail(std::string reason);
    State join(const Message& m, QByteArray& reply);

    Hello mHello;
    QByteArray mHelloPayload;
    std::string mPassword;
    PasswordKeyCache* mPasswordKeys = nullptr;
    std::shared_ptr<const SaltedKey> mSaltedKey;
    SessionKeys mSession{};
    MessageSealer mSealer;
    State mState = State::AwaitJoin;
    std::string mReason;
};

} // namespace koru::netaudio
