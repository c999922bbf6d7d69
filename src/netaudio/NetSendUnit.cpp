#include "NetSendUnit.h"

#include "GuessThrottle.h"
#include "HandshakeSlots.h"
#include "NetSocket.h"
#include "SenderHandshake.h"
#include "SenderKeys.h"
#include "ServiceRegistry.h"

#include "platform/dnssd/ServiceDiscovery.h"
#include "platform/log/Log.h"
#include "platform/log/RepeatLimiter.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace koru::netaudio {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kPingAfter = std::chrono::seconds(1);
constexpr auto kPeerSilence = std::chrono::seconds(5);
// A caller that connects and never proves the password is cut off at its deadlines (pings do
// not extend them); who may hold a handshake slot meanwhile is HandshakeSlots' to say. A receiver
// makes its password's slow hash between our Hello and its Join (most of a second on a busy
// machine), so the Join may take a while; our own hash is made before, off this thread, and the
// wait counts from when it is ready. After our share a receiver only checks our confirmation and
// sends its own: a round trip and a turn of each loop.
constexpr auto kJoinDeadline = std::chrono::seconds(4);
constexpr auto kConfirmDeadline = std::chrono::milliseconds(600);
// A receiver that takes none of the stream for this long (pinging or not) gives its place up.
// With the small send buffer below, the stream fills what lies between in a second or two at
// most, so such a receiver holds the stream for about five seconds at most.
constexpr auto kNotReading = std::chrono::seconds(3);
constexpr int kSendBufferBytes = 128 * 1024;
constexpr auto kOverflowShown = std::chrono::seconds(1);
// Past this much unsent data the peer is not keeping up: stop taking frames out of the FIFO.
constexpr int kMaxQueuedBytes = 1 << 18;
} // namespace

NetSendUnit::NetSendUnit(std::string serviceName, std::string bindAddress)
    : mBindAddress(std::move(bindAddress)), mName(std::move(serviceName)) {
    connect(true); // a new sender is offered at once
}

NetSendUnit::~NetSendUnit() {
    stop();
}

void NetSendUnit::push(const float* left, const float* right, std::uint32_t frames) noexcept {
    const std::uint64_t t = mSampleTime.load(std::memory_order_relaxed);
    mSampleTime.store(t + frames, std::memory_order_relaxed);
    if (!mStreaming.load(std::memory_order_acquire))
        return; // nobody listens: the frames go nowhere
    const std::uint32_t session = mSession.load(std::memory_order_acquire);
    if (session != mAudioSession) {
        mAudioSession = session;
        mSessionStart.store(t, std::memory_order_relaxed);
        mSessionStartValid.store(true, std::memory_order_release);
    }
    const float* ch[2] = {left, right};
    const std::uint32_t n = mFifo.write(ch, frames);
    if (n < frames)
        mOverflow.fetch_add(frames - n, std::memory_order_relaxed);
}

void NetSendUnit::connect(bool on) {
    if (on == mOn)
        return;
    mOn = on;
    if (on)
        start();
    else
        stop();
}

void NetSendUnit::start() {
    std::string name;
    std::uint16_t requested;
    std::uint16_t kept;
    {
        std::lock_guard lock(mConfigMutex);
        name = mName;
        requested = mRequestedPort;
        kept = mKeptPort;
    }
    // Bound here rather than on the network thread, so the port is known (and shown) as soon as
    // the sender is offered.
    std::uint16_t bound = 0;
    // Back on the port it had when it can be, else the first free one from the requested port.
    Socket listener = kept != 0 ? listenFrom(mBindAddress, kept, bound, 1) : Socket();
    if (!listener.valid())
        listener = listenFrom(mBindAddress, requested, bound);
    if (!listener.valid()) {
        log::warn("Net send \"{}\" could not listen from port {}", name, requested);
        mStatus.set(NetStatus::NotConnected);
        return;
    }
    mBoundPort.store(bound);
    announce(name, bound);
    mStatus.set(NetStatus::Listening);
    // Shared: the thread's body is copied into it, and a socket is not.
    mThread.start(
        "Net send",
        [this, socket = std::make_shared<Socket>(std::move(listener))] { run(std::move(*socket)); },
        [this](const std::string&) {
            mStreaming.store(false, std::memory_order_release);
            mStatus.set(NetStatus::NotConnected);
        });
}

