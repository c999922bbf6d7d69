#include "AudioFileReader.h"

#include "AudioFileError.h"
#include "FFmpegReader.h"
#include "SndfileReader.h"
#include "platform/files/RegularFile.h"

#include <fmt/format.h>
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace koru::platform {

namespace {

using Kind = AudioFileError::Kind;

std::string displayName(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    return name.empty() ? path : name;
}

[[noreturn]] void refuse(Kind kind, const std::string& name, const std::string& why) {
    throw AudioFileError(kind, fmt::format("\"{}\" {}", name, why));
}

// The descriptor's bytes from `offset`, as many as there are up to `size`; -1 after a read
// error. Reads by position, so whoever reads the descriptor next starts where it would have.
ssize_t readAt(int fd, void* buffer, std::size_t size, off_t offset) {
    ssize_t got = 0;
    do {
        got = ::pread(fd, buffer, size, offset);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Failures of the file itself (missing, a folder, a named pipe, no permission) before any
// decoder is asked, so the message names the real cause rather than an unknown format. The file
// is opened without blocking and checked once open: a named pipe would hold the player for good.
int openChecked(const std::string& path, const std::string& name) {
    QString why;
    const int fd = openRegularFile(QString::fromStdString(path), &why);
    if (fd < 0) {
        refuse(Kind::Unreadable, name,
               fmt::format("{}. Choose an audio file saved on disk.", why.toStdString()));
    }
    return fd;
}

void checkNotEmpty(int fd, const std::string& name) {
    unsigned char first = 0;
    const ssize_t got = readAt(fd, &first, 1, 0);
    if (got < 0) {
        refuse(Kind::Unreadable, name, "could not be read: an input/output error occurred.");
    }
    if (got == 0) {
        refuse(Kind::NoAudio, name, "is empty.");
    }
}

// Another descriptor on the same open file, for a decoder to own; the caller keeps its own.
int duplicate(int fd, const std::string& name) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        refuse(Kind::Unreadable, name, fmt::format("could not be read: {}.", std::strerror(errno)));
    }
    return copy;
}

// Closes the descriptor when the reading ends, however it ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor() { ::close(mFd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

[[noreturn]] void refuseCutShort(const std::string& name) {
    refuse(Kind::Damaged, name,
           "is damaged or cut short: it ends before the audio its header announces.");
}

// A decoder that opened the file has read its header; this reads the last tenth of a second
// the header promises, which a file cut short does not have.
void checkComplete(AudioFileReader& reader, const std::string& name) {
    const std::int64_t frames = reader.frames();
    if (frames <= 0) {
        refuse(Kind::NoAudio, name, "contains no audio.");
    }
    const std::int64_t probe =
        std::clamp<std::int64_t>(std::int64_t(reader.sampleRate() / 10.0), 1, frames);
    std::vector<float> tail(std::size_t(probe) * std::size_t(reader.channels()));
    if (!reader.seek(frames - probe) || reader.read(tail.data(), probe) <= 0) {
        refuseCutShort(name);
    }
    if (!reader.seek(0)) {
        refuse(Kind::Damaged, name, "is damaged: it cannot be read from its start.");
    }
}

// Whether the file begins as the audio containers do, however little of it there is: a few
// bytes of a WAV header are a cut-off WAV file, not a foreign one.
bool startsLikeAudio(int fd) {
    char head[8] = {};
    const ssize_t got = readAt(fd, head, sizeof head, 0);
    if (got <= 0) {
        return false;
    }
    const std::string_view bytes(head, std::size_t(got));
    constexpr std::string_view kLeading[] = {"RIFF", "RIFX", "RF64", "BW64", "FORM",
                                             "caff", "fLaC", "OggS", "ID3"};
    for (const std::string_view magic : kLeading) {
        if (bytes.starts_with(magic)) {
            return true;
        }
    }
    return bytes.size() == 8 && bytes.substr(4) == "ftyp";
}

std::unique_ptr<AudioFileReader> openWithFFmpeg(int fd, const std::string& path,
                                                const std::string& name) {
    FFmpegReader::Refusal refusal = FFmpegReader::Refusal::None;
    std::string detail;
    auto reader = FFmpegReader::open(duplicate(fd, name), path, refusal, detail);
    switch (refusal) {
    case FFmpegReader::Refusal::None:
        return reader;
    case FFmpegReader::Refusal::NotOpened:
        if (startsLikeAudio(fd)) {
            refuseCutShort(name);
        }
        refuse(Kind::Unsupported, name, "is not an audio file KORU can play.");
    case FFmpegReader::Refusal::Damaged:
        refuse(Kind::Damaged, name, fmt::format("is damaged or cut short ({}).", detail));
    case FFmpegReader::Refusal::NoAudio:
        refuse(Kind::NoAudio, name, "contains no audio.");
    case FFmpegReader::Refusal::NoDecoder:
        refuse(Kind::Unsupported, name,
               fmt::format("holds audio coded as \"{}\", which KORU cannot decode.", detail));
    case FFmpegReader::Refusal::BrokenStream:
        refuse(Kind::Damaged, name, fmt::format("is damaged: {}.", detail));
    }
    refuse(Kind::Unsupported, name, "is not an audio file KORU can play.");
}

// The sample rate an AIFF or AIFC header declares, as its 80-bit extended number says it (NaN,
// infinity and values beyond a double's range included); nothing for other files or a header
// without its COMM chunk. The decoders turn such a rate into some integer without a word.
std::optional<double> aiffDeclaredRate(int fd) {
    unsigned char form[12] = {};
    if (readAt(fd, form, sizeof form, 0) != ssize_t(sizeof form) ||
        std::memcmp(form, "FORM", 4) != 0 ||
        (std::memcmp(form + 8, "AIFF", 4) != 0 && std::memcmp(form + 8, "AIFC", 4) != 0)) {
        return std::nullopt;
    }
    const auto be32 = [](const unsigned char* p) {
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
               std::uint32_t(p[3]);
    };
    off_t at = 12;
    // A header is a few chunks; this many is far beyond any real file.
    for (int chunk = 0; chunk < 64; ++chunk) {
        unsigned char head[8] = {};
        if (readAt(fd, head, sizeof head, at) != ssize_t(sizeof head)) {
            return std::nullopt;
        }
        const std::uint32_t size = be32(head + 4);
        if (std::memcmp(head, "COMM", 4) == 0) {
            unsigned char comm[18] = {};
            if (size < sizeof comm ||
                readAt(fd, comm, sizeof comm, at + 8) != ssize_t(sizeof comm)) {
                return std::nullopt;
            }
            const unsigned char* ext = comm + 8; // channels, frames, bits come first
            const bool negative = (ext[0] & 0x80) != 0;
            const int exponent = (int(ext[0] & 0x7f) << 8) | ext[1];
            std::uint64_t mantissa = 0;
            for (int i = 0; i < 8; ++i) {
                mantissa = mantissa << 8 | ext[2 + i];
            }
            double value = 0.0;
            if (exponent == 0x7fff) {
                // The integer bit aside, no fraction is infinity; any fraction is not a number.
                value = (mantissa << 1) == 0 ? std::numeric_limits<double>::infinity()
                                             : std::numeric_limits<double>::quiet_NaN();
            } else if (mantissa != 0) {
                value = std::ldexp(double(mantissa), exponent - 16383 - 63);
            }
            return negative ? -value : value;
        }
        at += off_t(8) + off_t(size) + off_t(size & 1);
    }
    return std::nullopt;
}

// An AIFF rate that is no rate at all is a damaged header, whatever a decoder makes of it.
void checkDeclaredRate(int fd, const std::string& name) {
    const std::optional<double> rate = aiffDeclaredRate(fd);
    if (!rate) {
        return;
    }
    if (std::isnan(*rate)) {
        refuse(Kind::Damaged, name,
               "is damaged: its header gives the sample rate as not a number.");
    }
    if (std::isinf(*rate)) {
        refuse(Kind::Damaged, name, "is damaged: its header gives the sample rate as infinite.");
    }
    if (!(*rate > 0.0)) {
        refuse(Kind::Damaged, name,
               fmt::format("is damaged: its header gives the sample rate as {:g} Hz.", *rate));
    }
    // Beyond what a decoder's integer rate holds: it would play at some other rate.
    if (*rate >= 2147483648.0) {
        const std::string hertz =
            *rate < 1e15 ? fmt::format("{:.0f}", *rate) : fmt::format("{:g}", *rate);
        refuse(Kind::Unsupported, name,
               fmt::format("has a sample rate of {} Hz, which KORU cannot play.", hertz));
    }
}

// The channel count a header gives, refused when there is no channel at all or more than the
// decoders take: they would call such a file one of a coding they lack.
void checkChannels(std::int64_t channels, const std::string& name) {
    if (channels <= 0) {
        refuse(Kind::Damaged, name,
               fmt::format("is damaged: its header gives the number of channels as {}.", channels));
    }
    if (channels > AudioFileReader::kMaxChannels) {
        refuse(Kind::Unsupported, name,
               fmt::format("has {} channels; KORU plays files of at most {}.", channels,
                           AudioFileReader::kMaxChannels));
    }
}

std::uint32_t le16(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
}
std::uint32_t le32(const unsigned char* p) {
    return le16(p) | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
           std::uint32_t(p[3]);
}
std::uint64_t be64(const unsigned char* p) {
    return std::uint64_t(be32(p)) << 32 | be32(p + 4);
}

// Walks the container's chunks (boxes, in MP4) before any decoder does, each by one read of its
// head: the decoders walk every chunk on the opening thread, and a file of a few megabytes of
// empty chunks would hold it for seconds. Past AudioFileReader::kMaxChunks the file is refused.
// The format chunk's channel count is checked on the way.
void checkChunks(int fd, const std::string& name) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return;
    }
    const auto size = std::uint64_t(info.st_size);
    unsigned char head[12] = {};
    if (readAt(fd, head, sizeof head, 0) != ssize_t(sizeof head)) {
        return;
    }
    enum class Form { Riff, Aiff, Caf, Mp4 } form;
    std::uint64_t at = 0;
    const std::string_view magic(reinterpret_cast<const char*>(head), 4);
    if ((magic == "RIFF" || magic == "RF64" || magic == "BW64") &&
        std::memcmp(head + 8, "WAVE", 4) == 0) {
        form = Form::Riff;
        at = 12;
    } else if (magic == "FORM" &&
               (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0)) {
        form = Form::Aiff;
        at = 12;
    } else if (magic == "caff") {
        form = Form::Caf;
        at = 8;
    } else if (std::memcmp(head + 4, "ftyp", 4) == 0) {
        form = Form::Mp4;
    } else {
        return;
    }
    for (int chunk = 0; at < size; ++chunk) {
        if (chunk >= AudioFileReader::kMaxChunks) {
            refuse(Kind::Damaged, name,
                   fmt::format("is damaged: it is made of more than {} chunks, far more than an "
                               "audio file has.",
                               AudioFileReader::kMaxChunks));
        }
        unsigned char chunkHead[16] = {};
        const ssize_t got = readAt(fd, chunkHead, sizeof chunkHead, off_t(at));
        if (got < 8) {
            return; // a part chunk at the end: the decoders judge what is cut short
        }
        // Where the decoders stop too: zeros padding a file out are no chunks.
        const unsigned char* id = form == Form::Mp4 ? chunkHead + 4 : chunkHead;
        if (!std::all_of(id, id + 4, [](unsigned char c) { return c >= 0x20 && c < 0x7f; })) {
            return;
        }
        std::uint64_t next = 0;
        switch (form) {
        case Form::Riff: {
            const std::uint32_t length = le32(chunkHead + 4);
            if (std::memcmp(chunkHead, "fmt ", 4) == 0 && got >= 12) {
                checkChannels(le16(chunkHead + 10), name);
            }
            // An RF64 audio chunk gives its length elsewhere, and one written as a stream may
            // give none: what follows is its audio.
            if (std::memcmp(chunkHead, "data", 4) == 0 && (length == 0 || length == 0xFFFFFFFFu)) {
                return;
            }
            next = at + 8 + length + (length & 1);
            break;
        }
        case Form::Aiff: {
            const std::uint32_t length = be32(chunkHead + 4);
            if (std::memcmp(chunkHead, "COMM", 4) == 0 && got >= 10) {
                checkChannels(std::int16_t(std::uint16_t(chunkHead[8] << 8 | chunkHead[9])), name);
            }
            next = at + 8 + length + (length & 1);
            break;
        }
        case Form::Caf: {
            if (got < 12) {
                return;
            }
            const std::uint64_t length = be64(chunkHead + 4);
            if (std::memcmp(chunkHead, "desc", 4) == 0) {
                unsigned char desc[32] = {};
                if (readAt(fd, desc, sizeof desc, off_t(at + 12)) == ssize_t(sizeof desc)) {
                    checkChannels(be32(desc + 24), name);
                }
            }
            // -1: the audio chunk runs to the end of the file.
            if (length > size) {
                return;
            }
            next = at + 12 + length;
            break;
        }
        case Form::Mp4: {
            std::uint64_t length = be32(chunkHead);
            if (length == 1 && got >= 16) {
                length = be64(chunkHead + 8);
            } else if (length == 0) {
                return; // to the end of the file
            }
            if (length < 8) {
                return; // not a box: the decoder says what is wrong
            }
            next = at + length;
            break;
        }
        }
        if (next <= at) {
            return;
        }
        at = next;
    }
}

} // namespace

