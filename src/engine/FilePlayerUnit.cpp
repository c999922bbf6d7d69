/*
 * Plays an audio file on the audio thread by copying out of a single-producer single-consumer FIFO
 * that a disk thread fills. Main-thread calls update local state and post Load, Seek, Loop and
 * Rate commands. diskLoop takes them in batches under mMutex, applies them without the lock, then
 * tops the FIFO up to about two seconds through a FilePlayerStream. mEnd marks where the file's
 * end was written, so render and atEnd stop there, and a ring of segments maps FIFO positions back
 * to file frames for position(). Counts of loads posted and applied keep an older file's failure
 * and position hidden until the newest load is applied.
 */
#include "FilePlayerUnit.h"

#include "FilePlayerStream.h"
#include "platform/audiofile/AudioFileError.h"
#include "platform/audiofile/AudioFileReader.h"
#include "platform/dispatch/ThreadEntry.h"
#include "platform/log/Log.h"

#include <QFileInfo>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace koru {

namespace {

// Sizes the staging buffers and caps each write into the FIFO.
constexpr std::uint32_t kChunkFrames = 4096;
// The disk thread tops the FIFO up at least this often; it holds seconds, so this is plenty.
constexpr auto kDiskPeriod = std::chrono::milliseconds(20);
// A safety net for waitUntilIdle only: the disk thread answers in milliseconds.
constexpr auto kIdleDeadline = std::chrono::seconds(20);

} // namespace

FilePlayerUnit::FilePlayerUnit() : mFifo(kFifoFrames) {
    for (auto& channel : mStaging) {
        channel.assign(kChunkFrames, 0.0f);
    }
    mDisk = std::thread(
        [this] { koru::platform::runThreadBody("File player disk", [this] { diskLoop(); }, {}); });
}

FilePlayerUnit::~FilePlayerUnit() {
    {
        std::lock_guard lock(mMutex);
        mQuit = true;
    }
    mWake.notify_all();
    mDisk.join();
}

// ---- main thread ------------------------------------------------------------------------------

void FilePlayerUnit::post(Command command) {
    {
        std::lock_guard lock(mMutex);
        mCommands.push_back(std::move(command));
    }
    mWake.notify_all();
}

namespace {

// For example, 4000000 gives "4000000 Hz" and 44100.5 gives "44100.5 Hz".
std::string rateText(double rate) {
    if (std::isnan(rate)) {
        return "not a number";
    }
    if (std::isinf(rate)) {
        return "infinite";
    }
    // Whole rates in full: "4000000 Hz" says more than "4e+06 Hz".
    if (std::fabs(rate) < 1e15 && rate == std::floor(rate)) {
        return fmt::format("{:.0f} Hz", rate);
    }
    return fmt::format("{:g} Hz", rate);
}

} // namespace

void FilePlayerUnit::load(const QString& path) {
    // Throws for a file that cannot be played; nothing has changed by then.
    auto reader = platform::AudioFileReader::open(path.toStdString());
    const double rate = reader->sampleRate();
    const std::string name = QFileInfo(path).fileName().toStdString();
    using platform::AudioFileError;
    // Negated so that NaN is refused too.
    if (!(rate >= kMinFileRate && rate <= kMaxFileRate)) {
        throw AudioFileError(
            AudioFileError::Kind::Unsupported,
            fmt::format("\"{}\" has a sample rate of {}, which the file player cannot play: it "
                        "plays files from {} to {}.",
                        name, rateText(rate), rateText(kMinFileRate), rateText(kMaxFileRate)));
    }
    // A device rate of 0 means none is known yet, so the check waits; the disk thread keeps the
    // reader until a Rate arrives.
    if (mRate > 0.0 && !FilePlayerStream::canConvert(rate, mRate)) {
        throw AudioFileError(
            AudioFileError::Kind::Unsupported,
            fmt::format("\"{}\" has a sample rate of {}, which the file player cannot convert to "
                        "the {} the audio device runs at.",
                        name, rateText(rate), rateText(mRate)));
    }
    // Only after every check passes, so a refused file leaves playback untouched. mFile changes at
    // once, but position() reports 0 until the disk thread has applied this load.
    pause();
    mFile.path = path;
    mFile.name = QFileInfo(path).fileName();
    mFile.channels = reader->channels();
    mFile.sampleRate = reader->sampleRate();
    mFile.frames = reader->frames();
    ++mLoadsPosted;
    post(Load{std::move(reader), mFile.name.toStdString()});
}