void NetSendUnit::announce(const std::string& name, std::uint16_t port) {
    const bool passwordRequired = !password().empty();
    // Gone first: a second announcement under the same name would collide with our own.
    mPublication.reset();
    if (mPublished != 0)
        ServiceRegistry::instance().withdraw(mPublished);
    mPublished = ServiceRegistry::instance().publish(
        name, mBindAddress == "0.0.0.0" ? "127.0.0.1" : mBindAddress, port, passwordRequired);
    mPublication = dnssd::publish(name, kServiceType, port,
                                  {{"txtvers", "1"}, {"pw", passwordRequired ? "1" : "0"}});
}

void NetSendUnit::stop() {
    mThread.stop();
    mPublication.reset();
    if (mPublished != 0) {
        ServiceRegistry::instance().withdraw(mPublished);
        mPublished = 0;
    }
    mBoundPort.store(0);
    mStatus.set(NetStatus::NotConnected);
}

void NetSendUnit::setServiceName(const std::string& name) {
    const std::uint16_t before = port();
    connect(false);
    {
        std::lock_guard lock(mConfigMutex);
        mName = name;
        if (before != 0)
            mKeptPort = before;
    }
    connect(true);
}

std::string NetSendUnit::serviceName() const {
    std::lock_guard lock(mConfigMutex);
    return mName;
}

bool NetSendUnit::setPort(std::uint32_t port) {
    if (port < 1 || port > 65535)
        return false;
    connect(false);
    {
        std::lock_guard lock(mConfigMutex);
        mRequestedPort = std::uint16_t(port);
        mKeptPort = 0;
    }
    connect(true);
    return true;
}

void NetSendUnit::setFormatIndex(std::uint32_t index) {
    const std::uint16_t before = port();
    connect(false);
    {
        std::lock_guard lock(mConfigMutex);
        mFormatIndex = index;
        if (before != 0)
            mKeptPort = before;
    }
    if (!isCarriedFormat(index))
        log::info("Net send format {} travels as {}-bit PCM", index,
                  codecForFormat(index) == WireCodec::Int24 ? 24 : 16);
    connect(true);
}

std::uint32_t NetSendUnit::formatIndex() const {
    std::lock_guard lock(mConfigMutex);
    return mFormatIndex;
}

void NetSendUnit::setPassword(const std::optional<std::string>& password) {
    if (!password)
        return;
    bool flagChanged = false;
    std::string name;
    {
        std::lock_guard lock(mConfigMutex);
        if (*password == mPassword)
            return; // the window sets it again whenever the field loses focus
        flagChanged = mPassword.empty() != password->empty();
        mPassword = *password; // checked by each new connection
        name = mName;
        // Whoever got in under the old password must pass the new one's handshake.
        mPasswordChanges.fetch_add(1, std::memory_order_release);
    }
    mThread.wake([] {});
    // Receivers decide from the announcement whether to ask for a password: it must follow.
    if (flagChanged && mPublished != 0)
        announce(name, mBoundPort.load());
}

NetSendUnit::FailedTries NetSendUnit::failedTries() const {
    std::lock_guard lock(mFailedMutex);
    return mFailed;
}

std::string NetSendUnit::password() const {
    std::lock_guard lock(mConfigMutex);
    return mPassword;
}

void NetSendUnit::setSampleRate(double rate) {
    if (rate == mRate.load())
        return;
    mRate.store(rate);
    mRateChanged.store(true);
}

