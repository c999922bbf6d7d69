/*
 * Implements the password-authenticated handshake and the per-message tags on top of libsodium.
 * derivePasswordKey turns a password and salt into the slow-hashed PRS. KeyExchange builds a CPace
 * generator from that PRS, the channel label joined with the sender's name, and both nonces, and
 * then publishes a share. complete() multiplies the peer's share into K and hashes K into ISK.
 * From ISK and a digest of the handshake transcript it derives two role confirmations and one key
 * per direction. messageTag and messageTagValid then authenticate each sealed message under a
 * direction key and its sequence number.
 */
#include "NetAudioAuth.h"

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace koru::netaudio {

namespace {

// Called by the randomness, password-hash, group and tag functions before they touch libsodium.
// The static local is initialised once, so sodium_init runs once even under concurrent first
// calls. When it fails, this throws on that call and on every later one.
void ensureSodium() {
    // Thread-safe and idempotent; it fails only without a random source, where no nonce could be
    // trusted either.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("the system's secure random source is not available");
}

// The pointer overload measures with strlen, so the terminating zero is not part of the view. The
// std::string overload below uses size().
ByteView view(const char* text) {
    return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

ByteView view(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Hashes `first` immediately followed by `second`, with no length prefix between them, and keeps
// the first N bytes. For example, N = 32 gives the HMAC-SHA256 key taken from SHA-512(label ||
// ISK). The full 64-byte digest is wiped before returning.
template <std::size_t N> std::array<std::uint8_t, N> sha512Prefix(ByteView first, ByteView second) {
    static_assert(N <= crypto_hash_sha512_BYTES);
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, first.data(), first.size());
    crypto_hash_sha512_update(&state, second.data(), second.size());
    std::array<std::uint8_t, crypto_hash_sha512_BYTES> full{};
    crypto_hash_sha512_final(&state, full.data());
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), full.data(), N);
    sodium_memzero(full.data(), full.size());
    return out;
}

// Atomic so a test thread can set it while another thread derives a key. Zero means no added
// delay.
std::atomic<int> gHashDelayMs{0};

// Labels that keep each derived value apart from every other.
constexpr const char* kChannelLabel = "KORU net audio";
// Separates the transcript digest from every other hash that uses the same ISK or inputs.
constexpr const char* kTranscriptLabel = "KORU net audio 3 transcript";
constexpr const char* kMacLabel = "CPaceMac";

} // namespace

// Called per connection, so every handshake gets a distinct sid even with the same password and
// name.
Nonce freshNonce() {
    ensureSodium();
    Nonce n;
    randombytes_buf(n.data(), n.size());
    return n;
}

Salt freshSalt() {
    ensureSodium();
    static_assert(crypto_pwhash_SALTBYTES == kSaltBytes);
    Salt s;
    randombytes_buf(s.data(), s.size());
    return s;
}

// The value is stored as whole milliseconds in an int. A delay of zero or less turns the sleep
// off.
void setPasswordHashDelayForTesting(std::chrono::milliseconds delay) {
    gHashDelayMs.store(int(delay.count()));
}

