#pragma once

#include "NetStatus.h"
#include "ReceiverSession.h"
#include "UnitThread.h"

#include "engine/AudioSource.h"
#include "engine/SpscFrameFifo.h"
#include "platform/log/RepeatLimiter.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace koru::netaudio {

// Plays a sender's stream as a two-channel source. A network thread connects, checks and decodes
// what arrives into a jitter FIFO of about a second; render only copies out of it, after a
// pre-buffer, and plays silence (counted) when it runs dry. A dropped connection is retried every
// second; a refusal (busy, or anything said before the key is confirmed, which anyone on the path
// could have said) with a growing pause, until the user disconnects. A sender answering under
// the chosen name whose key confirmation fails (a wrong password, or whoever answers for that
// name without knowing ours) is asked again after a long pause, a minute doubling to half an
// hour, so that an impostor gets a few guesses a day and a real sender that comes back is found;
// only at the address that last took our password does it end the retrying, after
// kPasswordFailuresFinal such failures (the password changed there). A sealed refusal of a
// version, or no password to give one that asks, ends it at once. A sender found again elsewhere
// under its name is followed there (followTo; not before the long pause is over); after every
// connection refused or ended the retry listener hears of it, so that the sender can be looked up
// again. A failure that repeats is logged once, then counted.
//
// The password's slow hash never runs while a sender waits on it: when a Hello brings a salt
// whose key is not at hand, the unit hangs up, makes the key with no connection open, and calls
// again at once. A first connection so takes one hash plus two handshakes however slow the hash
// is (a busy machine), and holds a sender's handshake slot only for the round trips and the
// sender's own work. Should the salt have changed again by then, the key is made during that
// handshake, and the unit's own wait for the sender counts from when it is done.
//
// The network thread takes a bounded number of bytes per turn and holds no lock while it reads
// or parses them, so a sender flooding the connection neither keeps it from its other work nor
// makes a main-thread call wait.
//
// Threads: render on the output's audio thread; every setter on the main thread; the status
// listener on the network thread.
class NetReceiveUnit : public AudioSource {
public:
    static constexpr std::uint32_t kFifoFrames = 1u << 16;
    static constexpr std::uint32_t kPrebufferFrames = 4096;

    NetReceiveUnit();
    ~NetReceiveUnit() override;

    // "address:port"; connects at once.
    void setHost(const std::string& host);
    // With `senderName`, the sender the user chose by its announced name: only a sender of that
    // name that confirms the key is played.
    void connectTo(const std::string& address, std::uint16_t port,
                   const std::string& senderName = {});
    std::string host() const;
    // Taken by the next attempt, also while retrying.
    void setPassword(const std::string& password);
    void connect(bool on);
    // The sender this unit connects to answers at another address now (found again under its
    // name): a connection still on its way in gives way at once, a streaming one keeps its
    // sender until it ends, and every retry from then on goes to the new address. Changes
    // nothing while the unit is off.
    void followTo(const std::string& address, std::uint16_t port);
    // Runs on the network thread after each connection that was refused, ended, or answered by
    // another sender, before the pause to the next attempt: the sender may answer elsewhere now.
    // Once an empty listener has been set, no call is under way or to come.
    void setRetryListener(std::function<void()> listener);

    NetStatus status() const { return mStatus.get(); }
    void setStatusListener(std::function<void(NetStatus)> listener) {
        mStatus.setListener(std::move(listener));
    }
    // Why the last connection ended, for the log and the tests.
    std::string lastError() const;
    // Why the last connection failed, for the window; None once a connection succeeds.
    NetFailure failure() const { return NetFailure(mFailure.load(std::memory_order_acquire)); }

    // Parameter 0 is the status, as the window's saved parameters list it.
    static constexpr std::uint32_t kStatusParameter = 0;
    std::vector<AudioSourceParameter> parameterList() const override;
    float parameter(std::uint32_t id) const override;

    // The rate render plays at: a stream at another rate is converted as it arrives.
    void setSampleRate(double rate) override { mEngineRate.store(rate); }
    double sampleRate() const { return mEngineRate.load(); }
    void render(float* const* channels, std::uint32_t frames) noexcept override;

