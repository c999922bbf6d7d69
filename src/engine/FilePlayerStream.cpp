/*
 * Turns a file reader's frames into stereo float frames at the output rate. readFile pulls blocks
 * in the file's own channel layout into mRaw and folds them into stereo in mIn, zeroing non-finite
 * samples. With loop on, it seeks the reader back to 0 and records where each wrap lands in output
 * frames. produce then either copies mIn straight out when the rates agree or runs it through a
 * libsamplerate converter. seek clears all per-position state, and any rate change must be
 * followed by one, which setOutputRate does.
 */
#include "FilePlayerStream.h"

#include <fmt/format.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace koru {

namespace {

// Sizes mRaw, mIn and mOut, and bounds both each file read and each converter call, so those
// buffers never need to grow.
constexpr std::int64_t kBlockFrames = 4096;

} // namespace

// mRaw holds one block in the file's own interleaved layout; the max keeps it non-empty if the
// reader reports no channels.
FilePlayerStream::FilePlayerStream(std::unique_ptr<platform::AudioFileReader> reader,
                                   double outputRate)
    : mReader(std::move(reader)), mOutputRate(outputRate),
      mRaw(std::size_t(kBlockFrames) * std::size_t(std::max(mReader->channels(), 1))),
      mIn(std::size_t(kBlockFrames) * kChannels), mOut(std::size_t(kBlockFrames) * kChannels) {
    // If this throws, construction fails; mConverter is still null on both throw paths, so nothing
    // leaks.
    makeConverter();
}

FilePlayerStream::~FilePlayerStream() {
    if (mConverter != nullptr) {
        src_delete(mConverter);
    }
}

bool FilePlayerStream::canConvert(double fileRate, double outputRate) {
    if (!std::isfinite(fileRate) || !std::isfinite(outputRate) || !(fileRate > 0.0) ||
        !(outputRate > 0.0)) {
        return false;
    }
    // Equal rates pass without asking libsamplerate, since they need no converter at all.
    return fileRate == outputRate || src_is_valid_ratio(outputRate / fileRate) != 0;
}

void FilePlayerStream::makeConverter() {
    if (mConverter != nullptr) {
        src_delete(mConverter);
        mConverter = nullptr;
    }
    if (!canConvert(fileRate(), mOutputRate)) {
        throw std::runtime_error(fmt::format(
            "the file's sample rate of {:g} Hz cannot be converted to the {:g} Hz the audio "
            "device runs at",
            fileRate(), mOutputRate));
    }
    // For example, 48000 / 44100 ≈ 1.088, so 4410 file frames become about 4800 output frames.
    mRatio = mOutputRate / fileRate();
    if (mOutputRate == fileRate()) {
        return; // frame for frame, bit for bit
    }
    int error = 0;
    // Two interleaved channels, because readFile has already folded the file into stereo.
    mConverter = src_new(SRC_SINC_MEDIUM_QUALITY, int(kChannels), &error);
    if (mConverter == nullptr) {
        throw std::runtime_error(std::string("rate converter: ") + src_strerror(error));
    }
}

void FilePlayerStream::fail(const char* why) {
    mFailed = true;
    // Only the first reason is kept; a later failure sets the flag but leaves the message.
    if (mFailure.empty()) {
        mFailure = why;
    }
}

// Clears everything tied to the old place, including queued wraps and mProduced, so wrap positions
// and produced() count from this seek. src_reset drops the converter's history so no old audio
// bleeds in.
bool FilePlayerStream::seek(std::int64_t frame) {
    mInAt = mInFrames = 0;
    mInputDone = false;
    mEnded = false;
    mFailed = false;
    mFailure.clear();
    mInputSinceSeek = 0.0;
    mProduced = 0;
    mWraps.clear();
    if (mConverter != nullptr) {
        src_reset(mConverter);
    }
    // For example, -5 becomes 0, and a frame past the end becomes fileFrames(), where the next
    // read gives 0 and the stream ends or wraps.
    frame = std::clamp<std::int64_t>(frame, 0, std::max<std::int64_t>(fileFrames(), 0));
    mReadAt = frame;
    if (!mReader->seek(frame)) {
        fail("the file could not be read at that place");
        mEnded = true;
        return false;
    }
    return true;
}

// The seek is needed because the new converter starts empty and mRatio has changed; if
// makeConverter throws, no seek happens.
bool FilePlayerStream::setOutputRate(double rate, std::int64_t frame) {
    mOutputRate = rate;
    makeConverter();
    return seek(frame);
}

std::vector<std::uint64_t> FilePlayerStream::takeWraps() {
    std::vector<std::uint64_t> wraps;
    wraps.swap(mWraps);
    return wraps;
}

