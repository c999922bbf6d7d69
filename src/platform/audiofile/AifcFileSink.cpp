/*
 * Writes interleaved float frames as big-endian signed integer PCM into an AIFC file with the
 * "NONE" compression type, using plain POSIX calls. openAifcFileSink checks the format, creates or
 * erases the file, and calls begin(), which writes the 86-byte header and seeks past it. Each
 * write() converts a block, appends it and adds the bytes that landed to mDataBytes, and the
 * header is rewritten in place with pwrite every 131072 frames. finish() cuts off any partial
 * frame, adds the pad byte, writes the final header, then syncs and closes. After the first failed
 * write, mFailed makes every later write() return false.
 */
#include "platform/audiofile/AifcFileSink.h"

#include "platform/audiofile/AiffExtended.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace koru::platform {

namespace {

// FORM header, FVER, COMM with the compression name, and the SSND chunk's own fields.
constexpr std::size_t kHeaderBytes = 86;
constexpr std::uint32_t kAifcVersion1 = 0xA2805140;
constexpr char kCompressionName[] = "not compressed";
// Every chunk size in the container is 32 bits wide.
constexpr std::uint64_t kLargestForm = 0xFFFFFFFFu;
// 131072 frames between header rewrites; at 48000 Hz that is about 2.7 seconds of audio.
constexpr std::uint64_t kHeaderUpdateFrames = 1u << 17;

void put16(unsigned char* out, std::uint32_t value) {
    out[0] = static_cast<unsigned char>(value >> 8);
    out[1] = static_cast<unsigned char>(value);
}

void put32(unsigned char* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

void putTag(unsigned char* out, const char* tag) {
    std::memcpy(out, tag, 4);
}

// Bytes written before the first error (all of them when there was none).
std::uint64_t writeAll(int fd, const unsigned char* data, std::uint64_t size) {
    // Retries on EINTR and stops on any other error or a zero-byte write, returning the partial
    // count so the caller can account for bytes that did reach the file.
    std::uint64_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, std::size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += std::uint64_t(n);
    }
    return done;
}

class AifcFileSink final : public AudioFileSink {
public:
    // mScale is 2^(bitDepth−1), the magnitude of full scale: 32768 for 16 bits, 8388608 for 24.
    AifcFileSink(int fd, std::uint32_t bitDepth, std::uint32_t channels, double sampleRate)
        : mFd(fd), mBytesPerSample(bitDepth / 8), mChannels(channels), mSampleRate(sampleRate),
          mScale(std::ldexp(1.0, int(bitDepth) - 1)) {}
    ~AifcFileSink() override {
        if (mFd >= 0)
            finish();
    }

    // The samples follow the header; the header itself is only ever rewritten in place.
    bool begin() { return writeHeader() && ::lseek(mFd, off_t(kHeaderBytes), SEEK_SET) >= 0; }

    bool writeHeader() {
        std::array<unsigned char, kHeaderBytes> h{};
        // Chunks must have even length, so an odd data size gets one pad byte counted in FORM. For
        // example, 8-bit mono with 3 frames gives 3 bytes, pad 1, and FORM size 78 + 3 + 1 = 82.
        const std::uint64_t pad = mDataBytes % 2;
        putTag(&h[0], "FORM");
        put32(&h[4], std::uint32_t(kHeaderBytes - 8 + mDataBytes + pad));
        putTag(&h[8], "AIFC");
        putTag(&h[12], "FVER");
        put32(&h[16], 4);
        put32(&h[20], kAifcVersion1);
        putTag(&h[24], "COMM");
        // 38 = channels 2 + frames 4 + bits 2 + rate 10 + type 4 + count byte 1 + 14 name bytes +
        // 1 pad, which puts SSND at byte 70.
        put32(&h[28], 38);
        put16(&h[32], mChannels);
        // Integer division drops a partial frame left by a short write.
        put32(&h[34], std::uint32_t(mDataBytes / frameBytes()));
        put16(&h[38], mBytesPerSample * 8);
        const auto rate = aiffExtended(mSampleRate);
        std::copy(rate.begin(), rate.end(), &h[40]);
        putTag(&h[50], "NONE");
        h[54] = static_cast<unsigned char>(sizeof kCompressionName - 1);
        std::memcpy(&h[55], kCompressionName, sizeof kCompressionName - 1); // pad byte at 69
        putTag(&h[70], "SSND");
        // The size covers SSND's 8 bytes of offset and block size plus the samples, not the pad
        // byte.
        put32(&h[74], std::uint32_t(8 + mDataBytes));
        // offset and block size stay 0
        return ::pwrite(mFd, h.data(), h.size(), 0) == ssize_t(h.size());
    }

