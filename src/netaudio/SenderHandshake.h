#pragma once

#include "NetAudioAuth.h"
#include "NetAudioProtocol.h"

#include <QByteArray>

#include <string>

namespace koru::netaudio {

// The sender's side of one receiver's handshake, free of sockets: messages in, replies out.
// The sender proves the password only when a receiver joins, and a receiver is let in only
// once it has proved the password in turn over the sender's fresh nonce.
class SenderHandshake {
public:
    enum class State { AwaitJoin, AwaitProof, Accepted, Refused, Failed };

    // `hello` says what the sender offers; its nonce is made here, fresh. With a non-empty
    // password the receiver must prove it; its key comes from `keys` (the sender's one cache).
    SenderHandshake(Hello hello, std::string password, PasswordKeyCache& keys);

    // The Hello to send first.
    QByteArray hello() const { return makeHello(mHello); }
    const Nonce& nonce() const { return mHello.nonce; }

    // One message of the receiver's; replies to send are appended to `reply`.
    State feed(const Message& m, QByteArray& reply);
    State state() const { return mState; }
    // Why the handshake failed or was refused.
    const std::string& reason() const { return mReason; }

private:
    State refuse(ResultCode code, std::string reason, QByteArray& reply);
    State fail(std::string reason);

    Hello mHello;
    std::string mPassword;
    PasswordKeyCache& mKeys;
    PasswordKey mKey{};
    Nonce mReceiverNonce{};
    State mState = State::AwaitJoin;
    std::string mReason;
};

} // namespace koru::netaudio