void FilePlayerUnit::play() {
    if (!hasFile()) {
        return;
    }
    // With loop off, play after the end starts again from the top; the seek's flush happens on the
    // disk thread.
    if (atEnd()) {
        seek(0.0);
    }
    mPlaying.store(true, std::memory_order_relaxed);
}

void FilePlayerUnit::pause() {
    mPlaying.store(false, std::memory_order_relaxed);
}

void FilePlayerUnit::stop() {
    pause();
    seek(0.0);
}

bool FilePlayerUnit::isPlaying() const {
    // mPlaying stays true after a play-through, so the end check is what turns this false.
    return mPlaying.load(std::memory_order_relaxed) && !atEnd();
}

bool FilePlayerUnit::atEnd() const {
    return mFifo.readPosition() >= mEnd.load(std::memory_order_acquire);
}

void FilePlayerUnit::setLoop(bool loop) {
    // An unchanged setting posts nothing.
    if (loop == mLoop) {
        return;
    }
    mLoop = loop;
    post(Loop{loop});
}

void FilePlayerUnit::seek(double seconds) {
    if (!hasFile()) {
        return;
    }
    if (atEnd()) {
        // Played through: moving the slider puts it back in place, it does not play on.
        pause();
    }
    // For example, 1.5 s at 44100 Hz gives frame 66150; negative times go to 0, and times past the
    // end go to the last frame.
    const auto frame = std::int64_t(std::llround(std::max(seconds, 0.0) * mFile.sampleRate));
    post(Seek{std::min(frame, mFile.frames)});
}

void FilePlayerUnit::setSampleRate(double rate) {
    // Refuses zero, negative and NaN rates, and posts nothing for the same rate.
    if (!(rate > 0.0) || rate == mRate) {
        return;
    }
    mRate = rate;
    post(Rate{rate});
}

QString FilePlayerUnit::diskFailure() const {
    std::lock_guard lock(mFailureMutex);
    // mFailureLoad counts the same sequence as mLoadsPosted, so a failure from an older file never
    // shows once a newer load has been posted.
    if (mFailure.empty() || mFailureLoad != mLoadsPosted) {
        return {};
    }
    return QString::fromStdString(mFailure);
}

double FilePlayerUnit::position() const {
    if (!hasFile() || mLoadsApplied.load(std::memory_order_acquire) != mLoadsPosted) {
        return 0.0;
    }
    const std::int64_t frame = fileFrameAt(mFifo.readPosition());
    return double(std::clamp<std::int64_t>(frame, 0, mFile.frames)) / mFile.sampleRate;
}

bool FilePlayerUnit::waitUntilIdle() {
    std::unique_lock lock(mMutex);
    // diskLoop reads mRequested under this mutex together with the commands it swaps out, and sets
    // mServed only after applying them and filling. So this ticket is served only after every
    // earlier command has been carried out.
    const std::uint64_t ticket = ++mRequested;
    mWake.notify_all();
    return mServedChanged.wait_for(lock, kIdleDeadline, [&] { return mServed >= ticket; });
}

// ---- audio thread -----------------------------------------------------------------------------

void FilePlayerUnit::render(float* const* channels, std::uint32_t frames) noexcept {
    std::uint32_t got = 0;
    if (mPlaying.load(std::memory_order_relaxed)) {
        const std::uint64_t end = mEnd.load(std::memory_order_acquire);
        got = mFifo.read(channels, frames, end);
        // A short read before mEnd is an underrun; reaching the file's end is not one.
        if (got < frames && mFifo.readPosition() < end) {
            mUnderruns.fetch_add(1, std::memory_order_relaxed);
        }
    } else {
        // Paused: a seek's flush still frees the FIFO for the disk to fill.
        mFifo.honourDiscard();
    }
    // Whatever the FIFO did not give, including all of it while paused, plays as silence.
    for (std::uint32_t c = 0; c < SpscFrameFifo::kChannels; ++c) {
        std::fill(channels[c] + got, channels[c] + frames, 0.0f);
    }
}

// ---- disk thread ------------------------------------------------------------------------------

void FilePlayerUnit::diskLoop() {
    std::unique_lock lock(mMutex);
    while (!mQuit) {
        // Wakes at least every kDiskPeriod to top up the FIFO even when no command arrives.
        mWake.wait_for(lock, kDiskPeriod,
                       [&] { return mQuit || !mCommands.empty() || mRequested > mServed; });
        if (mQuit) {
            break;
        }
        const std::uint64_t requested = mRequested;
        std::deque<Command> commands;
        commands.swap(mCommands);
        lock.unlock();
        try {
            for (Command& command : commands) {
                std::visit([this](auto& c) { apply(c); }, command);
            }
            fill();
        } catch (const std::exception& failure) {
            // Only the converter's creation throws: the file stays silent.
            noteFailure(failure.what());
            // The stream is dropped and the end set at the write position, so render plays what
            // was already written and then silence.
            mStream.reset();
            mEnd.store(mFifo.writePosition(), std::memory_order_release);
        }
        lock.lock();
        mServed = requested;
        mServedChanged.notify_all();
    }
}

