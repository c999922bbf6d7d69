#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace koru::netaudio {

// The two ends agree on a key with CPace on ristretto255 and SHA-512, a password-authenticated
// key exchange: each sends one random group element (its share) made from a generator that only
// the password, the announced name and both ends' nonces determine, and both derive the same key
// only when they used the same password. Each then proves it holds that key, and every later
// message in either direction carries a tag under a key derived from it, so a relay that forwards
// the handshake can neither inject nor alter anything after it. The audio itself is not
// encrypted: the password keeps others from listening in or talking into a stream, not from
// seeing it.
//
// Why a recorded handshake gives an offline guesser nothing to test: a share is g^y for a fresh
// scalar y drawn uniformly from the group's prime order, and every generator g is a non-neutral
// element of that prime-order group, so the share is a uniformly random non-neutral element
// whatever the password: it is independent of the password for anyone who does not hold y. The
// confirmations and tags are keyed by a hash of g^(ya·yb); computing that for a guessed password's
// generator from the two shares is a Diffie-Hellman problem, so no value on the wire can be
// computed from a password and the salt alone. Only a party that took part, holding its own
// scalar, can test a password: the one password whose generator it used, once per connection.
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kElementBytes = 32;
constexpr std::size_t kScalarBytes = 32;
constexpr std::size_t kConfirmationBytes = 32;
constexpr std::size_t kIntermediateKeyBytes = 64;
// What a sealed message carries after its payload: its sequence number and its tag.
constexpr std::size_t kSequenceBytes = 8;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kTrailerBytes = kSequenceBytes + kTagBytes;

using Nonce = std::array<std::uint8_t, kNonceBytes>;
using Salt = std::array<std::uint8_t, kSaltBytes>;
using PasswordKey = std::array<std::uint8_t, kKeyBytes>;
using Element = std::array<std::uint8_t, kElementBytes>;
using Scalar = std::array<std::uint8_t, kScalarBytes>;
using Confirmation = std::array<std::uint8_t, kConfirmationBytes>;
using ChannelKey = std::array<std::uint8_t, kKeyBytes>;
using IntermediateKey = std::array<std::uint8_t, kIntermediateKeyBytes>;
using Tag = std::array<std::uint8_t, kTagBytes>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// From the system's secure random source.
Nonce freshNonce();
Salt freshSalt();

// The slow hash (tenths of a second, tens of MiB), so every guess costs the guesser that much
// too; none when the system cannot give the memory it needs.
std::optional<PasswordKey> derivePasswordKey(const std::string& password, const Salt& salt);
// Tests only: every derivation takes at least this long.
void setPasswordHashDelayForTesting(std::chrono::milliseconds delay);

// Tests only: every derivation takes at least this long.
void setPasswordHashDelayForTesting(std::chrono::milliseconds delay);

// The last key derived, so a retry or the next receiver does not pay for the hash again.
// One thread at a time.
class PasswordKeyCache {
public:
    std::optional<PasswordKey> key(const std::string& password, const Salt& salt);
    // Whether key() would answer at once, without the slow hash.
    bool has(const std::string& password, const Salt& salt) const {
        return mKey && mPassword == password && mSalt == salt;
    }

private:
    std::optional<std::string> mPassword;
    Salt mSalt{};
    std::optional<PasswordKey> mKey;
};

// The steps of CPace as its description names them, for ristretto255 with SHA-512.
namespace cpace {
constexpr std::size_t kHashBlockBytes = 128; // SHA-512's input block
extern const char* const kDsi;               // "CPaceRistretto255"

// The length (LEB128) and then the bytes.
Bytes prependLen(ByteView data);
Bytes prefixFreeCat(std::initializer_list<ByteView> parts);
// DSI and PRS zero-padded to fill the hash's first block, then CI and sid.
Bytes generatorString(ByteView dsi, ByteView prs, ByteView ci, ByteView sid);
// The one-way map of the generator string's hash; none only if libsodium refuses.
std::optional<Element> calculateGenerator(ByteView prs, ByteView ci, ByteView sid);
// Uniform in 1 .. order − 1.
Scalar sampleScalar();
// The element raised to the scalar; none when the element does not decode or the result is the
// neutral element (the check CPace asks of every share received).
std::optional<Element> scalarMultVfy(const Scalar& y, const Element& g);
// The initiator-responder key: ISK = H(prefix_free_cat(DSI || "_ISK", sid, K) || MSGa || MSGb).
IntermediateKey intermediateKey(ByteView sid, const Element& k, ByteView msgA, ByteView msgB);
} // namespace cpace

// What an exchange yields: each side's key confirmation and a key for each direction.
struct SessionKeys {
    Confirmation senderConfirms{};
    Confirmation receiverConfirms{};
    ChannelKey senderToReceiver{};
    ChannelKey receiverToSender{};
};

// One end's part of the exchange. The receiver is CPace's initiator (its share goes out first,
// in its Join), the sender the responder. The sid is both nonces (the sender's first), the
// channel identifier the sender's announced name; `prs` is the password's slow hash, or empty
// when the sender asks for no password: the stream is then keyed all the same, only anyone can
// take part.
class KeyExchange {
public:
    enum class Role { Receiver, Sender };

    KeyExchange(Role role, ByteView prs, const std::string& senderName, const Nonce& senderNonce,
                const Nonce& receiverNonce);
    ~KeyExchange();
    KeyExchange(const KeyExchange&) = delete;
    KeyExchange& operator=(const KeyExchange&) = delete;

    // Ours, to send; none if the generator or the share could not be made.
    const std::optional<Element>& share() const { return mShare; }
    // Takes the peer's share and binds the handshake as both ends saw it (the Hello's and the
    // Join's payloads, the sender's share) into the keys. False when the peer's share is unusable.
    bool complete(const Element& peerShare, ByteView helloPayload, ByteView joinPayload);
    const SessionKeys& keys() const { return mKeys; }

private:
    Role mRole;
    Bytes mSid;
    Scalar mScalar{};
    std::optional<Element> mShare;
    SessionKeys mKeys;
};

// Constant time.
bool confirmationsEqual(const Confirmation& a, const Confirmation& b);

// The tag of one sealed message: Poly1305 keyed afresh for each sequence number (ChaCha20-Poly1305
// with the message as associated data and nothing encrypted), fast enough to cost the network
// threads next to nothing at any stream rate.
Tag messageTag(const ChannelKey& key, std::uint64_t sequence, const std::uint8_t* data,
               std::size_t bytes);
// Constant time.
bool messageTagValid(const ChannelKey& key, std::uint64_t sequence, const std::uint8_t* data,
                     std::size_t bytes, const std::uint8_t* tag);

} // namespace koru::netaudio