namespace {

// A receiver on its way in: it holds a handshake slot until it proves the password or its
// deadline passes, whatever it sends meanwhile, unless a newcomer takes the slot first.
struct PendingPeer {
    Socket socket;
    std::string address;
    HandshakeSlots::Id slot = 0;
    MessageReader reader;
    QByteArray out;
    std::unique_ptr<SenderHandshake> handshake;
    StreamFormat offered;
    Clock::time_point deadline;
    bool shared = false; // it has our share: leaving without proving the password is a failure
};

void turnAway(Socket& socket) {
    QByteArray busy = makeResult(ResultCode::Busy);
    flushSome(socket, busy);
}

// Lines any caller can make the sender write, as often as it likes (a crowd, a guesser from a
// thousand networks): of each kind the first in a minute is written whole, the others counted
// and summed up in one line once that minute is over, so the log grows by a few lines a minute
// however many call.
class CallerLog {
public:
    enum Kind { Unproved, Late, Refused, Dropped, GaveWay, kKinds };
    static constexpr auto kSumUpEvery = std::chrono::seconds(60);

    // Whether to write this line of `kind` whole now; else it is counted.
    bool tell(Kind kind, Clock::time_point now) {
        Entry& e = mKinds[kind];
        if (e.limiter.count() == 0)
            e.since = now;
        return e.limiter.add().tell;
    }
    // Lines counted that a sum may still have to tell of.
    bool counting() const {
        return std::any_of(mKinds.begin(), mKinds.end(),
                           [](const Entry& e) { return e.limiter.count() > 0; });
    }
    // Sums up the kinds whose minute is over, or every kind when `all`.
    void sumUp(const std::string& name, Clock::time_point now, bool all = false) {
        for (int kind = 0; kind < kKinds; ++kind) {
            Entry& e = mKinds[kind];
            if (e.limiter.count() == 0 || (!all && now - e.since < kSumUpEvery))
                continue;
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(now - e.since).count();
            const auto run = e.limiter.end();
            if (!run)
                continue;
            if (kind == GaveWay) // as its lines
                log::debug("Net send \"{}\": {} more within {} s: {}", name, run->count - 1,
                           seconds, kWhat[kind]);
            else
                log::warn("Net send \"{}\": {} more within {} s: {}", name, run->count - 1, seconds,
                          kWhat[kind]);
        }
    }

private:
    static constexpr const char* kWhat[kKinds] = {
        "callers failed to prove the password", "receivers did not authenticate in time",
        "receivers refused", "receivers dropped", "receivers gave way to others"};
    struct Entry {
        log::RepeatLimiter limiter{log::RepeatLimiter::Repeats::SummedUpOnly};
        Clock::time_point since{};
    };
    std::array<Entry, kKinds> mKinds;
};

} // namespace