// The sleep comes before Argon2id, so a test delay adds to the real cost rather than replacing it.
// Argon2id runs with libsodium's interactive limits and fills a 32-byte key. A non-zero return,
// such as when the memory cannot be had, yields nullopt.
std::optional<PasswordKey> derivePasswordKey(const std::string& password, const Salt& salt) {
    ensureSodium();
    if (const int delay = gHashDelayMs.load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    PasswordKey key{};
    if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt.data(),
                      crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::nullopt;
    return key;
}

// Derives again only when the password or salt differ from the last call, or when the last
// derivation failed. A failed derivation leaves mKey empty, so has() stays false and the next call
// retries instead of repeating the failure.
std::optional<PasswordKey> PasswordKeyCache::key(const std::string& password, const Salt& salt) {
    if (!has(password, salt)) {
        mKey = derivePasswordKey(password, salt);
        mPassword = password;
        mSalt = salt;
    }
    return mKey;
}

namespace cpace {

const char* const kDsi = "CPaceRistretto255";

// Writes 7 bits per byte, least significant first, with the high bit set on every byte except the
// last. Example: length 300 gives 0xAC, then 0x02, then the data. Empty data gives the single byte
// 0.
Bytes prependLen(ByteView data) {
    Bytes out;
    std::size_t length = data.size();
    do {
        out.push_back(std::uint8_t(length < 128 ? length : (length & 0x7F) | 0x80));
        length >>= 7;
    } while (length != 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Because every part carries its length, different splits of the same bytes never concatenate to
// the same output. An empty part still adds one zero byte.
Bytes prefixFreeCat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView part : parts) {
        const Bytes p = prependLen(part);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The +1 counts the padding's own length byte, which is one byte as long as the padding is under
// 128. Example: a 17-byte DSI (18 with its prefix) and a 32-byte PRS (33) give used = 52 and 76
// zeros, so 18 + 33 + 1 + 76 = 128 fills exactly one block. Once used reaches 128, the padding is
// empty but its zero length byte stays.
Bytes generatorString(ByteView dsi, ByteView prs, ByteView ci, ByteView sid) {
    const std::size_t used = prependLen(prs).size() + prependLen(dsi).size() + 1;
    const Bytes zeros(used < kHashBlockBytes ? kHashBlockBytes - used : 0, 0);
    return prefixFreeCat({dsi, prs, zeros, ci, sid});
}

// SHA-512 of the generator string, then libsodium's hash-to-group map, which takes exactly those
// 64 bytes.
std::optional<Element> calculateGenerator(ByteView prs, ByteView ci, ByteView sid) {
    ensureSodium();
    Bytes text = generatorString(view(kDsi), prs, ci, sid);
    static_assert(crypto_core_ristretto255_HASHBYTES == crypto_hash_sha512_BYTES);
    std::array<std::uint8_t, crypto_hash_sha512_BYTES> hash{};
    crypto_hash_sha512(hash.data(), text.data(), text.size());
    sodium_memzero(text.data(), text.size()); // it holds the password's hash
    Element g{};
    static_assert(crypto_core_ristretto255_BYTES == kElementBytes);
    const bool ok = crypto_core_ristretto255_from_hash(g.data(), hash.data()) == 0;
    sodium_memzero(hash.data(), hash.size());
    if (!ok)
        return std::nullopt;
    return g;
}

Scalar sampleScalar() {
    ensureSodium();
    static_assert(crypto_core_ristretto255_SCALARBYTES == kScalarBytes);
    Scalar y{};
    crypto_core_ristretto255_scalar_random(y.data());
    return y;
}

// Also used on the peer's share, so an invalid or degenerate share ends the exchange here.
std::optional<Element> scalarMultVfy(const Scalar& y, const Element& g) {
    ensureSodium();
    Element out{};
    // Fails on an encoding that is not a group element and on the neutral element as result.
    if (crypto_scalarmult_ristretto255(out.data(), y.data(), g.data()) != 0)
        return std::nullopt;
    return out;
}

// Only the DSI, sid and K are length-prefixed inside this function. msgA and msgB are appended as
// given, so callers pass them already prefix-free encoded.
IntermediateKey intermediateKey(ByteView sid, const Element& k, ByteView msgA, ByteView msgB) {
    const std::string dsi = std::string(kDsi) + "_ISK";
    Bytes prefix = prefixFreeCat({view(dsi), sid, k});
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, prefix.data(), prefix.size());
    crypto_hash_sha512_update(&state, msgA.data(), msgA.size());
    crypto_hash_sha512_update(&state, msgB.data(), msgB.size());
    IntermediateKey isk{};
    static_assert(crypto_hash_sha512_BYTES == kIntermediateKeyBytes);
    crypto_hash_sha512_final(&state, isk.data());
    sodium_memzero(prefix.data(), prefix.size()); // it holds K
    return isk;
}

} // namespace cpace

// The sid is 32 bytes, the sender's nonce and then the receiver's. Both roles build it in this
// order, so both reach the same generator. If the generator cannot be made, mScalar and mShare
// stay empty and complete() refuses.
KeyExchange::KeyExchange(Role role, ByteView prs, const std::string& senderName,
                         const Nonce& senderNonce, const Nonce& receiverNonce)
    : mRole(role) {
    mSid.assign(senderNonce.begin(), senderNonce.end());
    mSid.insert(mSid.end(), receiverNonce.begin(), receiverNonce.end());
    const Bytes ci = cpace::prefixFreeCat({view(kChannelLabel), view(senderName)});
    auto g = cpace::calculateGenerator(prs, ci, mSid);
    if (!g)
        return;
    mScalar = cpace::sampleScalar();
    mShare = cpace::scalarMultVfy(mScalar, *g);
    sodium_memzero(g->data(), g->size());
}

// Wipes the scalar and all four session secrets, which otherwise linger after the object is gone.
KeyExchange::~KeyExchange() {
    sodium_memzero(mScalar.data(), mScalar.size());
    sodium_memzero(&mKeys, sizeof mKeys);
}

// The scalar is zeroed right after its one use. A second call therefore multiplies by zero,
// produces the neutral element, which scalarMultVfy rejects, and returns false.
bool KeyExchange::complete(const Element& peerShare, ByteView helloPayload, ByteView joinPayload) {
    if (!mShare)
        return false;
    auto k = cpace::scalarMultVfy(mScalar, peerShare);
    sodium_memzero(mScalar.data(), mScalar.size()); // one use only
    if (!k)
        return false;
    // Shares are ordered by role, not by which one is ours. Both ends therefore build identical
    // msgA (the receiver's share, as initiator) and msgB, and reach the same ISK. Each is followed
    // by an empty field.
    const Element& receiverShare = mRole == Role::Receiver ? *mShare : peerShare;
    const Element& senderShare = mRole == Role::Sender ? *mShare : peerShare;
    const Bytes msgA = cpace::prefixFreeCat({receiverShare, {}});
    const Bytes msgB = cpace::prefixFreeCat({senderShare, {}});
    IntermediateKey isk = cpace::intermediateKey(mSid, *k, msgA, msgB);
    sodium_memzero(k->data(), k->size());

    // Everything either end said before the confirmations, as both must have seen it: a changed
    // Hello (its name, format or whether it asks a password) or Join fails the confirmation.
    const Bytes transcript =
        cpace::prefixFreeCat({view(kTranscriptLabel), helloPayload, joinPayload, senderShare});
    // Confirmations and direction keys are computed over this 64-byte digest, not the transcript
    // itself.
    std::array<std::uint8_t, crypto_hash_sha512_BYTES> digest{};
    crypto_hash_sha512(digest.data(), transcript.data(), transcript.size());

    // Confirmations as CPace suggests them (a MAC under a key hashed from ISK), over the
    // transcript and the confirming side's role.
    auto macKey = sha512Prefix<crypto_auth_hmacsha256_KEYBYTES>(view(kMacLabel), isk);
    // The role name goes into each MAC input, so the two confirmations differ. One side cannot
    // answer by echoing the other's confirmation. Each end computes both values, sends its own,
    // and checks the peer's with confirmationsEqual.
    const auto confirm = [&](const char* role, Confirmation& out) {
        const Bytes message = cpace::prefixFreeCat({view(role), digest});
        static_assert(crypto_auth_hmacsha256_BYTES == kConfirmationBytes);
        crypto_auth_hmacsha256(out.data(), message.data(), message.size(), macKey.data());
    };
    confirm("sender", mKeys.senderConfirms);
    confirm("receiver", mKeys.receiverConfirms);
    sodium_memzero(macKey.data(), macKey.size());

    // One key per direction, so a message can never be reflected back to its sender as valid.
    const auto derive = [&](const char* label, ChannelKey& out) {
        const Bytes message = cpace::prefixFreeCat({view(label), digest});
        crypto_generichash(out.data(), out.size(), message.data(), message.size(), isk.data(),
                           isk.size());
    };
    derive("sender to receiver", mKeys.senderToReceiver);
    derive("receiver to sender", mKeys.receiverToSender);
    sodium_memzero(isk.data(), isk.size());
    return true;
}

// sodium_memcmp takes the same time wherever the first difference lies.
bool confirmationsEqual(const Confirmation& a, const Confirmation& b) {
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
// The 12-byte ChaCha20 nonce is four zero bytes followed by the sequence number, little-endian.
// Example: sequence 258 sets nonce[4] = 2 and nonce[5] = 1. A key and sequence pair must never tag
// two messages, which the sealer's ever-increasing counter provides.
std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>
sequenceNonce(std::uint64_t sequence) {
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
    for (std::size_t i = 0; i < 8; ++i)
        nonce[4 + i] = std::uint8_t(sequence >> (8 * i));
    return nonce;
}
} // namespace

// Encrypts zero bytes with the message as associated data. The empty ciphertext goes to `none`,
// and only the 16-byte tag is kept.
Tag messageTag(const ChannelKey& key, std::uint64_t sequence, const std::uint8_t* data,
               std::size_t bytes) {
    static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kTagBytes);
    static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kKeyBytes);
    ensureSodium(); // which also picks the fastest Poly1305 this processor runs
    const auto nonce = sequenceNonce(sequence);
    Tag tag{};
    unsigned long long tagBytes = 0;
    std::uint8_t none = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        &none, tag.data(), &tagBytes, nullptr, 0, data, bytes, nullptr, nonce.data(), key.data());
    return tag;
}

// Runs detached decryption of an empty ciphertext with the message as associated data. The result
// is 0 only when the tag matches both the message and the sequence number.
bool messageTagValid(const ChannelKey& key, std::uint64_t sequence, const std::uint8_t* data,
                     std::size_t bytes, const std::uint8_t* tag) {
    ensureSodium();
    const auto nonce = sequenceNonce(sequence);
    std::uint8_t none = 0;
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(&none, nullptr, &none, 0, tag, data,
                                                              bytes, nonce.data(), key.data()) == 0;
}

} // namespace koru::netaudio
