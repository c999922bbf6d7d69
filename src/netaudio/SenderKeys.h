#pragma once

#include "NetAudioAuth.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace koru::netaudio {

// A password's slow hash under one salt, made on a worker thread of its own: whoever holds it
// sends the salt at once and waits for the key.
class SaltedKey {
public:
    SaltedKey(std::string password, Salt salt);
    ~SaltedKey();
    SaltedKey(const SaltedKey&) = delete;
    SaltedKey& operator=(const SaltedKey&) = delete;

    const Salt& salt() const { return mSalt; }
    const std::string& password() const { return mPassword; }
    bool ready() const { return mReady.load(std::memory_order_acquire); }
    // Once ready: none when the hash could not be made.
    const std::optional<PasswordKey>& key() const { return mKey; }

    // Worker thread.
    void derive();

private:
    const std::string mPassword;
    const Salt mSalt;
    std::optional<PasswordKey> mKey;
    std::atomic<bool> mReady{false};
};

// The sender's salts and their keys. A salt lives a few minutes, so a dictionary hashed for one
// is worth little by the time it is done; the next salt's key is made in the background while the
// current one is in use, so no caller, however many, makes the sender hash on demand. Each key is
// made on one worker thread shared by the whole process, one after the other: a crowd of senders
// starting together never holds more than one hash's memory.
//
// One thread (the sender's network thread); the keys it hands out may outlive it.
class SenderKeys {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSaltLife{180};

    // The salt a new Hello carries and its key, ready or not; a new salt once the current one has
    // lived its time and the next one's key is ready. A password change starts afresh.
    std::shared_ptr<const SaltedKey> current(const std::string& password, Clock::time_point now);

private:
    std::shared_ptr<SaltedKey> start(const std::string& password);

    std::shared_ptr<SaltedKey> mCurrent, mNext;
    Clock::time_point mSince{};
};

} // namespace koru::netaudio
