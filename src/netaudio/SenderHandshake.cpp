/*
 * Runs the sender's side of one receiver's handshake. Construction fixes the Hello with a fresh
 * nonce and serializes it once. feed routes each message by state: join derives the session keys
 * from the password key and both payloads, then replies with the sender's share and confirmation.
 * A matching receiver confirmation then switches to sealed output, and destruction wipes the
 * session keys.
 */
#include "SenderHandshake.h"

#include "SenderKeys.h"

#include <sodium.h>

namespace koru::netaudio {

namespace {
ByteView bytesOf(const QByteArray& a) {
    return {reinterpret_cast<const std::uint8_t*>(a.constData()), std::size_t(a.size())};
}
} // namespace

SenderHandshake::SenderHandshake(Hello hello, std::string password, PasswordKeyCache& keys)
    : mHello(std::move(hello)), mPassword(std::move(password)), mPasswordKeys(&keys) {
    mHello.version = kProtocolVersion;
    // An empty password runs the exchange unkeyed, and the Hello says so.
    mHello.authRequired = !mPassword.empty();
    mHello.nonce = freshNonce();
    // The name as the Hello carries it, cut to its limit: the receiver binds that into the key.
    mHello.name = mHello.name.substr(0, 255);
    // Kept as the exact bytes sent, because join feeds these same bytes into the exchange's
    // completion.
    mHelloPayload = helloPayload(mHello);
}

SenderHandshake::SenderHandshake(Hello hello, std::shared_ptr<const SaltedKey> key)
    : mHello(std::move(hello)), mPassword(key->password()), mSaltedKey(std::move(key)) {
    mHello.version = kProtocolVersion;
    mHello.authRequired = !mPassword.empty();
    // The salt comes from the prepared key, so the receiver derives against the salt the worker
    // hashed.
    mHello.salt = mSaltedKey->salt();
    mHello.nonce = freshNonce();
    mHello.name = mHello.name.substr(0, 255);
    mHelloPayload = helloPayload(mHello);
}

bool SenderHandshake::keyReady() const {
    return !mSaltedKey || mSaltedKey->ready();
}

SenderHandshake::~SenderHandshake() {
    // Wipes the derived keys so they do not linger in freed memory.
    sodium_memzero(&mSession, sizeof mSession);
}

QByteArray SenderHandshake::busy() const {
    // Uses a new sealer keyed like mSealer, so it only means something once join has filled
    // mSession.
    return MessageSealer(mSession.senderToReceiver).sealed(makeResult(ResultCode::Busy));
}

SenderHandshake::State SenderHandshake::refuse(ResultCode code, std::string reason,
                                               QByteArray& reply) {
    // Sent unsealed, since no key exists yet at these points.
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

SenderHandshake::State SenderHandshake::join(const Message& m, QByteArray& reply) {
    if (m.type == MessageType::Share)
        // What a receiver of the first version sends at once, unasked.
        return refuse(ResultCode::BadVersion,
                      "a receiver of protocol version 1, older than this sender's " +
                          std::to_string(kProtocolVersion),
                      reply);
    if (m.type != MessageType::Join)
        return fail("unexpected message before joining");
    const auto version = versionOf(m.payload);
    if (version && *version != kProtocolVersion)
        return refuse(ResultCode::BadVersion,
                      "a receiver of protocol version " + std::to_string(*version) +
                          (*version < kProtocolVersion ? ", older" : ", newer") +
                          " than this sender's " + std::to_string(kProtocolVersion),
                      reply);
    const auto join = parseJoin(m.payload);
    if (!join)
        return fail("malformed join");
    std::optional<PasswordKey> prs;
    if (mHello.authRequired) {
        // A SaltedKey that is not ready yields no key, and the join fails rather than hashing on
        // this thread; callers wait for keyReady().
        prs = mSaltedKey ? (mSaltedKey->ready() ? mSaltedKey->key() : std::nullopt)
                         : mPasswordKeys->key(mPassword, mHello.salt);
        if (!prs)
            return fail("the password's key could not be made");
    }
    KeyExchange exchange(KeyExchange::Role::Sender, prs ? ByteView(*prs) : ByteView(), mHello.name,
                         mHello.nonce, join->nonce);
    if (!exchange.share())
        return fail("no share could be made");
    // m.payload is the Join's raw bytes, bound into the confirmations along with the Hello's.
    if (!exchange.complete(join->share, bytesOf(mHelloPayload), m.payload))
        return fail("the receiver's share is not a usable group element");
    mSession = exchange.keys();
    // Ours first (see NetAudioProtocol.h): it lets a caller test only the password its own share
    // was made from, and only while connected.
    reply.append(makeShare({*exchange.share(), mSession.senderConfirms}));
    mState = State::AwaitConfirm;
    return mState;
}

SenderHandshake::State SenderHandshake::feed(const Message& m, QByteArray& reply) {
    if (mState == State::Refused || mState == State::Failed)
        return mState;
    // Empty pings are taken in any live state without changing it.
    if (m.type == MessageType::Ping)
        return m.payload.empty() ? mState : fail("ping with a payload");
    switch (mState) {
    case State::AwaitJoin:
        return join(m, reply);
    case State::AwaitConfirm: {
        // This Result is the receiver rejecting our confirmation: the session ends Refused with no
        // reply.
        if (m.type == MessageType::Result && parseResult(m.payload) == ResultCode::BadPassword) {
            // The receiver found our confirmation wrong: it has another password.
            mReason = "wrong password";
            mState = State::Refused;
            return mState;
        }
        if (m.type != MessageType::Confirm)
            return fail("unexpected message instead of a key confirmation");
        const auto confirmation = parseConfirm(m.payload);
        if (!confirmation)
            return fail("malformed key confirmation");
        // A receiver confirms only after checking ours, so with the same password both match;
        // a mismatch here is a receiver that did not check, or a changed message.
        if (!confirmationsEqual(*confirmation, mSession.receiverConfirms))
            return fail("the receiver's key confirmation does not match");
        // From here every sender message is sealed, starting with this Ok.
        mSealer = MessageSealer(mSession.senderToReceiver);
        reply.append(mSealer.sealed(makeResult(ResultCode::Ok)));
        mState = State::Accepted;
        return mState;
    }
    case State::Accepted:
        // Once accepted, the connection's reader takes over, so any message arriving here is an
        // error.
        return fail("unexpected message after the handshake");
    case State::Refused:
    case State::Failed:
        break;
    }
    return mState;
}

} // namespace koru::netaudio