void FilePlayerUnit::noteFailure(const std::string& why) {
    // The failure is tagged with mDiskLoads so diskFailure shows it only while this load is the
    // newest.
    const std::string text = fmt::format("\"{}\" stopped playing: {}.", mDiskName, why);
    log::error("File player: {}", text);
    std::lock_guard lock(mFailureMutex);
    mFailure = text;
    mFailureLoad = mDiskLoads;
}

void FilePlayerUnit::addSegment(std::uint64_t fifoStart, std::int64_t fileStart) {
    std::lock_guard lock(mSegmentsMutex);
    // A ring: from the 65th segment on, the oldest is overwritten. The ratio is 1.0 when there is
    // no stream yet.
    mSegments[mSegmentCount % kSegments] =
        Segment{fifoStart, fileStart, mStream ? mStream->ratio() : 1.0};
    ++mSegmentCount;
}

std::int64_t FilePlayerUnit::fileFrameAt(std::uint64_t fifoPosition) const {
    std::lock_guard lock(mSegmentsMutex);
    if (mSegmentCount == 0) {
        return 0;
    }
    // The newest segment that has begun; a file that wraps more often than the table holds
    // settles for the oldest one kept.
    const std::size_t kept = std::min(mSegmentCount, kSegments);
    const Segment* found = &mSegments[(mSegmentCount - kept) % kSegments];
    for (std::size_t back = 1; back <= kept; ++back) {
        const Segment& segment = mSegments[(mSegmentCount - back) % kSegments];
        if (segment.fifoStart <= fifoPosition) {
            found = &segment;
            break;
        }
    }
    // Output frames played in the segment divided by its ratio: a segment {fifoStart 1000,
    // fileStart 0, ratio 2} at position 1600 gives 600 / 2 = 300.
    const double played =
        fifoPosition > found->fifoStart ? double(fifoPosition - found->fifoStart) : 0.0;
    return found->fileStart + std::int64_t(std::floor(played / found->ratio));
}

void FilePlayerUnit::restartAt(std::int64_t frame) {
    // Flush first, then lift the end: a reader that sees no end sees the flush too.
    mFifo.discardWritten();
    mEnd.store(SpscFrameFifo::kNoLimit, std::memory_order_release);
    mEndAtWrap = false;
    // Without a stream (no rate yet), only the FIFO, the end and the segment change.
    if (mStream && !mStream->seek(frame)) {
        noteFailure(mStream->failure());
        mEnd.store(mFifo.writePosition(), std::memory_order_release);
    }
    // The segment starts where the next write goes, so the frames produced from now on map to
    // `frame`.
    addSegment(mFifo.writePosition(), frame);
}

void FilePlayerUnit::apply(Load& load) {
    mStream.reset();
    mInvalidSamples.store(0, std::memory_order_relaxed);
    {
        std::lock_guard lock(mFailureMutex);
        mFailure.clear();
    }
    // Counted before anything can fail, so noteFailure tags this load's failures.
    ++mDiskLoads;
    mDiskName = std::move(load.name);
    mPendingReader = std::move(load.reader);
    std::string failed;
    // Without a device rate, the reader waits in mPendingReader until apply(Rate) builds the
    // stream.
    if (mDiskRate > 0.0) {
        try {
            mStream = std::make_unique<FilePlayerStream>(std::move(mPendingReader), mDiskRate);
            mStream->setLoop(mDiskLoop);
        } catch (const std::exception& failure) {
            failed = failure.what();
        }
    }
    {
        std::lock_guard lock(mSegmentsMutex);
        // The old file's segments must not map the new file's positions.
        mSegmentCount = 0;
    }
    restartAt(0);
    // Raised after restartAt has added the new file's first segment, so position() never pairs
    // this load with the old table.
    mLoadsApplied.fetch_add(1, std::memory_order_release);
    // Noted after restartAt, because restartAt lifts mEnd; the end is set again so the failed file
    // stays silent.
    if (!failed.empty()) {
        noteFailure(failed);
        mEnd.store(mFifo.writePosition(), std::memory_order_release);
    }
}

void FilePlayerUnit::apply(const Seek& seek) {
    restartAt(seek.frame);
}