    // Any thread.
    std::uint64_t buffered() const { return mFifo.buffered(); }
    std::uint64_t underflows() const { return mUnderflows.load(std::memory_order_relaxed); }
    // Of the current or last connection: frames of silence filled for frames the sender lost,
    // and gaps too long to fill whole (each message fills a bounded stretch).
    std::uint64_t gapFrames() const;
    std::uint64_t cutGaps() const;
    std::uint64_t droppedFrames() const;
    std::uint64_t firstSampleTime() const;
    // The stream's rate and format as the sender last announced them.
    StreamFormat streamFormat() const;
    // Format changes the sender announced since the unit was made.
    std::uint64_t formatChanges() const { return mFormatChanges.load(); }

    // The first pause before asking a sender that refused again, and the longest.
    static constexpr std::chrono::milliseconds kBusyRetryFirst{1000};
    static constexpr std::chrono::milliseconds kBusyRetryLongest{8000};
    // The same after a key confirmation that failed: each one may be a password guessed.
    static constexpr std::chrono::milliseconds kPasswordRetryFirst{60'000};
    static constexpr std::chrono::milliseconds kPasswordRetryLongest{30 * 60'000};
    // Failed confirmations at the address that last took our password before the unit waits
    // for the user.
    static constexpr int kPasswordFailuresFinal = 3;

    // Where a key confirmation last failed ("address:port") and when the unit asks again; no next
    // try once it waits for the user. None while no such failure stands.
    struct PasswordFailure {
        std::string host;
        std::optional<std::chrono::system_clock::time_point> nextTry;
    };
    std::optional<PasswordFailure> passwordFailure() const;

    // Every pause before a next attempt goes through `pause`, given the pause the unit means to
    // take and answering the one it takes; a stop still ends it at once. Tests keep the pauses
    // asked for and answer short ones. Set while the unit is off.
    using Pause = std::function<std::chrono::milliseconds(std::chrono::milliseconds)>;
    void setPauseForTesting(Pause pause) { mPause = std::move(pause); }

private:
    void start();
    void stop();
    void run(std::string address, std::uint16_t port, std::string senderName);
    // One connection, from connect to its end; answers why it ended. `streamed` tells whether
    // the sender took our password and streamed.
    std::string session(ReceiverSession& s, const std::string& address, std::uint16_t port,
                        bool& streamed);
    // Pauses before the next attempt; a move of the sender ends the pause early unless
    // `whatever`. Answers whether a stop was asked.
    bool waitOrStop(std::chrono::milliseconds delay, bool whatever = false);
    // A failed attempt's warning, and the end of a run of them (summed up).
    void warnRepeated(const std::string& text);
    void endWarnings();
    void setFailure(NetFailure failure, const std::string& error);

    // Guards host, sender name, password, the last error, the session pointer, the stream's format
    // as the session last reported it and the address to follow; taken alone (never with the
    // thread's wait lock), and never while the network is read.
    mutable std::mutex mMutex;
    std::string mHost;
    std::string mSenderName; // the sender chosen by name; empty when given by address only
    std::string mPassword;
    std::string mLastError;
    StreamFormat mFormat;
    std::unique_ptr<ReceiverSession> mSession;
    // Where the followed sender answers now, until a retry takes it.
    std::optional<std::pair<std::string, std::uint16_t>> mMovedTo;
    std::optional<PasswordFailure> mPasswordFailure;
    // Network thread (one run after another): the "address:port" that last took our password.
    std::string mLastWorked;
    Pause mPause;                 // set while off
    PasswordKeyCache mKeys;       // network thread
    log::RepeatLimiter mWarnings; // network thread: a sender away is not logged every second
    std::atomic<int> mFailure{int(NetFailure::None)};
    bool mOn = false; // main thread

    SpscFrameFifo mFifo{kFifoFrames};
    std::atomic<double> mEngineRate{48000.0};
    bool mPlaying = false; // audio thread
    std::atomic<std::uint64_t> mUnderflows{0};
    std::atomic<std::uint64_t> mUnderflowAt{0};
    std::atomic<std::uint64_t> mFormatChanges{0};

    // Guards the retry listener and is held while it runs; taken alone.
    std::mutex mRetryMutex;
    std::function<void()> mRetryListener;

    StatusCell mStatus{NetStatus::NotConnected};
    std::atomic<bool> mMoved{false}; // mMovedTo holds an address to take
    UnitThread mThread;
};

} // namespace koru::netaudio
