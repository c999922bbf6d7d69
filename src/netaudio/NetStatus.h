#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace koru::netaudio {

// The connection states both ends report, as numbered on the wire of the user interface.
enum class NetStatus : int {
    NotConnected = 0,
    Connected = 1,
    Overflow = 2,
    Underflow = 3,
    Connecting = 4,
    Listening = 5
};

const char* netStatusText(int status); // null outside 0..5

// Why a receiver's last connection failed, as far as the user can act on it.
enum class NetFailure : int {
    None = 0,
    WrongPassword = 1,   // the key did not confirm: retried after a long pause; final only
                         // where the password worked before
    SenderBusy = 2,      // another receiver has the sender; retried with a growing pause
    ProtocolVersion = 3, // final: the two ends speak different versions
    Other = 4,           // unreachable, silent or malformed: retried
    MissingPassword = 5, // final: the sender asks for a password and none was given
    // What comes before the key is unsealed, so anyone on the path can say it: each of these is
    // shown as what the peer said and retried with a growing pause.
    SaysWrongPassword = 6,   // an unsealed "wrong password" refusal
    SaysProtocolVersion = 7, // an unsealed Hello or refusal of another version
    NoPasswordAsked = 8,     // the sender asks for none while ours is set: never played
    OtherSender = 9,         // a sender under another name than the one chosen answers there
    ReplayedHandshake = 10   // a Hello this receiver heard before, said again
};

// The window's short text of a failure; null for None and Other.
const char* netFailureText(NetFailure failure);

// The current status and whoever wants to hear of changes (called on the network thread).
class StatusCell {
public:
    explicit StatusCell(NetStatus initial) : mValue(int(initial)) {}
    NetStatus get() const { return NetStatus(mValue.load(std::memory_order_acquire)); }
    void set(NetStatus status) {
        if (mValue.exchange(int(status), std::memory_order_acq_rel) == int(status))
            return;
        std::lock_guard lock(mMutex);
        if (mListener)
            mListener(status);
    }
    void setListener(std::function<void(NetStatus)> listener) {
        std::lock_guard lock(mMutex);
        mListener = std::move(listener);
    }

private:
    std::atomic<int> mValue;
    std::mutex mMutex; // guards the listener only
    std::function<void(NetStatus)> mListener;
};

} // namespace koru::netaudio