void FilePlayerUnit::apply(const Rate& rate) {
    // Read before the rate changes, using the segments' old ratio, so the restart continues from
    // the frame being heard.
    const std::int64_t here = fileFrameAt(mFifo.readPosition());
    mDiskRate = rate.rate;
    if (!mStream && mPendingReader) {
        mStream = std::make_unique<FilePlayerStream>(std::move(mPendingReader), mDiskRate);
        mStream->setLoop(mDiskLoop);
    } else if (mStream) {
        // setOutputRate may throw; diskLoop catches it and silences the file.
        mStream->setOutputRate(mDiskRate, here);
    }
    restartAt(here);
}

void FilePlayerUnit::apply(const Loop& loop) {
    mDiskLoop = loop.on;
    if (!mStream) {
        return;
    }
    mStream->setLoop(loop.on);
    const std::uint64_t reader = mFifo.readPosition();
    const std::uint64_t end = mEnd.load(std::memory_order_acquire);
    if (!loop.on) {
        // The file's start may already wait in the FIFO after a wrap not heard yet: the end
        // comes there instead.
        if (const auto wrap = firstWrapAfter(reader); wrap && *wrap < end) {
            mEnd.store(*wrap, std::memory_order_release);
            mEndAtWrap = true;
        }
        return;
    }
    // A loop that is already on with no end set has nothing to undo; an end the reader has reached
    // stays, so play restarts from the top via play().
    if (end == SpscFrameFifo::kNoLimit || reader >= end) {
        return; // nothing to undo, or the end has been heard: play starts again from the top
    }
    if (!mEndAtWrap) {
        // The file's end was written: go on from its start, without a flush.
        mStream->seek(0);
        addSegment(mFifo.writePosition(), 0);
    }
    // After a wrap the FIFO already holds the file's start and the stream carries on from it.
    mEnd.store(SpscFrameFifo::kNoLimit, std::memory_order_release);
    mEndAtWrap = false;
}

// Walks from the newest segment back to the first one that begins at or before `fifoPosition`,
// keeping the oldest file-start segment after it.
std::optional<std::uint64_t> FilePlayerUnit::firstWrapAfter(std::uint64_t fifoPosition) const {
    std::lock_guard lock(mSegmentsMutex);
    std::optional<std::uint64_t> first;
    const std::size_t kept = std::min(mSegmentCount, kSegments);
    for (std::size_t back = 1; back <= kept; ++back) {
        const Segment& segment = mSegments[(mSegmentCount - back) % kSegments];
        if (segment.fifoStart <= fifoPosition) {
            break;
        }
        if (segment.fileStart == 0) {
            first = segment.fifoStart;
        }
    }
    return first;
}

std::uint64_t FilePlayerUnit::targetFrames() const {
    // For example, 48000 Hz gives 96000 frames; at 384000 Hz the 768000 are capped to 262144.
    return std::min<std::uint64_t>(std::uint64_t(kBufferSeconds * mDiskRate), kFifoFrames / 2);
}

void FilePlayerUnit::fill() {
    // Once an end is set, nothing more is written until a seek, load or loop change lifts it.
    if (!mStream || mStream->ended() ||
        mEnd.load(std::memory_order_relaxed) != SpscFrameFifo::kNoLimit) {
        return;
    }
    float* staging[2] = {mStaging[0].data(), mStaging[1].data()};
    const std::uint64_t target = targetFrames();
    while (true) {
        const std::uint64_t buffered = mFifo.buffered();
        const std::uint64_t room = std::min<std::uint64_t>(mFifo.writable(), kChunkFrames);
        if (buffered >= target || room == 0) {
            return;
        }
        const auto want = std::uint32_t(std::min(room, target - buffered));
        // The FIFO position of this seek's first output frame: with the write position at 5000 and
        // 3000 produced, 2000, so a wrap at output 1500 maps to 3500.
        const std::uint64_t segmentStart = mFifo.writePosition() - mStream->produced();
        const std::uint32_t got = mStream->produce(staging, want);
        // Each wrap is known before the frames after it can be read.
        for (const std::uint64_t wrap : mStream->takeWraps()) {
            addSegment(segmentStart + wrap, 0);
        }
        mFifo.write(staging, got);
        mInvalidSamples.store(mStream->invalidSamples(), std::memory_order_relaxed);
        // Fewer frames means the stream ended or failed; the end sits just after the last frame
        // written.
        if (got < want) {
            if (mStream->failed()) {
                noteFailure(mStream->failure());
            }
            mEnd.store(mFifo.writePosition(), std::memory_order_release);
            return;
        }
    }
}

} // namespace koru
