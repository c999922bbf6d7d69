/*
 * Frames the handshake and audio messages on a byte stream. A header of magic, type, flags, two
 * reserved zero bytes and a 32-bit payload length precedes each payload. Builders produce unsealed
 * messages. MessageSealer::seal then sets the sealed flag on one and appends its sequence number
 * and tag. MessageReader buffers incoming bytes and yields whole messages from next(). Until
 * expectSealed is called it accepts only unsealed messages, and afterwards only sealed ones whose
 * tag verifies and whose sequence number is the next expected. Payload parsers read through a
 * Cursor and succeed only when every field fits, passes its range checks, and the payload ends
 * exactly there.
 */
#include "NetAudioProtocol.h"

#include <cmath>
#include <cstring>

namespace koru::netaudio {

namespace {

constexpr char kMagic[4] = {'K', 'N', 'A', '1'};

// Every multi-byte field on the wire is little-endian, built from these helpers.
void put16(QByteArray& out, std::uint16_t v) {
    out.append(char(v & 0xFF));
    out.append(char(v >> 8));
}
void put32(QByteArray& out, std::uint32_t v) {
    put16(out, std::uint16_t(v));
    put16(out, std::uint16_t(v >> 16));
}
void put64(QByteArray& out, std::uint64_t v) {
    put32(out, std::uint32_t(v));
    put32(out, std::uint32_t(v >> 32));
}

// Reads little-endian fields and remembers whether it ever ran past the end.
class Cursor {
public:
    // Keeps a reference, so the vector must outlive the cursor and any pointer take() returned.
    explicit Cursor(const std::vector<std::uint8_t>& data) : mData(data) {}
    bool ok() const { return mOk; }
    bool atEnd() const { return mPos == mData.size(); }
    std::size_t left() const { return mData.size() - mPos; }
    // Once a read runs short the cursor stays failed, and every later take gives null and every
    // get gives 0. Parsers can therefore read all fields and check ok() once at the end.
    const std::uint8_t* take(std::size_t n) {
        if (!mOk || left() < n) {
            mOk = false;
            return nullptr;
        }
        const std::uint8_t* p = mData.data() + mPos;
        mPos += n;
        return p;
    }
    std::uint64_t get(std::size_t n) {
        const std::uint8_t* p = take(n);
        std::uint64_t v = 0;
        for (std::size_t i = 0; p && i < n; ++i)
            v |= std::uint64_t(p[i]) << (8 * i);
        return v;
    }

private:
    const std::vector<std::uint8_t>& mData;
    std::size_t mPos = 0;
    bool mOk = true;
};

// The rate travels as the raw bits of a double. The format is 16 bytes: 8 for the rate and four
// 16-bit fields.
void putFormat(QByteArray& out, const StreamFormat& f) {
    std::uint64_t bits;
    std::memcpy(&bits, &f.rate, 8);
    put64(out, bits);
    put16(out, f.channels);
    put16(out, f.formatIndex);
    put16(out, std::uint16_t(f.codec));
    put16(out, f.maxFrames);
}

// Accepts only a finite rate from 1000 to 1,000,000 Hz, exactly two channels, a format index below
// kFormatCount, a known codec, and 1..kMaxFramesPerPacket frames. The codec is cast to the enum
// only after it passes isWireCodec.
std::optional<StreamFormat> getFormat(Cursor& c) {
    StreamFormat f;
    const std::uint64_t bits = c.get(8);
    std::memcpy(&f.rate, &bits, 8);
    f.channels = std::uint16_t(c.get(2));
    f.formatIndex = std::uint16_t(c.get(2));
    const auto codec = std::uint16_t(c.get(2));
    f.maxFrames = std::uint16_t(c.get(2));
    if (!c.ok() || !std::isfinite(f.rate) || f.rate < 1000.0 || f.rate > 1.0e6 || f.channels != 2 ||
        f.formatIndex >= kFormatCount || !isWireCodec(codec) || f.maxFrames == 0 ||
        f.maxFrames > kMaxFramesPerPacket)
        return std::nullopt;
    f.codec = WireCodec(codec);
    return f;
}

} // namespace

// The flags byte sits at offset 5 and is written as 0. seal() later sets it, and the length counts
// only the payload, never a trailer.
QByteArray makeMessage(MessageType type, const QByteArray& payload) {
    QByteArray out(kMagic, 4);
    out.append(char(type));
    out.append(char(0));
    put16(out, 0);
    put32(out, std::uint32_t(payload.size()));
    out.append(payload);
    return out;
}

// Kept apart from makeHello so both ends can feed these exact bytes into KeyExchange::complete.
// Any difference in name, format or auth flag then breaks the confirmation. Names longer than 255
// bytes are cut to 255.
QByteArray helloPayload(const Hello& h) {
    QByteArray p;
    put16(p, h.version);
    p.append(char(h.authRequired ? 1 : 0));
    p.append(char(0));
    p.append(reinterpret_cast<const char*>(h.nonce.data()), int(h.nonce.size()));
    p.append(reinterpret_cast<const char*>(h.salt.data()), int(h.salt.size()));
    putFormat(p, h.format);
    const std::string name = h.name.substr(0, 255);
    put16(p, std::uint16_t(name.size()));
    p.append(name.data(), int(name.size()));
    return p;
}

QByteArray makeHello(const Hello& h) {
    return makeMessage(MessageType::Hello, helloPayload(h));
}

// 50 bytes: version, the receiver's nonce, and its CPace share.
QByteArray joinPayload(const Join& join) {
    QByteArray p;
    put16(p, join.version);
    p.append(reinterpret_cast<const char*>(join.nonce.data()), int(join.nonce.size()));
    p.append(reinterpret_cast<const char*>(join.share.data()), int(join.share.size()));
    return p;
}

QByteArray makeJoin(const Join& join) {
    return makeMessage(MessageType::Join, joinPayload(join));
}

QByteArray makeShare(const Share& share) {
    QByteArray p(reinterpret_cast<const char*>(share.share.data()), int(share.share.size()));
    p.append(reinterpret_cast<const char*>(share.confirmation.data()),
             int(share.confirmation.size()));
    return makeMessage(MessageType::Share, p);
}

QByteArray makeConfirm(const Confirmation& confirmation) {
    return makeMessage(
        MessageType::Confirm,
        QByteArray(reinterpret_cast<const char*>(confirmation.data()), int(confirmation.size())));
}

QByteArray makeResult(ResultCode code) {
    QByteArray p;
    put16(p, std::uint16_t(code));
    return makeMessage(MessageType::Result, p);
}

QByteArray makeFormat(const StreamFormat& format) {
    QByteArray p;
    putFormat(p, format);
    return makeMessage(MessageType::Format, p);
}

// A 12-byte audio header of sample time, frame count and codec, followed by the encoded bytes.
QByteArray makeAudio(std::uint64_t sampleTime, std::uint16_t frames, WireCodec codec,
                     const std::uint8_t* encoded, std::size_t bytes) {
    QByteArray p;
    p.reserve(int(12 + bytes));
    put64(p, sampleTime);
    put16(p, frames);
    put16(p, std::uint16_t(codec));
    p.append(reinterpret_cast<const char*>(encoded), int(bytes));
    return makeMessage(MessageType::Audio, p);
}

// Reads only the leading version field, so a payload that parseHello or parseJoin would reject can
// still report its version.
std::optional<std::uint16_t> versionOf(const std::vector<std::uint8_t>& payload) {
    Cursor c(payload);
    const auto version = std::uint16_t(c.get(2));
    if (!c.ok())
        return std::nullopt;
    return version;
}

// A failed take returns null, so the copy is skipped. The final check then rejects the payload.
// The auth byte must be 0 or 1, the byte after it is ignored, and no bytes may follow the name.
std::optional<Hello> parseHello(const std::vector<std::uint8_t>& payload) {
    Cursor c(payload);
    Hello h;
    h.version = std::uint16_t(c.get(2));
    const auto auth = c.get(1);
    c.get(1);
    if (const std::uint8_t* n = c.take(kNonceBytes))
        std::memcpy(h.nonce.data(), n, kNonceBytes);
    if (const std::uint8_t* s = c.take(kSaltBytes))
        std::memcpy(h.salt.data(), s, kSaltBytes);
    auto format = getFormat(c);
    const auto nameLength = std::size_t(c.get(2));
    const std::uint8_t* name = c.take(nameLength);
    if (!c.ok() || !c.atEnd() || auth > 1 || !format)
        return std::nullopt;
    h.authRequired = auth == 1;
    h.format = *format;
    h.name.assign(reinterpret_cast<const char*>(name), nameLength);
    return h;
}

// Accepts exactly 50 bytes.
std::optional<Join> parseJoin(const std::vector<std::uint8_t>& payload) {
    Cursor c(payload);
    Join j;
    j.version = std::uint16_t(c.get(2));
    if (const std::uint8_t* n = c.take(kNonceBytes))
        std::memcpy(j.nonce.data(), n, kNonceBytes);
    if (const std::uint8_t* share = c.take(kElementBytes))
        std::memcpy(j.share.data(), share, kElementBytes);
    if (!c.ok() || !c.atEnd())
        return std::nullopt;
    return j;
}

std::optional<Share> parseShare(const std::vector<std::uint8_t>& payload) {
    if (payload.size() != kElementBytes + kConfirmationBytes)
        return std::nullopt;
    Share s;
    std::memcpy(s.share.data(), payload.data(), kElementBytes);
    std::memcpy(s.confirmation.data(), payload.data() + kElementBytes, kConfirmationBytes);
    return s;
}

std::optional<Confirmation> parseConfirm(const std::vector<std::uint8_t>& payload) {
    if (payload.size() != kConfirmationBytes)
        return std::nullopt;
    Confirmation c;
    std::memcpy(c.data(), payload.data(), kConfirmationBytes);
    return c;
}

// Trailing bytes after a valid format are rejected. A short payload already fails inside
// getFormat.
std::optional<StreamFormat> parseFormat(const std::vector<std::uint8_t>& payload) {
    Cursor c(payload);
    auto format = getFormat(c);
    if (!c.atEnd())
        return std::nullopt;
    return format;
}

// Only codes 0..3 convert to ResultCode.
std::optional<ResultCode> parseResult(const std::vector<std::uint8_t>& payload) {
    Cursor c(payload);
    const auto code = c.get(2);
    if (!c.ok() || !c.atEnd() || code > 3)
        return std::nullopt;
    return ResultCode(code);
}

// The returned payload pointer points into `payload`, so it is valid only while that vector lives.
// Example: Int16 with 256 frames needs exactly 1024 bytes after the 12-byte header.
std::optional<AudioHeader> parseAudio(const std::vector<std::uint8_t>& payload) {
    Cursor c(payload);
    AudioHeader a;
    a.sampleTime = c.get(8);
    a.frames = std::uint16_t(c.get(2));
    const auto codec = std::uint16_t(c.get(2));
    if (!c.ok() || a.frames == 0 || a.frames > kMaxFramesPerPacket || !isWireCodec(codec))
        return std::nullopt;
    a.codec = WireCodec(codec);
    a.payloadBytes = c.left();
    a.payload = c.take(a.payloadBytes);
    if (a.payloadBytes != encodedBytes(a.codec, a.frames) ||
        (a.codec == WireCodec::Ima4 && a.frames % kImaBlockFrames != 0))
        return std::nullopt;
    return a;
}

// `start` is where an unsealed message begins in `wire`, and the trailer is appended at the end of
// `wire`, so that message must be the last thing in it. The flag is set before tagging, so the tag
// covers it together with the whole header and payload. Each call uses the next number, starting
// from mNext.
void MessageSealer::seal(QByteArray& wire, qsizetype start) {
    wire[start + 5] = char(kSealedFlag);
    const std::uint64_t sequence = mNext++;
    const Tag tag =
        messageTag(mKey, sequence, reinterpret_cast<const std::uint8_t*>(wire.constData()) + start,
                   std::size_t(wire.size() - start));
    put64(wire, sequence);
    wire.append(reinterpret_cast<const char*>(tag.data()), int(tag.size()));
}

// From here on every message must be sealed, numbered from 0 under this key.
void MessageReader::expectSealed(const ChannelKey& key) {
    mSealed = true;
    mKey = key;
    mNext = 0;
}

// Bytes arriving after a failure are dropped. The consumed prefix is erased only once it makes up
// at least half the buffer. Example: with 600 of 1000 bytes read, those 600 go before the new data
// is appended.
void MessageReader::append(const std::uint8_t* data, std::size_t bytes) {
    if (failed())
        return;
    if (mRead > 0 && mRead * 2 >= mBuffer.size()) {
        mBuffer.erase(mBuffer.begin(), mBuffer.begin() + std::ptrdiff_t(mRead));
        mRead = 0;
    }
    mBuffer.insert(mBuffer.end(), data, data + bytes);
}

// nullopt means either that more bytes are needed or that the stream has failed. Callers tell the
// two apart with failed(), and after a failure no further message is ever returned.
std::optional<Message> MessageReader::next() {
    if (failed() || pending() < kHeaderBytes)
        return std::nullopt;
    const std::uint8_t* h = mBuffer.data() + mRead;
    if (std::memcmp(h, kMagic, 4) != 0) {
        mError = "bad magic";
        return std::nullopt;
    }
    const std::uint8_t type = h[4];
    if (type < 1 || type > 8) {
        mError = "unknown message type " + std::to_string(type);
        return std::nullopt;
    }
    const std::uint8_t flags = h[5];
    if ((flags & ~kSealedFlag) != 0) {
        mError = "unknown message flags " + std::to_string(flags);
        return std::nullopt;
    }
    const bool sealed = (flags & kSealedFlag) != 0;
    if (sealed != mSealed) {
        // Checked before the length, so nothing unsealed is even waited for once keys are in use.
        mError = mSealed ? "a message without its tag after the key exchange"
                         : "a sealed message before the key exchange ended";
        return std::nullopt;
    }
    // Little-endian, at header offsets 8 to 11.
    const std::uint32_t length = std::uint32_t(h[8]) | (std::uint32_t(h[9]) << 8) |
                                 (std::uint32_t(h[10]) << 16) | (std::uint32_t(h[11]) << 24);
    if (length > kMaxPayload) {
        mError = "payload of " + std::to_string(length) + " bytes";
        return std::nullopt;
    }
    // The trailer is not counted in the length field, so it is added here for sealed messages.
    const std::size_t whole = kHeaderBytes + length + (sealed ? kTrailerBytes : 0);
    if (pending() < whole)
        return std::nullopt;
    // The tag is checked over header and payload with the sequence number the trailer claims. Only
    // then must that number equal mNext, so one repeat, gap or reordering ends the stream.
    if (sealed) {
        const std::uint8_t* trailer = h + kHeaderBytes + length;
        std::uint64_t sequence = 0;
        for (std::size_t i = 0; i < kSequenceBytes; ++i)
            sequence |= std::uint64_t(trailer[i]) << (8 * i);
        // The tag first: only a message the peer really sent can be named as repeated or early.
        if (!messageTagValid(mKey, sequence, h, kHeaderBytes + length, trailer + kSequenceBytes)) {
            mError = "a message failed its authentication (altered or not from the peer)";
            return std::nullopt;
        }
        if (sequence != mNext) {
            mError =
                std::string(sequence < mNext ? "a repeated message" : "a message out of order") +
                " (number " + std::to_string(sequence) + " where " + std::to_string(mNext) +
                " was due)";
            return std::nullopt;
        }
        ++mNext;
    }
    // The payload is copied out, so the message stays valid after later appends compact or clear
    // the buffer.
    Message m{MessageType(type),
              std::vector<std::uint8_t>(h + kHeaderBytes, h + kHeaderBytes + length)};
    mRead += whole;
    // When everything has been read, clearing resets the buffer cheaply instead of waiting for the
    // half-full compaction in append.
    if (mRead == mBuffer.size()) {
        mBuffer.clear(); // keeps its capacity
        mRead = 0;
    }
    return m;
}

} // namespace koru::netaudio