// Appends up to `frames` stereo frames after the mInFrames already in mIn, wrapping to the start
// when looping, and returns how many were stored.
std::int64_t FilePlayerStream::readFile(std::int64_t frames) {
    const int channels = mReader->channels();
    std::int64_t total = 0;
    bool justWrapped = false;
    while (total < frames) {
        const std::int64_t got = mReader->read(mRaw.data(), frames - total);
        if (got < 0) {
            fail("an input/output error occurred while reading it");
            break;
        }
        // Opening read the last tenth of a second the file declares (a compressed one may end a
        // few frames either side of its length): a file that ends before that has lost its end
        // since.
        if (got == 0 &&
            mReadAt < fileFrames() - std::max<std::int64_t>(std::int64_t(fileRate() / 10.0), 1)) {
            fail("it ended early: the file was cut short or changed while it played");
            break;
        }
        if (got == 0) {
            // justWrapped stops an endless loop when seeking to 0 succeeds but the read still
            // gives nothing.
            if (!mLoop || justWrapped) {
                break; // the end, or a file that gives nothing even from its start
            }
            if (!mReader->seek(0)) {
                fail("the file could not be read from its start again");
                break;
            }
            mReadAt = 0;
            // The wrap is stored in output frames since the seek: 100000 file frames at ratio 2
            // give 200000.
            mWraps.push_back(std::uint64_t(std::llround(mInputSinceSeek * mRatio)));
            justWrapped = true;
            continue;
        }
        justWrapped = false;
        float* to = mIn.data() + std::size_t(mInFrames + std::size_t(total)) * kChannels;
        const float* from = mRaw.data();
        // A float file may hold NaN or infinities; they play as silence rather than reach the
        // converter (which would smear them) and every instrument behind it.
        const auto playable = [this](float sample) {
            if (std::isfinite(sample)) {
                return sample;
            }
            ++mInvalidSamples;
            return 0.0f;
        };
        // `from` steps by the file's channel count, so any channels beyond the first two are
        // skipped.
        for (std::int64_t i = 0; i < got; ++i, from += channels, to += kChannels) {
            to[0] = playable(from[0]);
            to[1] = channels > 1 ? playable(from[1]) : to[0];
        }
        total += got;
        mReadAt += got;
        mInputSinceSeek += double(got);
    }
    return total;
}

// Called only once mIn has been used up. It returns false on failure or end, which ends the stream
// for the caller.
bool FilePlayerStream::fillInput() {
    mInAt = mInFrames = 0;
    if (mFailed) {
        return false;
    }
    mInFrames = std::size_t(readFile(kBlockFrames));
    return mInFrames > 0;
}

// Used when the rates agree: it de-interleaves mIn into the two channel buffers and refills as it
// goes. It stops short only when fillInput gives nothing.
std::uint32_t FilePlayerStream::produceDirect(float* const* channels, std::uint32_t frames) {
    std::uint32_t done = 0;
    while (done < frames) {
        if (mInAt == mInFrames && !fillInput()) {
            mEnded = true;
            break;
        }
        const std::size_t take = std::min<std::size_t>(frames - done, mInFrames - mInAt);
        const float* from = mIn.data() + mInAt * kChannels;
        for (std::size_t i = 0; i < take; ++i) {
            channels[0][done + i] = from[kChannels * i];
            channels[1][done + i] = from[kChannels * i + 1];
        }
        mInAt += take;
        done += std::uint32_t(take);
    }
    return done;
}

std::uint32_t FilePlayerStream::produceConverted(float* const* channels, std::uint32_t frames) {
    std::uint32_t done = 0;
    while (done < frames) {
        // The converter may take only part of mIn per call, so refilling waits until it is all
        // used. Once input is done, calls go on with end_of_input set so the converter drains its
        // tail.
        if (mInAt == mInFrames && !mInputDone && !fillInput()) {
            mInputDone = true; // the converter gives out what it still holds
        }
        SRC_DATA data{};
        data.data_in = mIn.data() + mInAt * kChannels;
        data.input_frames = long(mInFrames - mInAt);
        data.data_out = mOut.data();
        // Capped at mOut's size in frames.
        data.output_frames = long(std::min<std::size_t>(frames - done, kBlockFrames));
        data.end_of_input = mInputDone ? 1 : 0;
        data.src_ratio = mRatio;
        if (src_process(mConverter, &data) != 0) {
            fail("the rate converter failed");
            mEnded = true;
            break;
        }
        mInAt += std::size_t(data.input_frames_used);
        for (long i = 0; i < data.output_frames_gen; ++i) {
            channels[0][done + i] = mOut[kChannels * std::size_t(i)];
            channels[1][done + i] = mOut[kChannels * std::size_t(i) + 1];
        }
        done += std::uint32_t(data.output_frames_gen);
        // Drained: no more output will come.
        if (data.output_frames_gen == 0 && mInputDone) {
            mEnded = true;
            break;
        }
    }
    return done;
}

std::uint32_t FilePlayerStream::produce(float* const* channels, std::uint32_t frames) {
    if (mEnded) {
        return 0;
    }
    const std::uint32_t done = mConverter != nullptr ? produceConverted(channels, frames)
                                                     : produceDirect(channels, frames);
    // mProduced is what fill subtracts from the FIFO write position to locate this seek's first
    // frame.
    mProduced += done;
    return done;
}

} // namespace koru
