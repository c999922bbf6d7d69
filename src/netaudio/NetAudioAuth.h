#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace koru::netaudio {

// Both ends prove the password without sending it: each answers the other's fresh nonce with a
// MAC keyed by a slow hash of the password. The sender proves first, so a receiver gives nothing
// away to a sender that does not know the password; what a sender gives away to any caller can
// only be tried against the slow hash, one guess at a time. The audio itself is not encrypted:
// the password only keeps casual listeners out.
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kProofBytes = 32;

using Nonce = std::array<std::uint8_t, kNonceBytes>;
using Salt = std::array<std::uint8_t, kSaltBytes>;
using PasswordKey = std::array<std::uint8_t, kKeyBytes>;
using Proof = std::array<std::uint8_t, kProofBytes>;

// From the system's secure random source.
Nonce freshNonce();
Salt freshSalt();

// The slow hash (tenths of a second, tens of MiB), so guesses cannot be tried quickly; none when
// the system cannot give the memory it needs.
std::optional<PasswordKey> derivePasswordKey(const std::string& password, const Salt& salt);

// The last key derived, so a retry or the next receiver does not pay for the hash again.
// One thread at a time.
class PasswordKeyCache {
public:
    std::optional<PasswordKey> key(const std::string& password, const Salt& salt);

private:
    std::optional<std::string> mPassword;
    Salt mSalt{};
    std::optional<PasswordKey> mKey;
};

// The sender's proof over the receiver's nonce, and the receiver's over the sender's; each side
// signs both nonces under its own label, so neither proof can be replayed as the other.
Proof senderProof(const PasswordKey& key, const Nonce& senderNonce, const Nonce& receiverNonce);
Proof receiverProof(const PasswordKey& key, const Nonce& senderNonce, const Nonce& receiverNonce);
// Constant time.
bool proofsEqual(const Proof& a, const std::uint8_t* b, std::size_t bytes);

} // namespace koru::netaudio
