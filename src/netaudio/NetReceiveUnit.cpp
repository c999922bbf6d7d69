#include "NetReceiveUnit.h"

#include "NetSocket.h"

#include "platform/log/Log.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>

namespace koru::netaudio {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kRetry = std::chrono::milliseconds(1000);
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kPeerSilence = std::chrono::seconds(5);
constexpr auto kPingAfter = std::chrono::seconds(1);
} // namespace

NetReceiveUnit::NetReceiveUnit() = default;

NetReceiveUnit::~NetReceiveUnit() {
    stop();
}

void NetReceiveUnit::setHost(const std::string& host) {
    connect(false);
    {
        std::lock_guard lock(mMutex);
        mHost = host;
        mSenderName.clear(); // an address names no sender
    }
    connect(true);
}

void NetReceiveUnit::connectTo(const std::string& address, std::uint16_t port,
                               const std::string& senderName) {
    connect(false);
    {
        std::lock_guard lock(mMutex);
        mHost = address + ":" + std::to_string(port);
        mSenderName = senderName;
    }
    connect(true);
}

void NetReceiveUnit::setRetryListener(std::function<void()> listener) {
    std::lock_guard lock(mRetryMutex);
    mRetryListener = std::move(listener);
}

void NetReceiveUnit::followTo(const std::string& address, std::uint16_t port) {
    if (!mOn)
        return;
    {
        std::lock_guard lock(mMutex);
        const bool same = mMovedTo ? *mMovedTo == std::pair{address, port}
                                   : mHost == address + ":" + std::to_string(port);
        if (same)
            return;
        mMovedTo.emplace(address, port);
    }
    mThread.wake([this] { mMoved.store(true); }); // a retry's pause ends at once
}

std::string NetReceiveUnit::host() const {
    std::lock_guard lock(mMutex);
    return mHost;
}

void NetReceiveUnit::setPassword(const std::string& password) {
    std::lock_guard lock(mMutex);
    mPassword = password; // used from the next attempt on
}

std::string NetReceiveUnit::lastError() const {
    std::lock_guard lock(mMutex);
    return mLastError;
}

void NetReceiveUnit::connect(bool on) {
    if (on == mOn)
        return;
    mOn = on;
    if (on)
        start();
    else
        stop();
}

void NetReceiveUnit::start() {
    std::string host, senderName;
    {
        std::lock_guard lock(mMutex);
        host = mHost;
        senderName = mSenderName;
    }
    const auto colon = host.rfind(':');
    const long port =
        colon == std::string::npos ? 0 : std::strtol(host.c_str() + colon + 1, nullptr, 10);
    if (colon == std::string::npos || port < 1 || port > 65535) {
        log::warn("Net receive: no usable host in \"{}\"", host);
        mStatus.set(NetStatus::NotConnected);
        return;
    }
    mMoved.store(false);
    {
        std::lock_guard lock(mMutex);
        mMovedTo.reset();
    }
    mThread.start(
        "Net receive",
        [this, address = host.substr(0, colon), port, senderName] {
            run(address, std::uint16_t(port), senderName);
        },
        [this](const std::string& why) {
            setFailure(NetFailure::Other, why);
            mStatus.set(NetStatus::NotConnected);
        });
}

void NetReceiveUnit::stop() {
    mThread.stop();
    // The user ended it: no reason of an earlier attempt is shown any more.
    {
        std::lock_guard lock(mMutex);
        mPasswordFailure.reset();
    }
    mFailure.store(int(NetFailure::None), std::memory_order_release);
    mStatus.set(NetStatus::NotConnected);
}

bool NetReceiveUnit::waitOrStop(std::chrono::milliseconds delay, bool whatever) {
    if (mPause)
        delay = mPause(delay);
    if (whatever)
        return mThread.waitOrStop(delay);
    return mThread.waitOrStop(delay, [this] { return mMoved.load(); });
}

std::optional<NetReceiveUnit::PasswordFailure> NetReceiveUnit::passwordFailure() const {
    std::lock_guard lock(mMutex);
    return mPasswordFailure;
}

