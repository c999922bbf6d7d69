#include "NetAudioAuth.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace koru::netaudio {

namespace {

void ensureSodium() {
    // Thread-safe and idempotent; it fails only without a random source, where no nonce could be
    // trusted either.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("the system's secure random source is not available");
}

constexpr std::size_t kLabelBytes = 9;

Proof mac(const PasswordKey& key, const char (&label)[kLabelBytes + 1], const Nonce& first,
          const Nonce& second) {
    std::array<std::uint8_t, kLabelBytes + 2 * kNonceBytes> message{};
    std::memcpy(message.data(), label, kLabelBytes);
    std::memcpy(message.data() + kLabelBytes, first.data(), kNonceBytes);
    std::memcpy(message.data() + kLabelBytes + kNonceBytes, second.data(), kNonceBytes);
    Proof out{};
    static_assert(crypto_auth_hmacsha256_BYTES == kProofBytes);
    static_assert(crypto_auth_hmacsha256_KEYBYTES == kKeyBytes);
    crypto_auth_hmacsha256(out.data(), message.data(), message.size(), key.data());
    return out;
}

} // namespace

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

std::optional<PasswordKey> derivePasswordKey(const std::string& password, const Salt& salt) {
    ensureSodium();
    PasswordKey key{};
    if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt.data(),
                      crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::nullopt;
    return key;
}

std::optional<PasswordKey> PasswordKeyCache::key(const std::string& password, const Salt& salt) {
    if (!mKey || mPassword != password || mSalt != salt) {
        mKey = derivePasswordKey(password, salt);
        mPassword = password;
        mSalt = salt;
    }
    return mKey;
}

Proof senderProof(const PasswordKey& key, const Nonce& senderNonce, const Nonce& receiverNonce) {
    return mac(key, "KNA2-send", receiverNonce, senderNonce);
}

Proof receiverProof(const PasswordKey& key, const Nonce& senderNonce, const Nonce& receiverNonce) {
    return mac(key, "KNA2-recv", senderNonce, receiverNonce);
}

bool proofsEqual(const Proof& a, const std::uint8_t* b, std::size_t bytes) {
    return bytes == a.size() && sodium_memcmp(a.data(), b, a.size()) == 0;
}

} // namespace koru::netaudio
