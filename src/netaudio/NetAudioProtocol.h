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

// The stream: a sender listens, a receiver connects; every message is a 12-byte little-endian
// header ("KNA1", type, flags, reserved, payload length) and its payload.
//
// Handshake: the sender says Hello (its nonce, and whether a password is asked); the receiver
// Joins (its own nonce). Without a password the sender answers Result. With one, the sender
// proves it knows the password over the receiver's nonce, and only after checking that proof
// does the receiver send its own over the sender's nonce; the sender answers Result.
enum class MessageType : std::uint8_t {
    Hello = 1,
    Proof = 2,
    Result = 3,
    Format = 4,
    Audio = 5,
    Ping = 6,
    Join = 7
};

enum class ResultCode : std::uint16_t { Ok = 0, BadPassword = 1, Busy = 2, BadVersion = 3 };

constexpr std::size_t kHeaderBytes = 12;
constexpr std::uint32_t kMaxPayload = 65536;
// Version 1 sent the receiver's proof unasked and proved nothing of the sender: refused.
constexpr std::uint16_t kProtocolVersion = 2;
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
QByteArray makeHello(const Hello& hello);
QByteArray makeJoin(const Join& join);
QByteArray makeProof(const Proof& proof);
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
std::optional<Proof> parseProof(const std::vector<std::uint8_t>& payload);
std::optional<StreamFormat> parseFormat(const std::vector<std::uint8_t>& payload);
std::optional<ResultCode> parseResult(const std::vector<std::uint8_t>& payload);
std::optional<AudioHeader> parseAudio(const std::vector<std::uint8_t>& payload);

// Cuts a byte stream into messages. After an error it stays failed: the connection is closed.
// Messages are taken from a read offset and the consumed front is dropped only once it is at
// least half the buffer, so the work is linear in the bytes however many messages they hold.
class MessageReader {
public:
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
};

} // namespace koru::netaudio
