#include "SenderHandshake.h"

namespace koru::netaudio {

SenderHandshake::SenderHandshake(Hello hello, std::string password, PasswordKeyCache& keys)
    : mHello(std::move(hello)), mPassword(std::move(password)), mKeys(keys) {
    mHello.version = kProtocolVersion;
    mHello.authRequired = !mPassword.empty();
    mHello.nonce = freshNonce();
}

SenderHandshake::State SenderHandshake::refuse(ResultCode code, std::string reason,
                                               QByteArray& reply) {
    reply.append(makeResult(code));
    mReason = std::move(reason);
    mState = State::Refused;
    return mState;
}

SenderHandshake::State SenderHandshake::fail(std::string reason) {
    mReason = std::move(reason);
    mState = State::Failed;
    return mState;
}

SenderHandshake::State SenderHandshake::feed(const Message& m, QByteArray& reply) {
    if (mState == State::Refused || mState == State::Failed)
        return mState;
    if (m.type == MessageType::Ping)
        return m.payload.empty() ? mState : fail("ping with a payload");
    switch (mState) {
    case State::AwaitJoin: {
        if (m.type == MessageType::Proof)
            // What a receiver of the first version sends at once, unasked.
            return refuse(ResultCode::BadVersion, "a receiver of protocol version 1", reply);
        if (m.type != MessageType::Join)
            return fail("unexpected message before joining");
        const auto version = versionOf(m.payload);
        if (version && *version != kProtocolVersion)
            return refuse(ResultCode::BadVersion,
                          "a receiver of protocol version " + std::to_string(*version), reply);
        const auto join = parseJoin(m.payload);
        if (!join)
            return fail("malformed join");
        mReceiverNonce = join->nonce;
        if (!mHello.authRequired) {
            reply.append(makeResult(ResultCode::Ok));
            mState = State::Accepted;
            return mState;
        }
        const auto key = mKeys.key(mPassword, mHello.salt);
        if (!key)
            return fail("the password's key could not be made");
        mKey = *key;
        reply.append(makeProof(senderProof(mKey, mHello.nonce, mReceiverNonce)));
        mState = State::AwaitProof;
        return mState;
    }
    case State::AwaitProof: {
        if (m.type != MessageType::Proof)
            return fail("unexpected message instead of a proof");
        const Proof expected = receiverProof(mKey, mHello.nonce, mReceiverNonce);
        if (!proofsEqual(expected, m.payload.data(), m.payload.size()))
            return refuse(ResultCode::BadPassword, "wrong password", reply);
        reply.append(makeResult(ResultCode::Ok));
        mState = State::Accepted;
        return mState;
    }
    case State::Accepted:
        return fail("unexpected message after the handshake");
    case State::Refused:
    case State::Failed:
        break;
    }
    return mState;
}

} // namespace koru::netaudio
