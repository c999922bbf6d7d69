#include "platform/audiofile/AudioFileError.h"
#include "platform/audiofile/AudioFileReader.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

using koru::platform::AudioFileError;
using koru::platform::AudioFileReader;

namespace {

constexpr int kMax = AudioFileReader::kMaxChunks;
constexpr std::uint32_t kFrames = 4800;

void le16(std::string& out, std::uint32_t v) {
    out += char(v & 0xff);
    out += char((v >> 8) & 0xff);
}
void le32(std::string& out, std::uint32_t v) {
    le16(out, v & 0xffff);
    le16(out, v >> 16);
}
void be16(std::string& out, std::uint32_t v) {
    out += char((v >> 8) & 0xff);
    out += char(v & 0xff);
}
void be32(std::string& out, std::uint32_t v) {
    be16(out, v >> 16);
    be16(out, v & 0xffff);
}
void be64(std::string& out, std::uint64_t v) {
    be32(out, std::uint32_t(v >> 32));
    be32(out, std::uint32_t(v));
}

// 16-bit audio that is not silence, so a file that loads has something to play; a header of no
// channel or of more than are played gets the frames of one (it is refused unread).
std::string samples(bool bigEndian, std::int64_t channels) {
    std::string out;
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const auto v = std::uint32_t(std::uint16_t(std::int16_t(std::lround(
            8000.0 * std::sin(2.0 * 3.141592653589793 * 440.0 * double(i) / 48000.0)))));
        const std::int64_t written = channels > AudioFileReader::kMaxChannels ? 1 : channels;
        for (std::int64_t k = 0; k < std::max<std::int64_t>(written, 1); ++k)
            bigEndian ? be16(out, v) : le16(out, v);
    }
    return out;
}

// Empty chunks with a printable name, as many as asked.
std::string emptyChunks(int count, bool riff, bool caf = false) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += "emty";
        if (caf)
            be64(out, 0);
        else
            riff ? le32(out, 0) : be32(out, 0);
    }
    return out;
}

// A WAV file of fmt, `before` empty chunks, data, `after` empty chunks.
std::string wavFile(std::uint32_t channels, int before, int after = 0) {
    std::string fmt;
    le16(fmt, 1);
    le16(fmt, channels);
    le32(fmt, 48000);
    le32(fmt, 48000 * 2 * std::max(channels, 1u));
    le16(fmt, 2 * std::max(channels, 1u));
    le16(fmt, 16);
    const std::string audio = samples(false, channels);
    std::string body = "WAVEfmt ";
    le32(body, std::uint32_t(fmt.size()));
    body += fmt + emptyChunks(before, true) + "data";
    le32(body, std::uint32_t(audio.size()));
    body += audio + emptyChunks(after, true);
    std::string file = "RIFF";
    le32(file, std::uint32_t(body.size()));
    return file + body;
}

// An AIFF file of COMM (with a signed channel count, as the header holds it), `before` empty
// chunks and SSND.
std::string aiffFile(std::int16_t channels, int before) {
    std::string comm;
    be16(comm, std::uint16_t(channels));
    be32(comm, kFrames);
    be16(comm, 16);
    // 48000 Hz as an 80-bit extended number.
    be16(comm, 0x400e);
    be64(comm, 0xbb80000000000000ull);
    const std::string audio = samples(true, channels);
    std::string body = "AIFFCOMM";
    be32(body, std::uint32_t(comm.size()));
    body += comm + emptyChunks(before, false) + "SSND";
    be32(body, std::uint32_t(8 + audio.size()));
    be32(body, 0);
    be32(body, 0);
    body += audio;
    std::string file = "FORM";
    be32(file, std::uint32_t(body.size()));
    return file + body;
}

// A CAF file of desc, `before` empty chunks and data.
std::string cafFile(std::uint32_t channels, int before) {
    std::string file = "caff";
    be16(file, 1);
    be16(file, 0);
    file += "desc";
    be64(file, 32);
    const double rate = 48000.0;
    std::uint64_t rateBits = 0;
    std::memcpy(&rateBits, &rate, sizeof rate);
    be64(file, rateBits);
    file += "lpcm";
    be32(file, 0); // big-endian signed integers
    be32(file, 2 * std::max(channels, 1u));
    be32(file, 1);
    be32(file, channels);
    be32(file, 16);
    file += emptyChunks(before, false, true);
    const std::string audio = samples(true, channels);
    file += "data";
    be64(file, 4 + audio.size());
    be32(file, 0);
    return file + audio;
}