std::uint64_t NetReceiveUnit::gapFrames() const {
    std::lock_guard lock(mMutex);
    return mSession ? mSession->gapFrames() : 0;
}

std::uint64_t NetReceiveUnit::cutGaps() const {
    std::lock_guard lock(mMutex);
    return mSession ? mSession->cutGaps() : 0;
}

std::uint64_t NetReceiveUnit::droppedFrames() const {
    std::lock_guard lock(mMutex);
    return mSession ? mSession->droppedFrames() : 0;
}

std::uint64_t NetReceiveUnit::firstSampleTime() const {
    std::lock_guard lock(mMutex);
    return mSession ? mSession->firstSampleTime() : 0;
}

StreamFormat NetReceiveUnit::streamFormat() const {
    std::lock_guard lock(mMutex);
    return mFormat;
}

void NetReceiveUnit::setFailure(NetFailure failure, const std::string& error) {
    {
        std::lock_guard lock(mMutex);
        mLastError = error;
    }
    mFailure.store(int(failure), std::memory_order_release);
}

std::vector<AudioSourceParameter> NetReceiveUnit::parameterList() const {
    return {{kStatusParameter, "Status", 0.0f, 5.0f}};
}

float NetReceiveUnit::parameter(std::uint32_t id) const {
    return id == kStatusParameter ? float(int(status())) : 0.0f;
}

