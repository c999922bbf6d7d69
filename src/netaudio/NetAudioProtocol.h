#pragma once

#include "NetAudioAuth.h"
#include "NetAudioCodec.h"

#include <QByteArray>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace koru::netaudio {

// The stream: a sender listens, a receiver connects. Every message is a 12-byte little-endian
// header and its payload; a sealed message has a trailer after the payload:
//
//   offset  size  field
//   0       4     magic "KNA1"
//   4       1     type (MessageType)
//   5       1     flags: bit 0 set on a sealed message, the other bits 0
//   6       2     reserved, 0
//   8       4     payload length (the trailer not counted), at most kMaxPayload
//   12      n     payload
//   12 + n  8     sealed only: sequence number, this direction's count of sealed messages from 0
//   20 + n  16    sealed only: tag over bytes 0 .. 12 + n (header and payload) under this
//                 direction's key, the sequence number as its nonce (see messageTag)
//
// Handshake, nothing sealed: the sender says Hello (its nonce, its password's salt, whether it
// asks for a password, the format and its name); the receiver Joins (its nonce and its CPace
// share); the sender answers Share (its share and its key confirmation); the receiver checks that
// confirmation and only then sends Confirm (its own). From there on every message in both
// directions is sealed, the sender's first being Result Ok, and the receiving end checks that the
// sequence numbers run 0, 1, 2, ... without a gap: a message that fails its tag, repeats or comes
// out of order ends the connection. Refusals before that point (busy, version) are not sealed.
//
// Who confirms first: the sender, in the same message as its share. Neither confirmation lets a
// password be tested offline (see NetAudioAuth.h); whichever comes first lets its recipient test
// the one password it built its own share from, once per connection. Sent first by the sender,
// that check goes to a receiver that connected (one guess per connection, each paying for the
// slow hash, as it would be with the receiver first); a receiver that finds a sender's
// confirmation wrong leaves without sending its own and asks again only after a long pause (a
// minute, doubling to half an hour), so a sender that lured it in gets a few guesses a day. Were
// the receiver first, such a sender would get a fresh guess from every retry, one a second. It
// also saves a round trip.
enum class MessageType : std::uint8_t {
    Hello = 1,
    Share = 2,
    Result = 3,
    Format = 4,
    Audio = 5,
    Ping = 6,
    Join = 7,
    Confirm = 8
};

enum class ResultCode : std::uint16_t { Ok = 0, BadPassword = 1, Busy = 2, BadVersion = 3 };

constexpr std::size_t kHeaderBytes = 12;
constexpr std::uint8_t kSealedFlag = 0x01;
constexpr std::uint32_t kMaxPayload = 65536;
// Version 1 sent the receiver's proof unasked and proved nothing of the sender; version 2 proved
// the password with plain MACs a recording could test guesses against, and authenticated nothing
// after the handshake: both are refused by name.
constexpr std::uint16_t kProtocolVersion = 3;
constexpr std::uint16_t kMaxFramesPerPacket = 4096;
constexpr const char* kServiceType = "_koru-audio._tcp";

struct StreamFormat {
    double rate = 48000.0;
    std::uint16_t channels = 2;
    std::uint16_t formatIndex = 0;
    WireCodec codec = WireCodec::Float32;
    std::uint16_t maxFrames = 1024;
    bool operator==(const StreamFormat&) const = default;
};

struct Hello {
    std::uint16_t version = kProtocolVersion;
    bool authRequired = false;
    Nonce nonce{};
    Salt salt{}; // of the password's slow hash
    StreamFormat format;
    std::string name;
};

struct Join {
    std::uint16_t version = kProtocolVersion;
    Nonce nonce{};
    Element share{};
};

struct Share {
    Element share{};
    Confirmation confirmation{};
};

struct AudioHeader {
    std::uint64_t sampleTime = 0;
    std::uint16_t frames = 0;
    WireCodec codec = WireCodec::Float32;
    const std::uint8_t* payload = nullptr;
    std::size_t payloadBytes = 0;
};

struct Message {
    MessageType type;
    std::vector<std::uint8_t> payload;
};

QByteArray makeMessage(MessageType type, const QByteArray& payload = {});
// The payloads alone, as the key exchange binds them.
QByteArray helloPayload(const Hello& hello);
QByteArray joinPayload(const Join& join);
QByteArray makeHello(const Hello& hello);
QByteArray makeJoin(const Join& join);
QByteArray makeShare(const Share& share);
QByteArray makeConfirm(const Confirmation& confirmation);
QByteArray makeResult(ResultCode code);
QByteArray makeFormat(const StreamFormat& format);
// Header plus payload of an audio message; `encoded` is the codec's output.
QByteArray makeAudio(std::uint64_t sampleTime, std::uint16_t frames, WireCodec codec,
                     const std::uint8_t* encoded, std::size_t bytes);

// Each parser checks every field it reads and answers nothing on anything out of order.
// The version a Hello or Join names, read before anything else of it: a peer of another
// version lays out the rest differently.
std::optional<std::uint16_t> versionOf(const std::vector<std::uint8_t>& payload);
std::optional<Hello> parseHello(const std::vector<std::uint8_t>& payload);
std::optional<Join> parseJoin(const std::vector<std::uint8_t>& payload);
std::optional<Share> parseShare(const std::vector<std::uint8_t>& payload);
std::optional<Confirmation> parseConfirm(const std::vector<std::uint8_t>& payload);
std::optional<StreamFormat> parseFormat(const std::vector<std::uint8_t>& payload);
std::optional<ResultCode> parseResult(const std::vector<std::uint8_t>& payload);
std::optional<AudioHeader> parseAudio(const std::vector<std::uint8_t>& payload);

// Seals the messages one end sends after the handshake, numbering them from 0.
class MessageSealer {
public:
    MessageSealer() = default;
    explicit MessageSealer(const ChannelKey& key) : mKey(key), mKeyed(true) {}
    bool keyed() const { return mKeyed; }
    // Seals the whole message that starts at `start` in `wire` and runs to its end: sets its
    // flag and appends its trailer. Only when keyed.
    void seal(QByteArray& wire, qsizetype start = 0);
    QByteArray sealed(QByteArray message) {
        seal(message);
        return message;
    }
    // The sequence number the next message gets.
    std::uint64_t sequence() const { return mNext; }

private:
    ChannelKey mKey{};
    bool mKeyed = false;
    std::uint64_t mNext = 0;
};

// Cuts a byte stream into messages. After an error it stays failed: the connection is closed.
// Messages are taken from a read offset and the consumed front is dropped only once it is at
// least half the buffer, so the work is linear in the bytes however many messages they hold.
// Until expectSealed() no message may be sealed; from then on every one must be, with a valid tag
// and the next sequence number, checked before its payload is handed out.
class MessageReader {
public:
    void expectSealed(const ChannelKey& key);
    bool sealed() const { return mSealed; }
    void append(const std::uint8_t* data, std::size_t bytes);
    // The next whole message, none while one is incomplete or after an error.
    std::optional<Message> next();
    bool failed() const { return !mError.empty(); }
    const std::string& error() const { return mError; }
    // Bytes appended and not yet taken as messages.
    std::size_t pending() const { return mBuffer.size() - mRead; }

private:
    std::vector<std::uint8_t> mBuffer;
    std::size_t mRead = 0;
    std::string mError;
    bool mSealed = false;
    ChannelKey mKey{};
    std::uint64_t mNext = 0;
};

} // namespace koru::netaudio
