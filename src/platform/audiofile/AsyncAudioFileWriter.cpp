/*
 * Creates file sinks and implements AsyncAudioFileWriter, a single-producer, single-consumer ring
 * between the audio thread and a writer thread. libsndfile's SndfileSink serves PCM in WAVE, AIFF,
 * CAF and float or little-endian AIFC, plus Apple Lossless in CAF, while big-endian integer AIFC
 * goes to openAifcFileSink. writeAsync stores frames at mHead; run() polls every 5 ms, and drain()
 * copies up to 4096 frames from mTail into mChunk and passes them to the sink. The first failure
 * sets mStatus for good, after which the writer thread drains and finishes the sink itself.
 * close() stops and joins the thread, finishes the sink if the thread has not, and checks the file
 * once more.
 */
#include "platform/audiofile/AsyncAudioFileWriter.h"

#include "platform/audiofile/AifcFileSink.h"

#include "platform/dispatch/ThreadEntry.h"
#include "platform/fourcc/FourCC.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace koru::platform {

namespace {

// Headers are rewritten this often, so a crash leaves a file that reads up to about here.
constexpr std::uint64_t kHeaderUpdateFrames = 1u << 17;
// Upper bound of one drain() step; mChunk is sized to hold this many frames.
constexpr std::uint32_t kChunkFrames = 4096;
// With kFileCheckPolls of 50 this gives a file check about every 250 ms.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

class SndfileSink final : public AudioFileSink {
public:
    // updateHeaders is false for the lossless sink, whose header is not rewritten mid-file.
    SndfileSink(SNDFILE* file, bool updateHeaders) : mFile(file), mUpdateHeaders(updateHeaders) {}
    ~SndfileSink() override {
        if (mFile)
            sf_close(mFile);
    }
    bool write(const float* interleaved, std::uint64_t frames) override {
        if (!mFile)
            return false;
        // A short count counts as failure; drain() then stops calling the sink.
        const sf_count_t done = sf_writef_float(mFile, interleaved, sf_count_t(frames));
        if (done != sf_count_t(frames))
            return false;
        mSinceHeader += frames;
        if (mUpdateHeaders && mSinceHeader >= kHeaderUpdateFrames) {
            mSinceHeader = 0;
            // The counter resets first, so the next update comes another 131072 frames later.
            sf_command(mFile, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        }
        return true;
    }
    bool finish() override {
        if (!mFile)
            return false;
        sf_write_sync(mFile);
        const int status = sf_close(mFile);
        mFile = nullptr;
        return status == 0;
    }

private:
    SNDFILE* mFile;
    bool mUpdateHeaders;
    std::uint64_t mSinceHeader = 0;
};

// Returns 0 for an unsupported depth, and the caller throws on that; 8-bit WAV uses unsigned
// samples, the other containers signed.
int subtypeFor(const PcmFileSpec& spec, int major) {
    if (spec.isFloat) {
        if (spec.bitDepth == 32)
            return SF_FORMAT_FLOAT;
        if (spec.bitDepth == 64)
            return SF_FORMAT_DOUBLE;
        return 0;
    }
    switch (spec.bitDepth) {
    case 8:
        return major == SF_FORMAT_WAV ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_S8;
    case 16:
        return SF_FORMAT_PCM_16;
    case 24:
        return SF_FORMAT_PCM_24;
    case 32:
        return SF_FORMAT_PCM_32;
    default:
        return 0;
    }
}

} // namespace

std::unique_ptr<AudioFileSink> openPcmFileSink(const std::string& path, const PcmFileSpec& spec) {
    int major = 0;
    int endian = SF_ENDIAN_FILE;
    if (spec.fileType == fourCC("WAVE")) {
        major = SF_FORMAT_WAV;
    } else if (spec.fileType == fourCC("AIFF")) {
        major = SF_FORMAT_AIFF;
        if (spec.isFloat || !spec.bigEndian)
            throw std::runtime_error("AIFF holds big-endian integer samples only");
    } else if (spec.fileType == fourCC("AIFC")) {
        // Big-endian integer AIFC bypasses libsndfile and gets its own checks in openAifcFileSink.
        if (spec.bigEndian && !spec.isFloat)
            return openAifcFileSink(path, spec.bitDepth, spec.channels, spec.sampleRate);
        // libsndfile writes floats and little-endian samples as AIFC ('fl32', 'fl64', 'sowt').
        major = SF_FORMAT_AIFF;
        endian = spec.bigEndian ? SF_ENDIAN_FILE : SF_ENDIAN_LITTLE; // both default to big
    } else if (spec.fileType == fourCC("caff")) {
        major = SF_FORMAT_CAF;
        endian = spec.bigEndian ? SF_ENDIAN_FILE : SF_ENDIAN_LITTLE; // both default to big
    } else {
        throw std::runtime_error("file type " + fourCCToString(spec.fileType).toStdString() +
                                 " is not written here");
    }
    const int subtype = subtypeFor(spec, major);
    if (subtype == 0 || spec.channels == 0 || spec.sampleRate < 1.0)
        throw std::runtime_error("unsupported sample format");

    SF_INFO info{};
    // Rounds to the nearest integer rate: 44099.5 gives 44100.
    info.samplerate = int(spec.sampleRate + 0.5);
    info.channels = int(spec.channels);
    info.format = major | subtype | endian;
    if (!sf_format_check(&info))
        throw std::runtime_error("libsndfile refuses format " + std::to_string(info.format));
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        throw std::runtime_error(std::string("cannot create the file: ") + sf_strerror(nullptr));
    // Without it a float above 1.0 wraps round to the other end of an integer file.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if (major == SF_FORMAT_WAV)
        sf_command(file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    return std::make_unique<SndfileSink>(file, true);
}

std::unique_ptr<AudioFileSink> openLosslessCafSink(const std::string& path, std::uint32_t channels,
                                                   double sampleRate) {
    // At most 8 channels for this encoder path.
    if (channels == 0 || channels > 8 || sampleRate < 1.0)
        throw std::runtime_error("unsupported lossless format");
    SF_INFO info{};
    info.samplerate = int(sampleRate + 0.5);
    info.channels = int(channels);
    info.format = SF_FORMAT_CAF | SF_FORMAT_ALAC_24;
    if (!sf_format_check(&info))
        throw std::runtime_error("libsndfile refuses format " + std::to_string(info.format));
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        throw std::runtime_error(std::string("cannot create the file: ") + sf_strerror(nullptr));
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The lossless encoder writes its packet table at the end: no header updates on the way.
    return std::make_unique<SndfileSink>(file, false);
}

// mMask rounds the ring up to a power of two of at least 1024 frames: 3000 gives 4096 (mask 4095)
// and 100 gives 1024; 0 channels becomes 1.
AsyncAudioFileWriter::AsyncAudioFileWriter(std::unique_ptr<AudioFileSink> sink,
                                           std::uint32_t channels, std::uint32_t ringFrames,
                                           FileCheck fileCheck)
    : mSink(std::move(sink)), mFileCheck(std::move(fileCheck)), mChannels(std::max(1u, channels)),
      mMask(std::bit_ceil(std::max(ringFrames, 1024u)) - 1) {
    // The ring is allocated here so writeAsync never allocates.
    mRing.assign(std::size_t(mMask + 1) * mChannels, 0.0f);
    mChunk.assign(std::size_t(kChunkFrames) * mChannels, 0.0f);
    // The thread starts only after the ring and chunk exist, since run() uses them.
    mThread = std::thread([this] {
        // If the error callback runs, the writer is marked SinkFailed.
        platform::runThreadBody(
            "File writer", [this] { run(); },
            [this](const std::string&) { fail(Status::SinkFailed); });
    });
}

AsyncAudioFileWriter::~AsyncAudioFileWriter() {
    close();
}

void AsyncAudioFileWriter::fail(Status status) {
    // compare_exchange from 0: only the first failure is kept, and later ones leave it unchanged.
    int expected = 0;
    mStatus.compare_exchange_strong(expected, int(status), std::memory_order_acq_rel);
}

bool AsyncAudioFileWriter::checkFile() {
    if (!mFileCheck)
        return true;
    const bool there = mFileCheck();
    mFileChecks.fetch_add(1, std::memory_order_acq_rel);
    if (there)
        return true;
    // The status first: whoever sees fileLost() also sees the writer failed.
    fail(Status::FileLost);
    // The status is stored before the flag, so any thread that sees fileLost() also sees a
    // failure.
    mFileLost.store(true, std::memory_order_release);
    return false;
}

AsyncAudioFileWriter::Status AsyncAudioFileWriter::writeAsync(const AudioBufferList* buffers,
                                                              const std::int32_t* map,
                                                              std::uint32_t frames) {
    // A failure is sticky: each later call returns it.
    const int current = mStatus.load(std::memory_order_acquire);
    if (current != 0)
        return Status(current);
    if (mStop.load(std::memory_order_acquire))
        return Status::Closed;
    const std::uint64_t head = mHead.load(std::memory_order_relaxed);
    const std::uint64_t tail = mTail.load(std::memory_order_acquire);
    // head − tail is the number of frames queued. With capacity 1024, head 1000 and tail 100, 900
    // frames are queued, so a 200-frame block (1100 > 1024) is refused whole and the writer fails
    // with Overflow.
    if (head - tail + frames > std::uint64_t(mMask) + 1) {
        fail(Status::Overflow);
        return Status::Overflow;
    }
    // A null list gives silence on every channel; a null map uses buffer k for channel k.
    const std::uint32_t available = buffers ? buffers->mNumberBuffers : 0;
    for (std::uint32_t k = 0; k < mChannels; ++k) {
        const std::int32_t source = map ? map[k] : std::int32_t(k);
        const float* in = nullptr;
        if (source >= 0 && std::uint32_t(source) < available) {
            const AudioBuffer& buffer = buffers->mBuffers[source];
            // Each buffer must hold at least `frames` floats; a shorter buffer gives silence.
            if (buffer.mData && buffer.mDataByteSize / sizeof(float) >= frames)
                in = static_cast<const float*>(buffer.mData);
        }
        for (std::uint32_t i = 0; i < frames; ++i) {
            const std::size_t slot = std::size_t((head + i) & mMask) * mChannels + k;
            mRing[slot] = in ? in[i] : 0.0f;
        }
    }
    // The release publishes the ring writes before the writer thread can see the new head.
    mHead.store(head + frames, std::memory_order_release);
    return Status::Ok;
}

bool AsyncAudioFileWriter::drain() {
    for (;;) {
        // Relaxed is enough, since only this thread stores mTail.
        const std::uint64_t tail = mTail.load(std::memory_order_relaxed);
        const std::uint64_t head = mHead.load(std::memory_order_acquire);
        if (head == tail)
            return true;
        const std::uint32_t count =
            std::uint32_t(std::min<std::uint64_t>(head - tail, kChunkFrames));
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t slot = std::size_t((tail + i) & mMask) * mChannels;
            std::memcpy(&mChunk[std::size_t(i) * mChannels], &mRing[slot],
                        mChannels * sizeof(float));
        }
        // Tail advances before the slow sink call, freeing ring space for the audio thread; the
        // frames are already copied into mChunk.
        mTail.store(tail + count, std::memory_order_release);
        if (!mSink->write(mChunk.data(), count)) {
            fail(Status::SinkFailed);
            return false;
        }
        // Counts only frames the sink accepted.
        mWritten.fetch_add(count, std::memory_order_release);
    }
}

void AsyncAudioFileWriter::run() {
    bool sinkOk = true;
    std::uint32_t polls = 0;
    while (!mStop.load(std::memory_order_acquire)) {
        // Once the sink has failed it is not called again, but file checks and the status test go
        // on.
        if (sinkOk)
            sinkOk = drain();
        if (++polls >= kFileCheckPolls) {
            polls = 0;
            if (!mFileLost.load(std::memory_order_acquire))
                checkFile();
        }
        // Any failure ends the loop, including Overflow from the audio thread and FileLost from
        // checkFile.
        if (mStatus.load(std::memory_order_acquire) != 0) {
            // Nothing more will come: finish the file now, so it reads whole before anyone
            // gets round to closing the writer.
            if (sinkOk)
                drain();
            // close() reads these two fields only after join(), which orders them.
            mFinishResult = mSink->finish();
            mFinished = true;
            return;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // On a normal stop the last frames are written here; finishing the sink is left to close().
    if (sinkOk)
        drain();
}

bool AsyncAudioFileWriter::close() {
    // Repeated calls return the first answer.
    if (mClosed)
        return mCloseResult;
    mClosed = true;
    mStop.store(true, std::memory_order_release);
    // A stop arriving mid-sleep waits at most one poll interval before the thread exits.
    if (mThread.joinable())
        mThread.join();
    const bool finished = mFinished ? mFinishResult : (mSink ? mSink->finish() : false);
    // Once more at the end: a file removed since the last check was still "finished" above,
    // into a file nobody can open any more.
    if (!mFileLost.load(std::memory_order_acquire))
        checkFile();
    const int status = mStatus.load(std::memory_order_acquire);
    // Any recorded status, FileLost from the final check included, makes close() return false.
    mCloseResult = finished && status == 0;
    return mCloseResult;
}

} // namespace koru::platform