struct HeaderCase {
    const char* name;
    std::string bytes;
    const char* says; // empty: the file opens
    AudioFileError::Kind kind = AudioFileError::Kind::Damaged;
};

class AudioFileHeaders : public ::testing::Test {
protected:
    std::string write(const HeaderCase& c) {
        const std::string path = mFolder.filePath(QString::fromLatin1(c.name)).toStdString();
        std::ofstream(path, std::ios::binary) << c.bytes;
        return path;
    }
    void check(const HeaderCase& c) {
        SCOPED_TRACE(c.name);
        const std::string path = write(c);
        try {
            const auto reader = AudioFileReader::open(path);
            EXPECT_EQ(*c.says, '\0') << "opened";
            EXPECT_EQ(reader->frames(), std::int64_t(kFrames));
        } catch (const AudioFileError& error) {
            const std::string message = error.what();
            EXPECT_NE(*c.says, '\0') << message;
            EXPECT_EQ(int(error.kind()), int(c.kind)) << message;
            EXPECT_NE(message.find(std::string("\"") + c.name + "\""), std::string::npos)
                << message;
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
        }
    }

    QTemporaryDir mFolder;
};

// The chunk count is bounded exactly: a file of as many chunks as allowed opens, one more is
// refused before a decoder walks them, wherever the extra chunks lie.
TEST_F(AudioFileHeaders, FilesOfMoreChunksThanTheBoundAreRefusedWithTheCause) {
    const char* tooMany = "made of more than 1024 chunks";
    const HeaderCase cases[] = {
        {"at-bound.wav", wavFile(1, kMax - 2), ""},
        {"past-bound.wav", wavFile(1, kMax - 1), tooMany},
        {"past-bound-after-audio.wav", wavFile(1, 0, kMax - 1), tooMany},
        {"at-bound.aiff", aiffFile(1, kMax - 2), ""},
        {"past-bound.aiff", aiffFile(1, kMax - 1), tooMany},
        {"at-bound.caf", cafFile(1, kMax - 2), ""},
        {"past-bound.caf", cafFile(1, kMax - 1), tooMany},
        // 400,000 empty chunks, 3.2 MB: the decoders took seconds to walk it.
        {"chunk-bomb.wav", wavFile(1, 400000), tooMany},
    };
    for (const HeaderCase& c : cases)
        check(c);
}

// A header without a single channel is damaged, one of more channels than the decoders take is
// not played, and the refusal says which rather than blaming a coding.
TEST_F(AudioFileHeaders, ChannelCountsOutsideWhatThePlayerTakesAreRefusedAsSuch) {
    constexpr auto kUnsupported = AudioFileError::Kind::Unsupported;
    const HeaderCase cases[] = {
        {"minus-two.aiff", aiffFile(-2, 0), "the number of channels as -2"},
        {"zero.aiff", aiffFile(0, 0), "the number of channels as 0"},
        {"most-negative.aiff", aiffFile(-32768, 0), "the number of channels as -32768"},
        {"one.aiff", aiffFile(1, 0), ""},
        {"most.aiff", aiffFile(1024, 0), ""},
        {"one-too-many.aiff", aiffFile(1025, 0),
         "has 1025 channels; KORU plays files of at most 1024", kUnsupported},
        {"most-positive.aiff", aiffFile(32767, 0), "has 32767 channels", kUnsupported},
        {"most.wav", wavFile(1024, 0), ""},
        {"one-too-many.wav", wavFile(1025, 0), "has 1025 channels", kUnsupported},
        {"most-unsigned.wav", wavFile(65535, 0), "has 65535 channels", kUnsupported},
        {"one-too-many.caf", cafFile(1025, 0), "has 1025 channels", kUnsupported},
        {"zero.wav", wavFile(0, 0), "the number of channels as 0"},
        {"zero.caf", cafFile(0, 0), "the number of channels as 0"},
    };
    for (const HeaderCase& c : cases)
        check(c);
}

} // namespace
