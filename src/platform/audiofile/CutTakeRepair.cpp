/*
 * Mends the length fields of a WAV, AIFF/AIFC or CAF recording that was cut off before its writer
 * last updated them, so that the header covers the whole frames actually on disk. repairCutTake
 * vets the path and the opened descriptor, reads the first 12 bytes and hands the file to a
 * per-format routine. Each routine walks chunks to the format chunk and then the audio chunk, and
 * uses audioEnd to find where the audio really stops. A header that already matches gives Whole.
 * Otherwise the file is truncated to whole frames when nothing follows the audio, its lengths are
 * rewritten and it is fsynced.
 */
#include "platform/audiofile/CutTakeRepair.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace koru::platform {

namespace {

using Outcome = CutTakeRepair::Outcome;

// Builds a result carrying only an outcome and a reason; failed, notTheTake and notRepairable
// differ only in the outcome, and frames and rate keep CutTakeRepair's default values.
CutTakeRepair failed(std::string why) {
    CutTakeRepair result;
    result.outcome = Outcome::Failed;
    result.why = std::move(why);
    return result;
}

CutTakeRepair notTheTake(std::string why) {
    CutTakeRepair result;
    result.outcome = Outcome::NotTheTake;
    result.why = std::move(why);
    return result;
}

CutTakeRepair notRepairable(std::string why) {
    CutTakeRepair result;
    result.outcome = Outcome::NotRepairable;
    result.why = std::move(why);
    return result;
}

// Little-endian read; le32 builds on le16, so the bytes 01 02 03 04 give 0x04030201.
std::uint32_t le16(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
}
std::uint32_t le32(const unsigned char* p) {
    return le16(p) | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint32_t be16(const unsigned char* p) {
    return std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]);
}
// Big-endian reads composed from the 16-bit one; be64 puts the first four bytes in the high word.
std::uint32_t be32(const unsigned char* p) {
    return be16(p) << 16 | be16(p + 2);
}
std::uint64_t be64(const unsigned char* p) {
    return std::uint64_t(be32(p)) << 32 | be32(p + 4);
}