void NetSendUnit::run(Socket listener) {
    std::string name;
    std::uint32_t formatIndex;
    {
        std::lock_guard lock(mConfigMutex);
        name = mName;
        formatIndex = mFormatIndex;
    }
    const WireCodec codec = codecForFormat(formatIndex);

    SenderKeys keys;
    std::uint32_t passwordChangesSeen = mPasswordChanges.load(std::memory_order_acquire);
    HandshakeSlots handshakeSlots;
    GuessThrottle throttle;
    CallerLog callerLog;
    std::vector<std::unique_ptr<PendingPeer>> pending;
    Socket peer;
    QByteArray in, out;
    MessageReader reader;
    MessageSealer sealer; // every message to the admitted receiver is sealed
    Clock::time_point lastSent{}, lastHeard{}, lastOverflow{}, lastTaken{};
    std::uint64_t overflowSeen = mOverflow.load();
    std::uint64_t framesSent = 0;
    ImaState ima;
    std::vector<float> left(kMaxFramesPerPacket), right(kMaxFramesPerPacket);
    std::vector<std::uint8_t> encoded(encodedBytes(WireCodec::Float32, kMaxFramesPerPacket));
    std::vector<pollfd> fds;

    // Its hash starts now, so the first caller finds it made or on its way.
    keys.current(password(), Clock::now());

    const auto format = [&] {
        StreamFormat f;
        f.rate = mRate.load();
        f.formatIndex = std::uint16_t(formatIndex);
        f.codec = codec;
        f.maxFrames = 1024;
        return f;
    };
    const auto drop = [&](const char* why) {
        if (why && callerLog.tell(CallerLog::Dropped, Clock::now()))
            log::warn("Net send \"{}\": receiver dropped: {}", name, why);
        mStreaming.store(false, std::memory_order_release);
        peer.close();
        in.clear();
        out.clear();
        reader = MessageReader();
        sealer = MessageSealer();
    };
    // The receiver confirmed the key (with the password, when one is asked): it gets the stream.
    const auto admit = [&](PendingPeer& p, Clock::time_point now) {
        throttle.succeeded(p.address);
        peer = std::move(p.socket);
        // Kept small, so a receiver that stops reading is noticed within seconds, not once the
        // system's buffers (megabytes) have filled.
        const int sendBuffer = kSendBufferBytes;
        ::setsockopt(peer.fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        lastTaken = now;
        reader = std::move(p.reader);
        reader.expectSealed(p.handshake->receiverKey());
        sealer = p.handshake->sealer();
        out = std::move(p.out); // the handshake's last answer, sealed
        if (mRateChanged.exchange(false) || p.offered != format())
            out.append(sealer.sealed(makeFormat(format())));
        lastHeard = now;
        // What waited while nobody listened is stale: start the stream afresh.
        float* ch[2] = {left.data(), right.data()};
        while (mFifo.read(ch, kMaxFramesPerPacket) > 0) {
        }
        mSessionStartValid.store(false);
        mSession.fetch_add(1, std::memory_order_release);
        mStreaming.store(true, std::memory_order_release);
        framesSent = 0;
        overflowSeen = mOverflow.load();
        ima = ImaState();
        mStatus.set(NetStatus::Connected);
    };
    // A caller that had our share and leaves without proving the password.
    const auto settle = [&](const PendingPeer& p, Clock::time_point now) {
        if (!p.shared || p.handshake->state() == SenderHandshake::State::Accepted)
            return;
        const GuessThrottle::Failure f = throttle.failed(p.address, now);
        {
            std::lock_guard lock(mFailedMutex);
            mFailed = {f.inAll, f.network, f.inNetwork};
        }
        if (f.wait <= Clock::duration::zero())
            return; // not held back yet
        if (!callerLog.tell(CallerLog::Unproved, now))
            return;
        log::warn("Net send \"{}\": {} callers from {} failed to prove the password ({} in all); "
                  "its next try from there waits {} s",
                  name, f.inNetwork, f.network, f.inAll,
                  std::chrono::ceil<std::chrono::seconds>(f.wait).count());
    };
    const auto accept = [&](Clock::time_point now) {
        for (int k = 0; k < 16; ++k) {
            Socket incoming = acceptFrom(listener);
            if (!incoming.valid())
                return;
            const std::string address = peerAddress(incoming);
            // One receiver at a time, a network that keeps failing waits its turn, and no crowd
            // takes every handshake slot.
            const auto admission =
                peer.valid() || throttle.waitFor(address, now) > Clock::duration::zero()
                    ? std::nullopt
                    : handshakeSlots.admit(address, now, &throttle);
            if (!admission) {
                turnAway(incoming);
                continue;
            }
            throttle.mayTry(address, now);
            if (admission->displaced) {
                const auto displaced = std::find_if(pending.begin(), pending.end(), [&](auto& p) {
                    return p->slot == *admission->displaced;
                });
                if (displaced != pending.end()) {
                    if (callerLog.tell(CallerLog::GaveWay, now))
                        log::debug("Net send \"{}\": receiver at {} gave way to one at {}", name,
                                   (*displaced)->address, address);
                    PendingPeer& gone = **displaced;
                    gone.out.append(makeResult(ResultCode::Busy)); // after what it has not read
                    flushSome(gone.socket, gone.out);
                    settle(gone, now);
                    pending.erase(displaced);
                }
            }
            auto p = std::make_unique<PendingPeer>();
            p->socket = std::move(incoming);
            p->address = address;
            p->slot = admission->id;
            p->offered = format();
            Hello hello;
            hello.format = p->offered;
            hello.name = name;
            p->handshake = std::make_unique<SenderHandshake>(hello, keys.current(password(), now));
            p->out = p->handshake->hello();
            p->deadline = now + kJoinDeadline;
            pending.push_back(std::move(p));
        }
    };
    // One turn of a receiver on its way in; false once it is done with, admitted or not.
    const auto serve = [&](PendingPeer& p, Clock::time_point now) {
        in.clear();
        const bool open = readSome(p.socket, in);
        p.reader.append(reinterpret_cast<const std::uint8_t*>(in.constData()),
                        std::size_t(in.size()));
        in.clear();
        auto state = p.handshake->state();
        while (state == SenderHandshake::State::AwaitJoin ||
               state == SenderHandshake::State::AwaitConfirm) {
            if (!p.handshake->keyReady())
                break; // the Join waits for our key
            const auto m = p.reader.next();
            if (!m)
                break;
            state = p.handshake->feed(*m, p.out);
            if (m->type != MessageType::Ping) // a ping costs nothing to send: it proves nothing
                handshakeSlots.spoke(p.slot);
            if (state == SenderHandshake::State::AwaitConfirm && !p.shared) {
                p.shared = true;
                p.deadline = now + kConfirmDeadline;
            }
        }
        if (!p.handshake->keyReady())
            p.deadline = now + kJoinDeadline;
        switch (state) {
        case SenderHandshake::State::Accepted:
            if (peer.valid()) { // another one got there first
                QByteArray busy = p.handshake->busy();
                flushSome(p.socket, busy);
                return false;
            }
            admit(p, now);
            return false;
        case SenderHandshake::State::Refused:
            if (callerLog.tell(CallerLog::Refused, now))
                log::warn("Net send \"{}\": receiver at {} refused: {}", name, p.address,
                          p.handshake->reason());
            flushSome(p.socket, p.out);
            return false;
        case SenderHandshake::State::Failed:
            if (callerLog.tell(CallerLog::Dropped, now))
                log::warn("Net send \"{}\": receiver at {} dropped: {}", name, p.address,
                          p.handshake->reason());
            return false;
        case SenderHandshake::State::AwaitJoin:
        case SenderHandshake::State::AwaitConfirm:
            break;
        }
        if (p.reader.failed() || !open)
            return false;
        if (now > p.deadline) {
            if (callerLog.tell(CallerLog::Late, now))
                log::warn("Net send \"{}\": receiver at {} did not authenticate in time", name,
                          p.address);
            return false;
        }
        return flushSome(p.socket, p.out);
    };

    while (!mThread.stopping()) {
        fds.clear();
        fds.push_back({listener.fd(), POLLIN, 0});
        fds.push_back({mThread.wakeFd(), POLLIN, 0});
        if (peer.valid())
            fds.push_back({peer.fd(), short(POLLIN | (out.isEmpty() ? 0 : POLLOUT)), 0});
        for (const auto& p : pending)
            fds.push_back({p->socket.fd(), short(POLLIN | (p->out.isEmpty() ? 0 : POLLOUT)), 0});
        // The stream and the handshakes' deadlines are paced by the clock; a sender nobody calls
        // sleeps until a caller, a stop or a new password (or, with callers' lines counted, until
        // it is time to sum them up).
        const bool idle = !peer.valid() && pending.empty();
        if (idle)
            mStatus.set(NetStatus::Listening);
        ::poll(fds.data(), nfds_t(fds.size()), !idle ? 5 : callerLog.counting() ? 1000 : -1);
        if (fds[1].revents & POLLIN)
            mThread.drainWake();
        const auto now = Clock::now();

        if (const auto changes = mPasswordChanges.load(std::memory_order_acquire);
            changes != passwordChangesSeen) {
            passwordChangesSeen = changes;
            if (peer.valid()) {
                log::info("Net send \"{}\": receiver dropped: the password changed", name);
                drop(nullptr);
            }
            // Started under the old password: they call again and meet the new one. Not counted
            // as failures: they did nothing wrong.
            pending.clear();
            handshakeSlots.clear();
            keys.current(password(), now);
            continue;
        }
        callerLog.sumUp(name, now);
        if (fds[0].revents & POLLIN)
            accept(now);
        for (std::size_t i = 0; i < pending.size();) {
            if (serve(*pending[i], now)) {
                ++i;
                continue;
            }
            settle(*pending[i], now);
            handshakeSlots.release(pending[i]->slot);
            pending.erase(pending.begin() + std::ptrdiff_t(i));
        }
        if (!peer.valid()) {
            mStatus.set(pending.empty() ? NetStatus::Listening : NetStatus::Connecting);
            continue;
        }
        if (!readSome(peer, in)) {
            drop(nullptr);
            continue;
        }
        if (!in.isEmpty()) {
            lastHeard = now;
            reader.append(reinterpret_cast<const std::uint8_t*>(in.constData()),
                          std::size_t(in.size()));
            in.clear();
        }
        bool dropped = false;
        while (auto m = reader.next()) {
            if (m->type == MessageType::Ping && m->payload.empty())
                continue;
            drop("unexpected message");
            dropped = true;
            break;
        }
        if (dropped)
            continue;
        if (reader.failed()) {
            drop(reader.error().c_str());
            continue;
        }
        if (now - lastHeard > kPeerSilence) {
            drop("silent for five seconds");
            continue;
        }
        if (mRateChanged.exchange(false)) {
            out.append(sealer.sealed(makeFormat(format())));
            ima = ImaState();
        }
        if (mSessionStartValid.load(std::memory_order_acquire)) {
            const std::uint64_t overflow = mOverflow.load();
            if (overflow != overflowSeen) {
                framesSent += overflow - overflowSeen; // the receiver fills the hole
                overflowSeen = overflow;
                lastOverflow = now;
            }
            const std::uint32_t unit = codec == WireCodec::Ima4 ? kImaBlockFrames : 1;
            while (out.size() < kMaxQueuedBytes) {
                const auto ready = std::uint32_t(std::min<std::uint64_t>(mFifo.buffered(), 1024));
                const std::uint32_t take = ready / unit * unit;
                if (take == 0)
                    break;
                float* ch[2] = {left.data(), right.data()};
                const std::uint32_t n = mFifo.read(ch, take);
                const std::size_t bytes =
                    encode(codec, left.data(), right.data(), n, encoded.data(), ima);
                const qsizetype at = out.size();
                out.append(makeAudio(mSessionStart.load() + framesSent, std::uint16_t(n), codec,
                                     encoded.data(), bytes));
                sealer.seal(out, at);
                framesSent += n;
            }
            mStatus.set(now - lastOverflow < kOverflowShown && lastOverflow != Clock::time_point{}
                            ? NetStatus::Overflow
                            : NetStatus::Connected);
        }
        if (out.isEmpty() && now - lastSent > kPingAfter)
            out.append(sealer.sealed(makeMessage(MessageType::Ping)));
        if (!out.isEmpty()) {
            const qsizetype owed = out.size();
            if (!flushSome(peer, out)) {
                drop("send failed");
                continue;
            }
            if (out.size() < owed)
                lastTaken = now;
            lastSent = now;
        }
        if (out.isEmpty())
            lastTaken = now;
        else if (now - lastTaken > kNotReading)
            drop("it took nothing of the stream for three seconds");
    }
    callerLog.sumUp(name, Clock::now(), true);
    mStreaming.store(false);
}

} // namespace koru::netaudio