    bool write(const float* interleaved, std::uint64_t frames) override {
        if (mFd < 0 || mFailed)
            return false;
        const std::uint64_t bytes = frames * frameBytes();
        // A FORM larger than 4 GiB cannot be described; the recording stops with an error.
        if (kHeaderBytes - 8 + mDataBytes + bytes + 1 > kLargestForm) {
            // The +1 in the test reserves the possible pad byte, so the FORM size finish() writes
            // still fits in 32 bits.
            mFailed = true;
            return false;
        }
        // The buffer only grows and is reused by later calls of the same or smaller size.
        if (mBytes.size() < bytes)
            mBytes.resize(bytes);
        const std::uint64_t samples = frames * mChannels;
        unsigned char* out = mBytes.data();
        for (std::uint64_t i = 0; i < samples; ++i, out += mBytesPerSample)
            putSample(out, interleaved[i]);
        const std::uint64_t done = writeAll(mFd, mBytes.data(), bytes);
        // Partial bytes are counted too, so finish() knows how far to truncate.
        mDataBytes += done;
        if (done != bytes) {
            mFailed = true;
            return false;
        }
        mSinceHeader += frames;
        if (mSinceHeader >= kHeaderUpdateFrames) {
            mSinceHeader = 0;
            if (!writeHeader()) {
                mFailed = true;
                return false;
            }
        }
        return true;
    }

    bool finish() override {
        if (mFd < 0)
            return false;
        bool ok = true;
        // A failed write may have left part of a frame behind.
        const std::uint64_t whole = mDataBytes / frameBytes() * frameBytes();
        if (whole != mDataBytes) {
            ok = ::ftruncate(mFd, off_t(kHeaderBytes + whole)) == 0;
            mDataBytes = whole;
        }
        // Only 8-bit samples with an odd channel count can leave an odd size.
        if (mDataBytes % 2 != 0) {
            const unsigned char zero = 0;
            ok = ::pwrite(mFd, &zero, 1, off_t(kHeaderBytes + mDataBytes)) == 1 && ok;
        }
        // The call comes before && ok, so every closing step runs even after an earlier one
        // failed.
        ok = writeHeader() && ok;
        ok = ::fsync(mFd) == 0 && ok;
        ok = ::close(mFd) == 0 && ok;
        // Marks the sink closed, so a second finish() and the destructor do nothing.
        mFd = -1;
        return ok;
    }

private:
    std::uint64_t frameBytes() const { return std::uint64_t(mBytesPerSample) * mChannels; }

    // Rounds to the nearest step and clips at full scale, as libsndfile does for its files.
    void putSample(unsigned char* out, float sample) const {
        // 0.5 at 16 bits gives 16384; 1.0 gives 32768, which the clamp turns into 32767; NaN
        // becomes 0.
        double value = std::nearbyint(double(sample) * mScale);
        if (std::isnan(value))
            value = 0.0;
        const auto clipped = static_cast<std::int64_t>(std::clamp(value, -mScale, mScale - 1.0));
        // The cast keeps the two's-complement bits, and the loop stores the low bytes most
        // significant first; −1 at 16 bits becomes 0xFF 0xFF.
        const auto bits = static_cast<std::uint64_t>(clipped);
        for (std::uint32_t b = 0; b < mBytesPerSample; ++b)
            out[b] = static_cast<unsigned char>(bits >> (8 * (mBytesPerSample - 1 - b)));
    }

    int mFd;
    std::uint32_t mBytesPerSample;
    std::uint32_t mChannels;
    double mSampleRate;
    double mScale;
    std::vector<unsigned char> mBytes; // grows to the largest chunk once
    std::uint64_t mDataBytes = 0;      // sample bytes in the file
    std::uint64_t mSinceHeader = 0;
    bool mFailed = false;
};

} // namespace

std::unique_ptr<AudioFileSink> openAifcFileSink(const std::string& path, std::uint32_t bitDepth,
                                                std::uint32_t channels, double sampleRate) {
    // The channel count must fit the 16-bit COMM field.
    if ((bitDepth != 8 && bitDepth != 16 && bitDepth != 24 && bitDepth != 32) || channels == 0 ||
        channels > 0xFFFF || sampleRate < 1.0)
        throw std::runtime_error("unsupported sample format");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot create the file: ") + std::strerror(errno));
    auto sink = std::make_unique<AifcFileSink>(fd, bitDepth, channels, sampleRate);
    // On a throw the sink is destroyed, and its destructor runs finish() and closes the
    // descriptor; the created file stays on disk.
    if (!sink->begin())
        throw std::runtime_error(std::string("cannot write the file: ") + std::strerror(errno));
    return sink;
}

} // namespace koru::platform