std::unique_ptr<AudioFileReader> AudioFileReader::open(const std::string& path) {
    return openDescriptor(openChecked(path, displayName(path)), path);
}

std::unique_ptr<AudioFileReader> AudioFileReader::openDescriptor(int fd, const std::string& path) {
    const Descriptor file(fd);
    const std::string name = displayName(path);
    checkNotEmpty(file.get(), name);
    checkChunks(file.get(), name);
    checkDeclaredRate(file.get(), name);

    SndfileReader::Refusal refusal;
    if (auto reader = SndfileReader::open(duplicate(file.get(), name), refusal)) {
        if (!reader->lengthKnown() || reader->headerPromisesMore()) {
            refuseCutShort(name);
        }
        checkComplete(*reader, name);
        return reader;
    }
    if (refusal.code == SF_ERR_SYSTEM) {
        refuse(Kind::Unreadable, name, fmt::format("could not be read: {}.", refusal.text));
    }
    if (refusal.code == SF_ERR_MALFORMED_FILE) {
        // libsndfile knows the format and found the file broken (a cut-off CAF, say); FFmpeg
        // would play what is left of it without a word.
        refuse(Kind::Damaged, name, fmt::format("is damaged or cut short ({}).", refusal.text));
    }
    // Unknown to libsndfile (MP4/M4A above all), or a coding it lacks: FFmpeg's turn.
    auto reader = openWithFFmpeg(file.get(), path, name);
    checkComplete(*reader, name);
    return reader;
}

} // namespace koru::platform
