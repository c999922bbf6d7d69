#include "ReceiverSession.h"

#include <algorithm>

namespace koru::netaudio {

ReceiverSession::ReceiverSession(SpscFrameFifo& fifo, std::string password,
                                 const std::atomic<double>* playRate, PasswordKeyCache* keys)
    : mFifo(fifo), mPassword(std::move(password)), mKeys(keys ? *keys : mOwnKeys),
      mLeft(kMaxFramesPerPacket), mRight(kMaxFramesPerPacket), mPlayRate(playRate) {}

namespace {

// Whether `chosen`, a name as a browser listed it, stands for the sender whose Hello names it
// `full`: the same, or the form DNS-SD announced it in, cut to a label's 63 bytes or renamed
// "name #2" when another host's service had it first.
bool announcedAs(const std::string& full, const std::string& chosen) {
    constexpr std::size_t kLabel = 63;
    if (full == chosen)
        return true;
    std::string base = chosen;
    if (const auto hash = chosen.rfind(" #");
        hash != std::string::npos && hash + 2 < chosen.size() &&
        std::all_of(chosen.begin() + std::ptrdiff_t(hash) + 2, chosen.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
        base = chosen.substr(0, hash);
    if (full == base)
        return true;
    // Cut at a character's start, at most three bytes short of the label.
    return full.size() > kLabel && base.size() + 3 >= kLabel && full.starts_with(base) &&
           (std::uint8_t(full[base.size()]) & 0xC0) != 0x80;
}

} // namespace

bool HelloMemory::firstHeard(const Nonce& nonce) {
    if (std::find(mHeard.begin(), mHeard.end(), nonce) != mHeard.end())
        return false;
    if (mHeard.size() == kRemembered)
        mHeard.pop_front();
    mHeard.push_back(nonce);
    return true;
}

void ReceiverSession::bindSender(const std::string& name) {
    // As far as a Hello carries it.
    mBoundName = name.substr(0, 255);
}

bool ReceiverSession::checkRate() {
    if (mPlayRate == nullptr)
        return true;
    const double to = mPlayRate->load(std::memory_order_relaxed);
    if (StreamResampler::canConvert(mFormat.rate, to))
        return true;
    fail("a stream at " + std::to_string(mFormat.rate) + " Hz cannot be played at " +
         std::to_string(to) + " Hz");
    return false;
}

ReceiverSession::State ReceiverSession::fail(std::string reason) {
    mReason = std::move(reason);
    mState = State::Failed;
    mFailure = NetFailure::Other;
    return mState;
}

ReceiverSession::State ReceiverSession::refuse(NetFailure failure, std::string reason) {
    mReason = std::move(reason);
    mState = State::Refused;
    mFailure = failure;
    return mState;
}

ReceiverSession::State ReceiverSession::handleHello(const Message& m, QByteArray& reply) {
    if (mState != State::AwaitHello)
        return fail("second hello");
    const auto version = versionOf(m.payload);
    if (version && *version != kProtocolVersion)
        return refuse(NetFailure::SaysProtocolVersion,
                      "the sender says it speaks protocol version " + std::to_string(*version) +
                          ", " + (*version < kProtocolVersion ? "older" : "newer") +
                          " than this receiver's " + std::to_string(kProtocolVersion));
    const auto hello = parseHello(m.payload);
    if (!hello)
        return fail("malformed hello");
    // Nothing is derived for a recording: its share could never confirm this connection's key.
    if (mHellos && !mHellos->firstHeard(hello->nonce))
        return refuse(NetFailure::ReplayedHandshake,
                      "a Hello heard on an earlier connection, said again");
    mFormat = hello->format;
    mName = hello->name;
    if (mBoundName && !announcedAs(mName, *mBoundName))
        return refuse(NetFailure::OtherSender, "the sender answering there says it is \"" + mName +
                                                   "\", not \"" + *mBoundName + "\"");
    if (!checkRate())
        return mState;
    if (hello->authRequired && mPassword.empty())
        return refuse(NetFailure::WrongPassword, "the sender asks for a password");
    // Whoever answers without asking could be anyone: a password set here means the user wants
    // only a sender that knows it.
    if (!hello->authRequired && !mPassword.empty())
        return refuse(NetFailure::NoPasswordAsked,
                      "this sender asks for no password; yours is set");
    // A flag changed on the way makes the two ends' keys differ, and the confirmations fail.
    mPasswordAsked = hello->authRequired;
    std::optional<PasswordKey> prs;
    if (mPasswordAsked) {
        if (mDeriveOutside && !mKeys.has(mPassword, hello->salt)) {
            mSalt = hello->salt;
            mState = State::KeyWanted;
            return mState;
        }
        prs = mKeys.key(mPassword, hello->salt);
        if (!prs)
            return fail("the password's key could not be made");
    }
    mNonce = freshNonce();
    // The name is bound into the key (and the whole Hello into the confirmations): once it
    // stands for the chosen sender, a sender of another name with the same password, reached
    // however, cannot confirm it.
    mExchange = std::make_unique<KeyExchange>(KeyExchange::Role::Receiver,
                                              prs ? ByteView(*prs) : ByteView(), mName,
                                              hello->nonce, mNonce);
    if (!mExchange->share())
        return fail("no share could be made");
    mHelloPayload = m.payload;
    mJoinPayload = joinPayload({kProtocolVersion, mNonce, *mExchange->share()});
    reply.append(makeMessage(MessageType::Join, mJoinPayload));
    mState = State::AwaitShare;
    return mState;
}

ReceiverSession::State ReceiverSession::handleShare(const Message& m, QByteArray& reply) {
    if (mState != State::AwaitShare)
        return fail("share out of order");
    const auto share = parseShare(m.payload);
    if (!share)
        return fail("malformed share");
    const std::unique_ptr<KeyExchange> exchange = std::move(mExchange);
    if (!exchange->complete(share->share, mHelloPayload,
                            {reinterpret_cast<const std::uint8_t*>(mJoinPayload.constData()),
                             std::size_t(mJoinPayload.size())}))
        return fail("the sender's share is not a usable group element");
    const SessionKeys& keys = exchange->keys();
    // Ours goes only to a sender that confirmed first: one that cannot learns nothing from us.
    if (!confirmationsEqual(share->confirmation, keys.senderConfirms)) {
        // Told so that the sender can say why we left; that we leave tells it as much anyway.
        reply.append(makeResult(ResultCode::BadPassword));
        return mPasswordAsked
                   ? refuse(NetFailure::WrongPassword, "the sender does not know this password")
                   : fail("the sender's key confirmation does not match the handshake");
    }
    reply.append(makeConfirm(keys.receiverConfirms));
    mReader.expectSealed(keys.senderToReceiver);
    mSealer = MessageSealer(keys.receiverToSender);
    mState = State::AwaitResult;
    return mState;
}

void ReceiverSession::ping(QByteArray& out) {
    const qsizetype at = out.size();
    out.append(makeMessage(MessageType::Ping));
    if (mSealer.keyed())
        mSealer.seal(out, at);
}

ReceiverSession::State ReceiverSession::feed(const std::uint8_t* data, std::size_t bytes,
                                             QByteArray& reply) {
    if (mState == State::Failed || mState == State::Refused || mState == State::KeyWanted)
        return mState;
    mReader.append(data, bytes);
    while (auto m = mReader.next()) {
        switch (m->type) {
        case MessageType::Ping:
            if (!m->payload.empty())
                return fail("ping with a payload");
            break;
        case MessageType::Hello:
            if (handleHello(*m, reply) != State::AwaitShare)
                return mState;
            break;
        case MessageType::Share:
            if (handleShare(*m, reply) == State::Failed || mState == State::Refused)
                return mState;
            break;
        case MessageType::Result: {
            const auto code = parseResult(m->payload);
            if (!code)
                return fail("malformed result");
            // A refusal may come at any point of the handshake (busy: before the hello).
            if (mState == State::Streaming ||
                (mState != State::AwaitResult && *code == ResultCode::Ok))
                return fail("result out of order");
            // Sealed only once both confirmations went; before, anyone could have said it.
            const bool sealed = mReader.sealed();
            switch (*code) {
            case ResultCode::Ok:
                mState = State::Streaming;
                break;
            case ResultCode::BadPassword:
                return sealed ? refuse(NetFailure::WrongPassword,
                                       "refused by the sender: wrong password")
                              : refuse(NetFailure::SaysWrongPassword,
                                       "the sender says: wrong password");
            case ResultCode::Busy:
                return refuse(NetFailure::SenderBusy, "refused by the sender: busy");
            case ResultCode::BadVersion:
                return sealed ? refuse(NetFailure::ProtocolVersion,
                                       "refused by the sender: it speaks another protocol version")
                              : refuse(NetFailure::SaysProtocolVersion,
                                       "the sender says it speaks another protocol version");
            }
            break;
        }
        case MessageType::Format: {
            if (mState != State::Streaming)
                return fail("format out of order");
            const auto format = parseFormat(m->payload);
            if (!format)
                return fail("malformed format");
            if (*format != mFormat)
                mFormatChanges.fetch_add(1, std::memory_order_relaxed);
            mFormat = *format;
            if (!checkRate())
                return mState;
            mExpected.reset(); // a new stream: what was buffered belongs to the old one
            mFifo.discardWritten();
            mResamplerStale = true;
            break;
        }
        case MessageType::Audio:
            if (mState != State::Streaming)
                return fail("audio before the handshake");
            handleAudio(*m);
            if (mState == State::Failed)
                return mState;
            break;
        case MessageType::Join:
            return fail("join sent to a receiver");
        case MessageType::Confirm:
            return fail("key confirmation sent to a receiver");
        }
    }
    if (mReader.failed())
        return fail(mReader.error());
    return mState;
}

void ReceiverSession::handleAudio(const Message& m) {
    const auto audio = parseAudio(m.payload);
    if (!audio) {
        fail("malformed audio");
        return;
    }
    if (!decode(audio->codec, audio->payload, audio->payloadBytes, audio->frames, mLeft.data(),
                mRight.data())) {
        fail("undecodable audio");
        return;
    }
    if (!mExpected) {
        mFirst.store(audio->sampleTime, std::memory_order_relaxed);
    } else if (audio->sampleTime > *mExpected) {
        // Frames the sender lost: silence in their place keeps the rest at its time.
        const std::uint64_t lost = audio->sampleTime - *mExpected;
        std::uint64_t gap = std::min(lost, kGapFillPerFrame * std::uint64_t(audio->frames));
        if (gap < lost)
            mCutGaps.fetch_add(1, std::memory_order_relaxed);
        mGapFrames.fetch_add(gap, std::memory_order_relaxed);
        static const std::vector<float> silence(kMaxFramesPerPacket, 0.0f);
        while (gap > 0) {
            const auto n = std::uint32_t(std::min<std::uint64_t>(gap, kMaxFramesPerPacket));
            write(silence.data(), silence.data(), n);
            gap -= n;
        }
    }
    mExpected = audio->sampleTime + audio->frames;
    write(mLeft.data(), mRight.data(), audio->frames);
}

void ReceiverSession::write(const float* l, const float* r, std::uint32_t frames) {
    if (mPlayRate != nullptr) {
        const double to = mPlayRate->load(std::memory_order_relaxed);
        if (mResamplerStale || to != mResampler.outputRate() ||
            mFormat.rate != mResampler.inputRate()) {
            if (!mResampler.configure(mFormat.rate, to)) {
                if (checkRate())
                    fail("no rate converter");
                return;
            }
            mResamplerStale = false;
        }
        frames = mResampler.process(l, r, frames);
        l = mResampler.left();
        r = mResampler.right();
    }
    const float* ch[2] = {l, r};
    const std::uint32_t n = mFifo.write(ch, frames);
    if (n < frames)
        mDropped.fetch_add(frames - n, std::memory_order_relaxed);
}

} // namespace koru::netaudio
