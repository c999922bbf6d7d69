#pragma once

#include "NetAudioProtocol.h"
#include "NetStatus.h"
#include "StreamResampler.h"

#include "engine/SpscFrameFifo.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace koru::netaudio {

// Senders' nonces a receiver heard in their Hellos, the latest few: a Hello heard again is a
// recording played back, not a sender. One thread.
class HelloMemory {
public:
    static constexpr std::size_t kRemembered = 64;
    // False when `nonce` was heard before; remembers it either way.
    bool firstHeard(const Nonce& nonce);

private:
    std::deque<Nonce> mHeard;
};

// The receiving end of one connection, free of sockets: bytes in, replies and decoded audio out.
// Whatever arrives is checked before use; anything malformed or out of order ends the session
// with a reason, and the caller closes the connection. The receiver confirms the key only to a
// sender that confirmed it first; from then on every message either way is sealed, and one that
// fails its tag, repeats or comes out of order ends the session.
//
// Only that confirmation settles anything about the password: a refusal or a Hello's version
// before it is unsealed, so it is taken as what the peer says (a Says... failure, worth asking
// again). A receiver with a password never plays a sender that asks for none.
class ReceiverSession {
public:
    enum class State { AwaitHello, KeyWanted, AwaitShare, AwaitResult, Streaming, Failed, Refused };

    // Silence filled for a gap is at most this many times the frames of the message after it, so
    // the work a message causes stays in proportion to what it carried: tiny messages that jump
    // the sample time cannot each push tens of thousands of frames through the converter and the
    // FIFO. A sender's real holes (frames it lost while the network stalled) come before packets
    // of up to a thousand frames and are filled whole up to eight times that; a longer one is
    // filled that far and counted as cut short (the receiver has had to buffer afresh by then in
    // any case).
    static constexpr std::uint64_t kGapFillPerFrame = 8;

    // Decoded audio goes to `fifo` (the connection's network thread is its only producer). With
    // `playRate`, the stream is converted to that rate (read at every block, so a change takes
    // effect at once) before it goes in; without, it goes in at the sender's rate. `keys` keeps
    // the password's key across connections; without, the session keeps its own.
    ReceiverSession(SpscFrameFifo& fifo, std::string password,
                    const std::atomic<double>* playRate = nullptr,
                    PasswordKeyCache* keys = nullptr);

    // The sender the user chose, by its announced name: a Hello whose name is not that sender's
    // (the same, or what DNS-SD made of it) is refused before anything is derived, so only that
    // sender's name goes into the exchange. Without, any name is taken. Before the first feed.
    void bindSender(const std::string& name);
    // Where Hellos heard on earlier connections are remembered; none: nothing is.
    void rememberHellos(HelloMemory* memory) { mHellos = memory; }
    // With `on`, a Hello whose salt has no key at hand yet ends the session in KeyWanted instead
    // of making the key here: the caller closes the connection, makes the key (salt()) where no
    // sender's deadline runs, and connects again. Off by default.
    void deriveKeyOutside(bool on) { mDeriveOutside = on; }
    // The salt of the Hello that asked for a key, in KeyWanted.
    const Salt& salt() const { return mSalt; }

    // Feeds received bytes; replies to send are appended to `reply`.
    State feed(const std::uint8_t* data, std::size_t bytes, QByteArray& reply);
    // Appends a keep-alive, sealed once the key is confirmed.
    void ping(QByteArray& out);
    State state() const { return mState; }
    const std::string& reason() const { return mReason; }
    // What the user can act on when the session failed or was refused.
    NetFailure failure() const { return mFailure; }
    // The nonce this receiver sent, once it joined.
    const Nonce& nonce() const { return mNonce; }
    const StreamFormat& format() const { return mFormat; }
    const std::string& senderName() const { return mName; }

    // Any thread.
    // Frames of silence filled for frames the sender lost.
    std::uint64_t gapFrames() const { return mGapFrames.load(std::memory_order_relaxed); }
    // Gaps too long to fill whole for the message after them.
    std::uint64_t cutGaps() const { return mCutGaps.load(std::memory_order_relaxed); }
    std::uint64_t droppedFrames() const { return mDropped.load(std::memory_order_relaxed); }
    std::uint64_t firstSampleTime() const { return mFirst.load(std::memory_order_relaxed); }
    // Format messages that changed the stream's format.
    std::uint64_t formatChanges() const { return mFormatChanges.load(std::memory_order_relaxed); }

private:
    State fail(std::string reason);
    State refuse(NetFailure failure, std::string reason);
    State handleHello(const Message& m, QByteArray& reply);
    State handleShare(const Message& m, QByteArray& reply);
    // Fails the session when the sender's rate cannot be played at ours.
    bool checkRate();
    void handleAudio(const Message& m);
    void write(const float* l, const float* r, std::uint32_t frames);

    SpscFrameFifo& mFifo;
    std::string mPassword;
    MessageReader mReader;
    State mState = State::AwaitHello;
    std::string mReason;
    NetFailure mFailure = NetFailure::None;
    PasswordKeyCache mOwnKeys;
    PasswordKeyCache& mKeys;
    Nonce mNonce{};
    std::unique_ptr<KeyExchange> mExchange; // from the Hello to the sender's share
    std::vector<std::uint8_t> mHelloPayload;
    QByteArray mJoinPayload;
    bool mPasswordAsked = false;
    MessageSealer mSealer;
    StreamFormat mFormat;
    std::string mName;
    std::optional<std::string> mBoundName;
    HelloMemory* mHellos = nullptr;
    bool mDeriveOutside = false;
    Salt mSalt{};
    std::optional<std::uint64_t> mExpected;
    std::vector<float> mLeft, mRight;
    const std::atomic<double>* mPlayRate = nullptr;
    StreamResampler mResampler;
    bool mResamplerStale = true; // a new stream starts: no history of the last one
    std::atomic<std::uint64_t> mGapFrames{0};
    std::atomic<std::uint64_t> mCutGaps{0};
    std::atomic<std::uint64_t> mDropped{0};
    std::atomic<std::uint64_t> mFirst{0};
    std::atomic<std::uint64_t> mFormatChanges{0};
};

} // namespace koru::netaudio