void NetReceiveUnit::render(float* const* channels, std::uint32_t frames) noexcept {
    if (!mPlaying) {
        // What a new connection or format dropped unread holds its room until the reader passes
        // it; passed only by reading, enough such drops before playback would fill the FIFO for
        // good and leave the receiver silent.
        mFifo.honourDiscard();
        if (mFifo.buffered() >= kPrebufferFrames)
            mPlaying = true;
    }
    std::uint32_t got = 0;
    if (mPlaying)
        got = mFifo.read(channels, frames);
    if (got < frames) {
        for (std::uint32_t c = 0; c < 2; ++c)
            std::fill(channels[c] + got, channels[c] + frames, 0.0f);
        if (mPlaying) {
            // Dry: wait for a fresh pre-buffer rather than stutter frame by frame.
            mPlaying = false;
            mUnderflows.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void NetReceiveUnit::run(std::string address, std::uint16_t port, std::string senderName) {
    std::chrono::milliseconds refusalPause = kBusyRetryFirst;
    std::chrono::milliseconds passwordPause = kPasswordRetryFirst;
    int failedWhereItWorked = 0;
    HelloMemory hellos;
    bool keyJustMade = false;
    while (!mThread.stopping()) {
        if (mMoved.exchange(false)) {
            std::lock_guard lock(mMutex);
            if (mMovedTo) {
                std::tie(address, port) = *mMovedTo;
                mMovedTo.reset();
                mHost = address + ":" + std::to_string(port);
                refusalPause = kBusyRetryFirst;
                log::info("Net receive: following the sender to {}", mHost);
            }
        }
        std::string password;
        {
            std::lock_guard lock(mMutex);
            password = mPassword;
        }
        mStatus.set(NetStatus::Connecting);
        auto owned = std::make_unique<ReceiverSession>(mFifo, password, &mEngineRate, &mKeys);
        ReceiverSession& s = *owned;
        if (!senderName.empty())
            s.bindSender(senderName);
        s.rememberHellos(&hellos);
        // Once per key: a sender whose salt changes with every connection gets its key made
        // during the handshake rather than a receiver that calls again for ever.
        s.deriveKeyOutside(!keyJustMade);
        keyJustMade = false;
        {
            std::lock_guard lock(mMutex);
            mSession = std::move(owned);
        }
        mFifo.discardWritten();
        bool streamed = false;
        std::string error = session(s, address, port, streamed);
        const std::string here = address + ":" + std::to_string(port);
        if (streamed) {
            // It took our password: whoever failed it before was not this sender, or it changed.
            mLastWorked = here;
            failedWhereItWorked = 0;
            passwordPause = kPasswordRetryFirst;
        }
        if (s.gapFrames() > 0 || s.cutGaps() > 0)
            log::info("Net receive from {}:{}: {} frames of silence filled for lost frames, {} "
                      "gaps too long to fill whole",
                      address, port, s.gapFrames(), s.cutGaps());
        if (mThread.stopping())
            break;
        if (s.state() == ReceiverSession::State::KeyWanted) {
            // Hung up before joining: no sender waits while the slow hash runs.
            mKeys.key(password, s.salt());
            keyJustMade = true;
            continue;
        }
        // To the sender's new address, at once; not after a failed confirmation, whose pause
        // holds wherever the sender is found.
        if (mMoved.load() && s.state() != ReceiverSession::State::Streaming &&
            s.failure() != NetFailure::WrongPassword)
            continue;
        NetFailure failure = s.failure();
        if (failure == NetFailure::WrongPassword && password.empty()) {
            // Nothing was tried: say what is missing rather than that it was wrong.
            failure = NetFailure::MissingPassword;
            error = "the sender asks for a password";
        }
        warnRepeated("Net receive from " + here + ": " + error);
        setFailure(failure, error);
        if (failure != NetFailure::WrongPassword) {
            std::lock_guard lock(mMutex);
            mPasswordFailure.reset();
        }
        std::chrono::milliseconds pause = kRetry;
        bool final = false;
        bool mayHaveMoved = false;
        bool passwordFailed = false;
        // After the long pause, doubling; for good only after repeated failures where our
        // password worked.
        const auto askAgainSlowly = [&] {
            if (here == mLastWorked && ++failedWhereItWorked >= kPasswordFailuresFinal)
                return true;
            pause = passwordPause;
            passwordPause = std::min(passwordPause * 2, kPasswordRetryLongest);
            return false;
        };
        switch (failure) {
        case NetFailure::WrongPassword:
            // Whoever answers for the chosen name can make the confirmation fail, and learns
            // from each try whether it guessed our password: asked again only after a long
            // pause (a move of the sender does not cut it short), and for good only where our
            // password worked before.
            passwordFailed = true;
            final = askAgainSlowly();
            {
                // Before the status, which the window reads it with.
                std::lock_guard lock(mMutex);
                mPasswordFailure = PasswordFailure{
                    here,
                    final ? std::nullopt : std::optional(std::chrono::system_clock::now() + pause)};
            }
            mStatus.set(NetStatus::NotConnected);
            break;
        case NetFailure::MissingPassword:
        case NetFailure::ProtocolVersion:
            // The sender would say the same again, but so may whoever answers for its name with
            // a forged hello.
            mStatus.set(NetStatus::NotConnected);
            final = askAgainSlowly();
            break;
        case NetFailure::OtherSender:
            // Ours may have left this port to another sender.
            mayHaveMoved = true;
            [[fallthrough]];
        case NetFailure::SenderBusy:
        case NetFailure::SaysWrongPassword:
        case NetFailure::SaysProtocolVersion:
        case NetFailure::NoPasswordAsked:
        case NetFailure::ReplayedHandshake:
            // Busy, or said before any key: the real sender may well answer otherwise, or the
            // user clear the password; whoever said it is not asked at once again.
            mStatus.set(NetStatus::NotConnected);
            pause = refusalPause;
            refusalPause = std::min(refusalPause * 2, kBusyRetryLongest);
            break;
        case NetFailure::None:
        case NetFailure::Other:
            if (s.state() == ReceiverSession::State::Streaming)
                refusalPause = kBusyRetryFirst; // it was ours once: ask again at the usual pace
            mStatus.set(NetStatus::Connecting);
            // Refused or closed: the sender may have moved without a new announcement that
            // reached us, or the one that did was answered from an old record.
            mayHaveMoved = true;
            break;
        }
        if (mayHaveMoved) {
            std::lock_guard lock(mRetryMutex);
            if (mRetryListener)
                mRetryListener();
        }
        if (final || waitOrStop(pause, passwordFailed))
            break;
    }
    endWarnings();
}

namespace {

void warnSummedUp(const log::RepeatLimiter::Run& run) {
    log::warn("{} ({} times in a row)", run.what, run.count);
}

} // namespace

void NetReceiveUnit::warnRepeated(const std::string& text) {
    const log::RepeatLimiter::Step step = mWarnings.add(text);
    if (step.ended)
        warnSummedUp(*step.ended);
    if (!step.tell)
        return;
    if (step.count == 1)
        log::warn("{}", text);
    else
        warnSummedUp({text, step.count});
}

void NetReceiveUnit::endWarnings() {
    if (const auto run = mWarnings.end())
        warnSummedUp(*run);
}

std::string NetReceiveUnit::session(ReceiverSession& s, const std::string& address,
                                    std::uint16_t port, bool& streamed) {
    Socket sock = startConnect(address, port);
    if (!sock.valid())
        return "cannot connect to " + address;
    QByteArray in, out;
    const auto started = Clock::now();
    auto lastHeard = started, lastSent = started;
    bool connected = false, streaming = false;
    std::uint64_t underflowsSeen = mUnderflows.load(), droppedSeen = 0, changesSeen = 0;
    Clock::time_point lastTrouble{};
    NetStatus trouble = NetStatus::Connected;
    StreamFormat shown;
    bool formatShown = false;
    while (!mThread.stopping()) {
        if (mMoved.load() && s.state() != ReceiverSession::State::Streaming)
            return "the sender moved";
        pollfd fd{sock.fd(), short(POLLIN | (out.isEmpty() && connected ? 0 : POLLOUT)), 0};
        ::poll(&fd, 1, 5);
        const auto now = Clock::now();
        if (!connected) {
            if (fd.revents & (POLLOUT | POLLERR | POLLHUP)) {
                int soError = 0;
                socklen_t len = sizeof soError;
                ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &soError, &len);
                if (soError != 0)
                    return std::string("connect: ") + std::strerror(soError);
                connected = true;
                lastHeard = now;
            } else if (now - started > kConnectTimeout) {
                return "connect timed out";
            }
            continue;
        }
        in.clear();
        const bool open = readSome(sock, in);
        if (!in.isEmpty()) {
            const auto state = s.feed(reinterpret_cast<const std::uint8_t*>(in.constData()),
                                      std::size_t(in.size()), out);
            // After the feed: a key made in it is not time the sender kept us waiting.
            lastHeard = Clock::now();
            if (state == ReceiverSession::State::KeyWanted)
                return {};
            if (state == ReceiverSession::State::Failed ||
                state == ReceiverSession::State::Refused) {
                flushSome(sock, out); // a parting word (why we leave), if the socket takes it
                return s.reason();
            }
            if (!formatShown || s.format() != shown) {
                // Published for the window; the lock is held for this copy only.
                shown = s.format();
                formatShown = true;
                std::lock_guard lock(mMutex);
                mFormat = shown;
            }
            if (const std::uint64_t changes = s.formatChanges(); changes != changesSeen) {
                mFormatChanges.fetch_add(changes - changesSeen);
                changesSeen = changes;
            }
        }
        if (!open)
            return "connection closed by the sender";
        if (now - lastHeard > kPeerSilence)
            return "sender silent for five seconds";
        if (s.state() == ReceiverSession::State::Streaming) {
            if (!streaming) {
                streaming = true;
                streamed = true;
                endWarnings(); // the failures before it, summed up
                std::lock_guard lock(mMutex);
                mPasswordFailure.reset();
            }
            if (mFailure.load(std::memory_order_relaxed) != int(NetFailure::None))
                mFailure.store(int(NetFailure::None), std::memory_order_release);
            const std::uint64_t under = mUnderflows.load();
            const std::uint64_t dropped = s.droppedFrames();
            if (under != underflowsSeen || dropped != droppedSeen) {
                trouble = dropped != droppedSeen ? NetStatus::Overflow : NetStatus::Underflow;
                underflowsSeen = under;
                droppedSeen = dropped;
                lastTrouble = now;
            }
            mStatus.set(now - lastTrouble < std::chrono::seconds(1) ? trouble
                                                                    : NetStatus::Connected);
        }
        if (out.isEmpty() && now - lastSent > kPingAfter)
            s.ping(out);
        if (!out.isEmpty()) {
            if (!flushSome(sock, out))
                return "send failed";
            lastSent = now;
        }
    }
    return {};
}

} // namespace koru::netaudio