// Owns one descriptor and closes it on destruction when it is non-negative; copying is deleted so
// it is closed once. All I/O is positioned, so no call moves or depends on the file offset.
class File {
public:
    explicit File(int fd) : mFd(fd) {}
    ~File() {
        if (mFd >= 0)
            ::close(mFd);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Loops pread until all `size` bytes arrive, retrying on EINTR. An error or a zero read (end
    // of file) returns false, so asking for bytes past the end is a failure, and errno is left for
    // ioError.
    bool readAt(void* out, std::size_t size, std::uint64_t at) const {
        auto* bytes = static_cast<unsigned char*>(out);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(mFd, bytes + done, size - done, off_t(at + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += std::size_t(n);
        }
        return true;
    }
    // Same loop as readAt with pwrite; a zero-byte write is treated as failure rather than retried
    // forever.
    bool writeAt(const void* data, std::size_t size, std::uint64_t at) const {
        const auto* bytes = static_cast<const unsigned char*>(data);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(mFd, bytes + done, size - done, off_t(at + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += std::size_t(n);
        }
        return true;
    }
    // Stores the low byte first, the order RIFF fields use.
    bool writeLe32(std::uint32_t value, std::uint64_t at) const {
        const unsigned char bytes[4] = {
            static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
        return writeAt(bytes, 4, at);
    }
    bool writeBe32(std::uint32_t value, std::uint64_t at) const {
        const unsigned char bytes[4] = {
            static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
        return writeAt(bytes, 4, at);
    }
    // High word at `at`, low word at `at + 4`; the low word is not written if the high one fails.
    bool writeBe64(std::uint64_t value, std::uint64_t at) const {
        return writeBe32(std::uint32_t(value >> 32), at) && writeBe32(std::uint32_t(value), at + 4);
    }
    // Cuts the file to `audioStart` + `audioBytes` and adds the pad byte an odd chunk needs.
    bool cutTo(std::uint64_t audioStart, std::uint64_t audioBytes, bool padOdd) const {
        // Truncation drops everything after the audio, so callers use it only when no chunks
        // follow. Example: start 44, 1001 bytes, pad: the file is cut to 1045 and a zero is
        // written at 1045, leaving 1046 bytes.
        if (::ftruncate(mFd, off_t(audioStart + audioBytes)) != 0)
            return false;
        if (padOdd && audioBytes % 2 != 0) {
            const unsigned char zero = 0;
            return writeAt(&zero, 1, audioStart + audioBytes);
        }
        return true;
    }
    bool sync() const { return ::fsync(mFd) == 0; }

private:
    int mFd;
};

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
std::string ioError(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Reports the file as already complete; nothing was written to it.
CutTakeRepair whole(std::uint64_t frames, double rate) {
    return CutTakeRepair{Outcome::Whole, frames, rate,
                         "its header already named all of its audio, so there was nothing to mend"};
}

// How a format frames its chunks: a four-character name, then the length (32 bits, or 64 in
// CAF) in the format's byte order; RIFF and IFF chunks of odd length are followed by a pad byte.
struct ChunkLayout {
    // 8 for RIFF and IFF, 12 for CAF; chunkLength also uses it to tell the 64-bit CAF length
    // apart.
    std::uint32_t headerBytes;
    bool bigEndian;
    // Whether a chunk of odd length is followed by one unused byte that its length does not count.
    bool padOdd;
};
constexpr ChunkLayout kRiffChunks{8, false, true};
constexpr ChunkLayout kIffChunks{8, true, true};
constexpr ChunkLayout kCafChunks{12, true, false};

// Accepts four printable ASCII bytes (0x20 to 0x7e) whose first is not a space, so "fmt " passes
// and " abc" does not. The caller must have four readable bytes at `p`.
bool isChunkName(const unsigned char* p) {
    if (p[0] == ' ')
        return false;
    return std::all_of(p, p + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

// The length sits right after the four-byte name: 64-bit big-endian for 12-byte headers, otherwise
// 32-bit in the layout's byte order.
std::uint64_t chunkLength(const ChunkLayout& layout, const unsigned char* head) {
    if (layout.headerBytes == 12)
        return be64(head + 4);
    return layout.bigEndian ? be32(head + 4) : le32(head + 4);
}

// Whether well-formed chunks run from `at` (whose header `head` holds) to the end of the file:
// each a name of printable characters and a length that stays within the file. A last chunk
// may lack its pad byte.
bool chunksRunToEnd(const File& file, const ChunkLayout& layout, std::uint64_t at,
                    const unsigned char* head, std::uint64_t fileSize) {
    // Sized for the largest header, CAF's 12 bytes.
    unsigned char next[12];
    // The walk is bounded; a run longer than the limit counts as no run at all.
    for (int chunk = 0; chunk < kMaxCutTakeHeaderChunks; ++chunk) {
        if (!isChunkName(head))
            return false;
        const std::uint64_t length = chunkLength(layout, head);
        // Compared as a subtraction so that a huge length, such as an all-ones CAF length, cannot
        // wrap `at` past the end. This relies on the caller and the check below guaranteeing that
        // a whole header fits at `at`.
        if (length > fileSize - at - layout.headerBytes)
            return false;
        at += layout.headerBytes + length;
        // Landing exactly on the end, including an odd last chunk whose pad byte is absent, proves
        // the run.
        if (at == fileSize)
            return true;
        // Skips the pad byte of an odd chunk without checking its value; reaching the end there
        // also proves the run.
        if (layout.padOdd && length % 2 != 0 && ++at == fileSize)
            return true;
        // Fewer bytes left than a header breaks the run.
        if (fileSize - at < layout.headerBytes || !file.readAt(next, layout.headerBytes, at))
            return false;
        head = next;
    }
    return false;
}

// Where the audio that starts at `start` ends: at the first well-formed chunk header from where
// its header says it ends (from its start when that lies past the end of the file) whose chunks
// run to the end of the file, or at the end of the file. The recorder never writes after its
// audio, so in a cut take only a few seconds past the last header update are looked through.
std::optional<std::uint64_t> audioEnd(const File& file, const ChunkLayout& layout,
                                      std::uint64_t start, std::uint64_t namedEnd,
                                      std::uint64_t fileSize) {
    // Scans in blocks of 1 MiB.
    constexpr std::size_t kBlockBytes = std::size_t(1) << 20;
    const std::uint32_t head = layout.headerBytes;
    // With pad bytes, an odd audio length whose pad was never written names one byte past the end.
    if (layout.padOdd && namedEnd == fileSize + 1)
        namedEnd = fileSize; // odd audio whose pad byte was left out
    std::vector<unsigned char> block;
    // The search starts where the header says the audio ends when that lies inside the file, else
    // back at the audio's start. It continues while a whole header still fits before the end.
    for (std::uint64_t at = namedEnd <= fileSize ? namedEnd : start; at + head <= fileSize;) {
        // Each block holds head − 1 extra bytes so every tested position has its whole header
        // inside the block. With 8-byte headers a full block is 1048583 bytes, testing 1048576
        // positions and advancing 1 MiB. With 20 bytes left it tests 13 positions, and the loop
        // then stops.
        const auto want =
            std::size_t(std::min<std::uint64_t>(kBlockBytes + head - 1, fileSize - at));
        block.resize(want);
        if (!file.readAt(block.data(), want, at))
            return std::nullopt;
        const std::size_t positions = want - head + 1; // each with a whole header in the block
        for (std::size_t i = 0; i < positions; ++i)
            if (isChunkName(&block[i]) && chunksRunToEnd(file, layout, at + i, &block[i], fileSize))
                return at + i;
        at += positions;
    }
    // No run of chunks was found, so the audio is taken to reach the end of the file.
    return fileSize;
}

// Whether audio of `named` bytes, as a header says, is the `span` bytes up to the next chunk or
// the end of the file; odd audio in RIFF and IFF is followed by a pad byte.
bool namesItsAudio(std::uint64_t named, std::uint64_t span, bool padOdd) {
    // Example with pad bytes: 1001 named bytes match a span of 1001 or 1002; 1000 named bytes
    // match only 1000.
    return named == span || (padOdd && named % 2 == 1 && named + 1 == span);
}

// The whole frames in the `span` bytes after the audio's start. With chunks after the audio they
// must fill it to them (with the pad byte), for those chunks are kept in place.
std::optional<std::uint64_t> framesIn(std::uint64_t span, std::uint32_t frameBytes, bool padOdd,
                                      bool chunksFollow) {
    // frameBytes must be non-zero; each caller refuses a zero frame size before getting here.
    const std::uint64_t frames = span / frameBytes;
    const std::uint64_t bytes = frames * frameBytes;
    // Example with 4-byte frames: span 1003 gives 250 frames when nothing follows, and the 3 stray
    // bytes are later cut. With chunks following, the span must be exactly 1000, because those
    // chunks cannot be moved.
    if (chunksFollow && span != bytes + (padOdd ? bytes % 2 : 0))
        return std::nullopt;
    return frames;
}

constexpr const char* kNoWholeFramesBeforeChunks =
    "chunks follow its audio, and the audio before them is no whole number of frames";

CutTakeRepair repairWave(const File& file, std::uint64_t fileSize) {
    // Skips the RIFF header: name, file length and form type.
    std::uint64_t at = 12;
    std::uint32_t blockAlign = 0;
    double rate = 0.0;
    std::optional<std::uint64_t> factAt;
    // A failed header read means the walk fell off the end without meeting an audio chunk.
    for (int chunk = 0;; ++chunk) {
        if (chunk >= kMaxCutTakeHeaderChunks)
            return failed("its header has more chunks than the recorder writes");
        unsigned char head[8];
        if (!file.readAt(head, 8, at))
            return failed("it holds no audio chunk");
        const std::uint32_t size = le32(head + 4);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            unsigned char fmt[16];
            if (size < 16 || !file.readAt(fmt, 16, at + 8))
                return failed("its format chunk is cut short");
            // Sample rate and block align, the bytes one frame takes, from their places in the
            // format body; a later format chunk replaces an earlier one.
            rate = le32(fmt + 4);
            blockAlign = le16(fmt + 12);
        } else if (std::memcmp(head, "fact", 4) == 0 && size >= 4) {
            // Remembers where the fact chunk's frame count lies so it can be rewritten; shorter
            // fact chunks are ignored.
            factAt = at + 8;
        } else if (std::memcmp(head, "data", 4) == 0) {
            // Zero means either that no format chunk came first or that it named no frame size;
            // either way frames cannot be counted.
            if (blockAlign == 0)
                return failed("its audio chunk comes before its format, or no frame size");
            const std::uint64_t start = at + 8;
            const std::optional<std::uint64_t> end =
                audioEnd(file, kRiffChunks, start, start + size + (size & 1), fileSize);
            if (!end)
                return failed(ioError("it could not be read"));
            const std::uint64_t span = *end - start;
            // Whole only when the named length is a whole number of frames and exactly fills the
            // bytes up to the next chunk or the end.
            if (size % blockAlign == 0 && namesItsAudio(size, span, true))
                return whole(size / blockAlign, rate);
            const bool chunksFollow = *end < fileSize;
            const auto frames = framesIn(span, blockAlign, true, chunksFollow);
            if (!frames)
                return failed(kNoWholeFramesBeforeChunks);
            const std::uint64_t bytes = *frames * blockAlign;
            // When chunks follow, the file keeps its size, so RIFF covers to the end; otherwise it
            // ends at the cut audio plus its pad.
            const std::uint64_t riffEnd = chunksFollow ? fileSize : start + bytes + bytes % 2;
            // RIFF counts the bytes after its own 8-byte header, and the data length can be no
            // larger, so both fit in 32 bits when this passes.
            if (riffEnd - 8 > 0xFFFFFFFFu)
                return failed("it holds more audio than a WAV header can count (4 GiB)");
            // Cut first, then data length, RIFF length and fact count, then fsync. Example: start
            // 44, block align 4, 1047-byte file, nothing following: 250 frames, cut to 1044, data
            // 1000, RIFF 1036, fact 250.
            if ((!chunksFollow && !file.cutTo(start, bytes, true)) ||
                !file.writeLe32(std::uint32_t(bytes), at + 4) ||
                !file.writeLe32(std::uint32_t(riffEnd - 8), 4) ||
                (factAt && !file.writeLe32(std::uint32_t(*frames), *factAt)) || !file.sync())
                return failed(ioError("its header could not be written"));
            return CutTakeRepair{Outcome::Repaired, *frames, rate, {}};
        }
        // Header, body and pad byte, summed in 64 bits so a length near 4 GiB does not wrap.
        at += 8 + std::uint64_t(size) + (size & 1);
    }
}

// Bytes a frame takes in an AIFF or AIFC file; 0 for a coding whose frames are not whole bytes.
std::uint32_t aiffFrameBytes(std::int32_t channels, std::int32_t bits, const char* coding) {
    // Channels and bits arrive as signed 16-bit values, so zero or negative ones give no frame
    // size.
    if (channels <= 0 || bits <= 0)
        return 0;
    const auto is = [coding](const char* tag) { return std::memcmp(coding, tag, 4) == 0; };
    std::uint32_t sample = 0;
    // Uncompressed codings round bits up to whole bytes: 24 bits take 3 and 12 bits take 2. A
    // coding outside these lists leaves the sample at 0, so the result is 0. Example: 2 channels
    // of 16-bit NONE take 4 bytes.
    if (is("NONE") || is("twos") || is("sowt") || is("raw "))
        sample = std::uint32_t(bits + 7) / 8;
    else if (is("in24"))
        sample = 3;
    else if (is("in32") || is("fl32") || is("FL32"))
        sample = 4;
    else if (is("fl64") || is("FL64"))
        sample = 8;
    return sample * std::uint32_t(channels);
}

double aiffRate(const unsigned char* ext) {
    // The 80-bit extended float: sign bit dropped, a 15-bit exponent biased by 16383 and a 64-bit
    // mantissa with an explicit integer bit. For 44100 the exponent is 0x400E and the mantissa
    // 0xAC44 shifted left 48, giving 0xAC44 × 2^48 × 2^−48.
    const int exponent = (int(ext[0] & 0x7f) << 8) | ext[1];
    const double value = std::ldexp(double(be64(ext + 2)), exponent - 16383 - 63);
    return std::isfinite(value) ? value : 0.0;
}

CutTakeRepair repairAiff(const File& file, std::uint64_t fileSize, bool aifc) {
    // Skips the FORM header: name, length and form type.
    std::uint64_t at = 12;
    std::optional<std::uint64_t> commAt;
    std::uint32_t frameBytes = 0;
    std::uint64_t declaredFrames = 0;
    double rate = 0.0;
    for (int chunk = 0;; ++chunk) {
        if (chunk >= kMaxCutTakeHeaderChunks)
            return failed("its header has more chunks than the recorder writes");
        unsigned char head[8];
        if (!file.readAt(head, 8, at))
            return failed("it holds no audio chunk");
        const std::uint32_t size = be32(head + 4);
        if (std::memcmp(head, "COMM", 4) == 0) {
            // The COMM body is channels (2 bytes), frame count (4), bits (2) and the 10-byte rate;
            // AIFC adds a four-character coding at byte 18.
            unsigned char comm[22];
            const std::size_t need = aifc ? 22 : 18;
            if (size < need || !file.readAt(comm, need, at + 8))
                return failed("its format chunk is cut short");
            // Plain AIFF has no coding field and is read as uncompressed.
            const char* coding = aifc ? reinterpret_cast<const char*>(comm + 18) : "NONE";
            frameBytes =
                aiffFrameBytes(std::int16_t(be16(comm)), std::int16_t(be16(comm + 6)), coding);
            if (frameBytes == 0)
                return failed("its format chunk names no frame size the recorder writes");
            rate = aiffRate(comm + 8);
            declaredFrames = be32(comm + 2);
            // The body start is kept because the frame count at its byte 2 is rewritten on repair.
            commAt = at + 8;
        } else if (std::memcmp(head, "SSND", 4) == 0) {
            if (!commAt)
                return failed("its audio chunk comes before its format");
            // The SSND body opens with a 4-byte offset and a 4-byte block size; the audio begins
            // `offset` bytes after them.
            unsigned char offset[4];
            if (!file.readAt(offset, 4, at + 8))
                return failed("its audio chunk is cut short");
            const std::uint64_t start = at + 16 + be32(offset);
            if (start > fileSize)
                return failed("its audio chunk is cut short");
            const std::optional<std::uint64_t> end =
                audioEnd(file, kIffChunks, start, at + 8 + size + (size & 1), fileSize);
            if (!end)
                return failed(ioError("it could not be read"));
            const std::uint64_t span = *end - start;
            // Some writers count the pad byte in the chunk's length, so the frame count is the
            // header's word on a finished file.
            const std::uint64_t named = declaredFrames * frameBytes;
            const std::uint64_t audioChunk =
                std::uint64_t(size) - std::min<std::uint64_t>(size, 8 + be32(offset));
            // Whole when the chunk length matches the declared frames, with or without the pad
            // counted, and those frames exactly fill the span.
            if ((audioChunk == named || audioChunk == named + named % 2) &&
                namesItsAudio(named, span, true))
                return whole(declaredFrames, rate);
            const bool chunksFollow = *end < fileSize;
            const auto frames = framesIn(span, frameBytes, true, chunksFollow);
            if (!frames)
                return failed(kNoWholeFramesBeforeChunks);
            const std::uint64_t bytes = *frames * frameBytes;
            const std::uint64_t formEnd = chunksFollow ? fileSize : start + bytes + bytes % 2;
            if (formEnd - 8 > 0xFFFFFFFFu)
                return failed("it holds more audio than an AIFF header can count (4 GiB)");
            // Writes the SSND length (8 + offset + audio bytes), the COMM frame count and the FORM
            // length, then fsyncs.
            if ((!chunksFollow && !file.cutTo(start, bytes, true)) ||
                !file.writeBe32(std::uint32_t(start - at - 8 + bytes), at + 4) ||
                !file.writeBe32(std::uint32_t(*frames), *commAt + 2) ||
                !file.writeBe32(std::uint32_t(formEnd - 8), 4) || !file.sync())
                return failed(ioError("its header could not be written"));
            return CutTakeRepair{Outcome::Repaired, *frames, rate, {}};
        }
        at += 8 + std::uint64_t(size) + (size & 1);
    }
}

CutTakeRepair repairCaf(const File& file, std::uint64_t fileSize) {
    // Skips the 8-byte CAF file header; CAF has no length for the whole file, so only the data
    // chunk is rewritten.
    std::uint64_t at = 8;
    std::uint32_t frameBytes = 0;
    double rate = 0.0;
    for (int chunk = 0;; ++chunk) {
        if (chunk >= kMaxCutTakeHeaderChunks)
            return failed("its header has more chunks than the recorder writes");
        unsigned char head[12];
        if (!file.readAt(head, 12, at))
            return failed("it holds no audio chunk");
        const std::uint64_t size = be64(head + 4);
        if (std::memcmp(head, "desc", 4) == 0) {
            // The format body starts with the sample rate as a big-endian 64-bit float, the format
            // name at byte 8 and bytes per packet at byte 16, which for linear PCM is one frame.
            unsigned char desc[32];
            if (size < 32 || !file.readAt(desc, 32, at + 12))
                return failed("its format chunk is cut short");
            if (std::memcmp(desc + 8, "lpcm", 4) != 0)
                return notRepairable(
                    "its compressed packets are listed only when the take ends (the packet "
                    "table), and without that list they cannot be found in the file");
            std::uint64_t bits = be64(desc);
            double value = 0.0;
            // The rate's bits are copied into a double rather than converted; a non-finite value
            // becomes 0.
            std::memcpy(&value, &bits, sizeof value);
            rate = std::isfinite(value) ? value : 0.0;
            frameBytes = be32(desc + 16);
            if (frameBytes == 0)
                return failed("its format chunk names no frame size");
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (frameBytes == 0)
                return failed("its audio chunk comes before its format");
            // The data body opens with a 4-byte edit count that its length includes.
            const std::uint64_t start = at + 16; // after the edit count
            if (start > fileSize)
                return failed("its audio chunk is cut short");
            // A length of -1 (or any past the end) says the audio runs to the end of the file.
            const std::uint64_t namedEnd = size >= 4 && size <= fileSize ? at + 12 + size : ~0ull;
            const std::optional<std::uint64_t> end =
                audioEnd(file, kCafChunks, start, namedEnd, fileSize);
            if (!end)
                return failed(ioError("it could not be read"));
            const std::uint64_t span = *end - start;
            // Whole only with a usable length whose audio, the length less the edit count, is
            // whole frames exactly reaching the next chunk or the end.
            if (namedEnd != ~0ull && (size - 4) % frameBytes == 0 &&
                namesItsAudio(size - 4, span, false))
                return whole((size - 4) / frameBytes, rate);
            const bool chunksFollow = *end < fileSize;
            const auto frames = framesIn(span, frameBytes, false, chunksFollow);
            if (!frames)
                return failed(kNoWholeFramesBeforeChunks);
            const std::uint64_t bytes = *frames * frameBytes;
            // The new length counts the edit count as well as the audio.
            if ((!chunksFollow && !file.cutTo(start, bytes, false)) ||
                !file.writeBe64(4 + bytes, at + 4) || !file.sync())
                return failed(ioError("its header could not be written"));
            return CutTakeRepair{Outcome::Repaired, *frames, rate, {}};
        } else if (size > fileSize) {
            return failed("a chunk of its header runs past the end of the file");
        }
        // CAF chunks carry no pad byte.
        at += 12 + size;
    }
}

} // namespace

CutTakeRepair repairCutTake(const std::string& path, const std::optional<FileIdentity>& recorded) {
    // Asked of the name first, without following it: even opening a device can do something.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0)
        return failed(ioError("it could not be opened"));
    if (S_ISLNK(named.st_mode))
        return notTheTake("it is a symbolic link, not the file the recorder wrote");
    if (!S_ISREG(named.st_mode))
        return notTheTake("it is not an ordinary file, so not the file the recorder wrote");
    // No link followed here either: the name may have changed since it was asked.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP)
        return notTheTake("it is a symbolic link, not the file the recorder wrote");
    if (fd < 0)
        return failed(ioError("it could not be opened"));
    // From here the descriptor is closed on every return.
    const File file(fd);
    struct stat info {};
    // The opened file is checked again, since the name may point elsewhere than it did at the
    // lstat.
    if (::fstat(fd, &info) != 0)
        return failed(ioError("it could not be read"));
    if (!S_ISREG(info.st_mode))
        return notTheTake("it is not an ordinary file, so not the file the recorder wrote");
    // Device and inode must match the recorded file; with no recorded identity the check is
    // skipped.
    if (recorded &&
        !(*recorded == FileIdentity{std::uint64_t(info.st_dev), std::uint64_t(info.st_ino)}))
        return notTheTake("it is another file than the one recorded: it was replaced since the "
                          "take began");
    // Twelve bytes cover every tag tested: a name at 0, the form type at 8 and MP4's ftyp at 4;
    // shorter files fail.
    unsigned char head[12] = {};
    if (!file.readAt(head, sizeof head, 0))
        return failed("it is shorter than any header");
    // The size is taken once from fstat, and every later bound is measured against it.
    const std::uint64_t size = std::uint64_t(info.st_size);
    if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0)
        return repairWave(file, size);
    if (std::memcmp(head, "FORM", 4) == 0 && std::memcmp(head + 8, "AIFF", 4) == 0)
        return repairAiff(file, size, false);
    if (std::memcmp(head, "FORM", 4) == 0 && std::memcmp(head + 8, "AIFC", 4) == 0)
        return repairAiff(file, size, true);
    if (std::memcmp(head, "caff", 4) == 0)
        return repairCaf(file, size);
    // An MP4 file begins with a box whose name, after its 4-byte length, is ftyp.
    if (std::memcmp(head + 4, "ftyp", 4) == 0)
        return notRepairable("the index of its compressed frames (the MP4 sample tables) is "
                             "written only when the take ends, and without it the frames cannot "
                             "be found in the file");
    return failed("it is not a file the recorder writes");
}

} // namespace koru::platform
