#include "engine/KORecorder.h"

#include "platform/audiofile/AudioFormatServices.h"
#include "platform/audiofile/FFmpegFileSink.h"
#include "platform/audiofile/ResamplingFileSink.h"
#include "platform/files/FileIdentity.h"
#include "platform/fourcc/FourCC.h"
#include "platform/log/Log.h"
#include "zotools/CAException.h"
#include "zotools/ZOAudioInput.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>

namespace {

constexpr std::uint32_t kFormatFlagBigEndian = 1u << 1;
constexpr OSStatus kRecorderCreationFailed = 2;

std::uint32_t ringFramesFor(double rate, double seconds) {
    const double frames = std::max(rate, 8000.0) * std::max(seconds, 0.0);
    return std::uint32_t(std::clamp(frames, 1024.0, double(1u << 26)));
}

} // namespace

// The take's file, held open for reading beside the encoder's own handle: through it the file
// is known by its identity wherever its names go. The path is looked up afresh each time; when it
// leads nowhere, or to another file, the file was renamed or moved while it still has a link, and
// removed (or replaced) when it has none: only then is it gone for anyone who looks for it.
class KORecorder::FileWatch {
public:
    explicit FileWatch(const std::string& path) : mPath(path) {
        mFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (mFd >= 0)
            mIdentity = koru::platform::fileIdentityOf(mFd);
        if (mFd >= 0 && !mIdentity) {
            ::close(mFd);
            mFd = -1;
        }
    }
    ~FileWatch() {
        if (mFd >= 0)
            ::close(mFd);
    }
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // False for a sink that writes no file at the path (tests): nothing to watch.
    bool watching() const { return mFd >= 0; }

    bool atPath() const { return isOurs(mPath); }

    // The file still has a name: at its path, or wherever it was renamed or moved to.
    bool linked() const {
        if (atPath())
            return true;
        struct stat info {};
        if (::fstat(mFd, &info) != 0)
            return true; // a passing I/O error is no loss
        return info.st_nlink > 0;
    }

    // Another name of the file in its folder; empty when it has none there.
    QString nameInFolder() const {
        const QFileInfo original(QString::fromStdString(mPath));
        QDirIterator entries(original.absolutePath(),
                             QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (entries.hasNext()) {
            const QString candidate = entries.next();
            if (isOurs(candidate.toStdString()))
                return candidate;
        }
        return {};
    }

private:
    bool isOurs(const std::string& path) const {
        return mIdentity && koru::platform::fileIdentityAt(path) == mIdentity;
    }

    std::string mPath;
    int mFd = -1;
    std::optional<koru::platform::FileIdentity> mIdentity;
};

KORecorder::KORecorder(const QString& path, std::uint32_t fileType,
                       const std::vector<std::int32_t>& map, std::uint32_t bitRate,
                       const ZOAudioStreamDescription& clientFormat,
                       const ZOAudioStreamDescription& fileFormat, double ringSeconds)
    : mPath(path), mMap(map), mAwayMap(map), mPeaks(map.size()) {
    namespace services = koru::platform::AudioFormatServices;
    const double clientRate = clientFormat.sampleRate();
    const std::uint32_t channels = std::uint32_t(map.size());
    const std::uint32_t formatID = fileFormat.streamDescription().mFormatID;
    // PCM files are written at the device rate, never converted. A compressed file takes the
    // rate its format asks for (the device rate when it names none), or the nearest one its
    // encoder takes; the writer thread converts when that differs from the device rate.
    ZOAudioStreamDescription written = fileFormat;
    double fileRate = clientRate;
    if (!fileFormat.isPCM()) {
        const double requested =
            fileFormat.sampleRate() > 0.0 ? fileFormat.sampleRate() : clientRate;
        fileRate = services::encodeSampleRateFor(formatID, requested);
    }
    written.setSampleRate(fileRate);
    koru::log::info("Recorder: creating {} from {} as {}", path.toStdString(),
                    clientFormat.name().toStdString(), written.name().toStdString());
    std::unique_ptr<koru::platform::AudioFileSink> sink;
    try {
        if (channels == 0)
            throw std::runtime_error("no channels to record");
        if (fileFormat.isPCM()) {
            const AudioStreamBasicDescription& format = fileFormat.streamDescription();
            koru::platform::PcmFileSpec spec;
            spec.fileType = fileType;
            spec.bitDepth = format.mBitsPerChannel;
            spec.isFloat = (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
            spec.bigEndian = (format.mFormatFlags & kFormatFlagBigEndian) != 0;
            spec.channels = channels;
            spec.sampleRate = clientRate;
            sink = koru::platform::openPcmFileSink(path.toStdString(), spec);
        } else {
            const bool losslessCaf = fileType == koru::platform::fourCC("caff") &&
                                     formatID == koru::platform::fourCC("alac");
            if (fileType != koru::platform::fourCC("m4af") && !losslessCaf)
                throw std::runtime_error("compressed formats go into M4A files (or CAF, lossless)");
            if (!(fileRate > 0.0) || !(clientRate > 0.0))
                throw std::runtime_error("no sample rate for this format");
            // A bit rate the encoder does not offer is no error: it records at its default.
            const auto offered = services::applicableEncodeBitRates(formatID, channels, fileRate);
            const bool bitRateTaken =
                offered && std::any_of(offered->begin(), offered->end(), [&](const auto& r) {
                    return double(bitRate) >= r.minimum && double(bitRate) <= r.maximum;
                });
            if (!bitRateTaken && offered && bitRate != 0)
                koru::log::warn("Recorder: the encoder does not take {} bps; it records at its "
                                "default bit rate",
                                bitRate);
            if (losslessCaf)
                sink = koru::platform::openLosslessCafSink(path.toStdString(), channels, fileRate);
            else
                sink = koru::platform::openCompressedFileSink(
                    path.toStdString(), formatID, channels, fileRate, bitRateTaken ? bitRate : 0);
            if (fileRate != clientRate) {
                sink = koru::platform::makeResamplingSink(std::move(sink), channels, clientRate,
                                                          fileRate);
            }
        }
        start(std::move(sink), clientRate, ringSeconds);
    } catch (const CAException& e) {
        koru::log::error("Recorder: creating {} failed (status {})", path.toStdString(),
                         e.GetError());
        throw;
    } catch (const std::exception& e) {
        koru::log::error("Recorder: creating {} failed: {}", path.toStdString(), e.what());
        throw CAException(kRecorderCreationFailed);
    }
    koru::log::info("Recorder: created {}", path.toStdString());
}

KORecorder::KORecorder(std::unique_ptr<koru::platform::AudioFileSink> sink, const QString& path,
                       const std::vector<std::int32_t>& map, double clientRate, double ringSeconds)
    : mPath(path), mMap(map), mAwayMap(map), mPeaks(map.size()) {
    start(std::move(sink), clientRate, ringSeconds);
}

void KORecorder::start(std::unique_ptr<koru::platform::AudioFileSink> sink, double clientRate,
                       double ringSeconds) {
    if (mMap.empty()) {
        throw CAException(kRecorderCreationFailed);
    }
    mRecordRate = clientRate;
    auto watch = std::make_shared<FileWatch>(mPath.toStdString());
    koru::platform::AsyncAudioFileWriter::FileCheck check;
    if (watch->watching()) {
        mWatch = watch;
        check = [watch] { return watch->linked(); };
    }
    mWriter = std::make_unique<koru::platform::AsyncAudioFileWriter>(
        std::move(sink), std::uint32_t(mMap.size()), ringFramesFor(clientRate, ringSeconds),
        std::move(check));
    mWriteFailed.store(false, std::memory_order_release);
}

KORecorder::~KORecorder() {
    // No Process runs once the client is removed; only then is the file finished.
    DetachFromHost();
    CloseFile();
}

void KORecorder::Process(const AudioBufferList* buffers, std::uint32_t frames) {
    if (mClosed.load(std::memory_order_acquire))
        return;
    if (!mTakeBegun) {
        // Skips credited before the first block came while the recorder was being added: the
        // take had not begun.
        mTakeBegun = true;
        mSkippedSeen = SkippedFrames();
    } else if (!WriteSkippedFrames()) {
        return;
    }
    // An away channel is written as silence whatever the block holds: never skipped, so the
    // take's length stays that of the wall clock.
    // A file channel whose source left before the take is silence all along and shown as such;
    // it opens no gap, for nothing came and went during the take.
    ChannelOutage outage;
    bool sourceRemoved = false;
    for (std::size_t k = 0; k < mMap.size(); ++k) {
        const std::int32_t source = mMap[k];
        sourceRemoved = sourceRemoved || source == kRemovedSource;
        const ChannelOutage channel =
            source >= 0 ? OutageOf(std::uint32_t(source)) : ChannelOutage{};
        mAwayMap[k] = channel.any() ? -1 : source;
        outage |= channel;
    }
    ChannelOutage shown = outage;
    shown.sourceRemoved = shown.sourceRemoved || sourceRemoved;
    mOutage.store(shown.bits(), std::memory_order_relaxed);
    const bool away = outage.any();
    const std::int32_t* map = away ? mAwayMap.data() : mMap.data();
    if (!Queue(buffers, map, frames))
        return;
    NoteGap(away);
    const std::uint32_t available = buffers ? buffers->mNumberBuffers : 0;
    for (std::size_t k = 0; k < mMap.size(); ++k) {
        float peak = 0.0f;
        const std::int32_t source = map[k];
        if (source >= 0 && std::uint32_t(source) < available) {
            const AudioBuffer& buffer = buffers->mBuffers[source];
            if (buffer.mData && buffer.mDataByteSize / sizeof(float) >= frames) {
                const float* in = static_cast<const float*>(buffer.mData);
                for (std::uint32_t i = 0; i < frames; ++i)
                    peak = std::max(peak, std::fabs(in[i]));
            }
        }
        mPeaks[k].store(peak, std::memory_order_relaxed);
    }
    mFramesWritten.fetch_add(frames, std::memory_order_relaxed);
}

bool KORecorder::Queue(const AudioBufferList* buffers, const std::int32_t* map,
                       std::uint32_t frames) {
    const auto status = mWriter->writeAsync(buffers, map, frames);
    using Status = koru::platform::AsyncAudioFileWriter::Status;
    if (status == Status::Closed)
        return false; // closed by another thread between the check and the write
    if (status != Status::Ok) {
        // The writer thread writes what was queued and finishes the file on its own. The engine
        // hears of it through its error handler, not an exception: unwinding on the audio thread
        // allocates and takes the unwinder's lock.
        mClosed.store(true, std::memory_order_release);
        mWriteFailed.store(true, std::memory_order_release);
        if (ZOAudioInput* host = Host())
            host->ErrorHandler(std::uint64_t(std::uint32_t(kAudioHardwareUnspecifiedError)));
        return false;
    }
    return true;
}

bool KORecorder::WriteSkippedFrames() {
    const std::uint64_t skipped = SkippedFrames();
    const std::uint64_t lost = skipped - mSkippedSeen;
    if (lost == 0)
        return true;
    mSkippedSeen = skipped;
    // Without buffers every file channel is silence. More than the ring holds fails the take,
    // as a stalled writer does.
    const auto frames = std::uint32_t(std::min<std::uint64_t>(lost, UINT32_MAX));
    if (!Queue(nullptr, nullptr, frames))
        return false;
    const std::uint64_t at = mFramesWritten.fetch_add(frames, std::memory_order_relaxed);
    // Inside a gap still open (the device away) the lost frames are part of that gap.
    if (mAwayFrom.load(std::memory_order_relaxed) == kNoGap)
        ListGap(at, at + frames, true);
    return true;
}

// Audio thread, before this block's frames are counted.
void KORecorder::NoteGap(bool away) {
    const std::uint64_t at = mFramesWritten.load(std::memory_order_relaxed);
    const std::uint64_t from = mAwayFrom.load(std::memory_order_relaxed);
    if (away == (from != kNoGap))
        return;
    if (away) {
        mAwayFrom.store(at, std::memory_order_release);
        return;
    }
    ListGap(from, at, false);
    mAwayFrom.store(kNoGap, std::memory_order_release);
}

// Audio thread.
void KORecorder::ListGap(std::uint64_t from, std::uint64_t to, bool skipped) {
    const std::uint32_t count = mGapCount.load(std::memory_order_relaxed);
    if (count < kMaxGaps) {
        mGapFrom[count].store(from, std::memory_order_relaxed);
        mGapTo[count].store(to, std::memory_order_relaxed);
        mGapSkipped[count].store(skipped, std::memory_order_relaxed);
        mGapCount.store(count + 1, std::memory_order_release);
        return;
    }
    // The table is full: the last gap runs on, skipped only while all it covers was.
    std::atomic<bool>& last = mGapSkipped[kMaxGaps - 1];
    last.store(last.load(std::memory_order_relaxed) && skipped, std::memory_order_relaxed);
    mGapTo[kMaxGaps - 1].store(to, std::memory_order_release);
}

std::vector<KORecorder::Gap> KORecorder::Gaps() const {
    // The open gap first: should it close meanwhile, it shows up among the closed ones.
    const std::uint64_t open = mAwayFrom.load(std::memory_order_acquire);
    const std::uint64_t end = FramesWritten();
    const std::uint32_t count = mGapCount.load(std::memory_order_acquire);
    std::vector<Gap> gaps;
    gaps.reserve(count + 1);
    for (std::uint32_t i = 0; i < count; ++i)
        gaps.push_back({mGapFrom[i].load(std::memory_order_relaxed),
                        mGapTo[i].load(std::memory_order_acquire), false,
                        mGapSkipped[i].load(std::memory_order_relaxed)});
    if (open != kNoGap && (gaps.empty() || gaps.back().from != open))
        gaps.push_back({open, std::max(open, end), true, false});
    return gaps;
}

bool KORecorder::Finish() {
    DetachFromHost();
    return CloseFile();
}

void KORecorder::SetHost(ZOAudioInput* host) {
    koru::SafeModeInstrument::SetHost(host);
    if (host && mRecordRate > 0.0 && HostSampleRate() != mRecordRate)
        CloseFile();
}

void KORecorder::ChannelsChanged(std::uint32_t, std::uint32_t) {
    CloseFile();
}

void KORecorder::FindFile() const {
    std::lock_guard lock(mLocationMutex);
    if (mLocationFound || !mLocationKnowable)
        return;
    mLocationFound = true;
    mFileLocation = mPath;
    if (mWatch && !mWatch->atPath()) {
        mFileMoved = true;
        mFolderLookups.fetch_add(1, std::memory_order_relaxed);
        mFileLocation = mWatch->nameInFolder();
    }
    mWatch.reset();
}

bool KORecorder::FileMoved() const {
    FindFile();
    std::lock_guard lock(mLocationMutex);
    return mFileMoved;
}

const QString& KORecorder::FileLocation() const {
    FindFile();
    // Written once, before any reader gets here: the reference stays good.
    return mFileLocation;
}

bool KORecorder::CloseFile() {
    if (ZOAudioInput* host = Host(); host && host->InEdit()) {
        // No block reaches the file from here on. Finishing it waits for the writer thread and
        // the disk: under the edit's hold on the engine every audio pass meanwhile would be
        // skipped. Edits and the recorder's end run on the main thread, so it is still here.
        mClosed.store(true, std::memory_order_release);
        host->AfterEdit([this] { CloseFile(); });
        return !mWriteFailed.load(std::memory_order_acquire);
    }
    std::lock_guard lock(InstrumentMutex());
    mClosed.store(true, std::memory_order_release);
    if (mFileFinished || !mWriter)
        return !mWriteFailed.load(std::memory_order_acquire);
    mFileFinished = true;
    const bool closed = mWriter->close();
    {
        // Where the file is now is looked for on the first read, outside every lock.
        std::lock_guard location(mLocationMutex);
        mLocationKnowable = !mWriter->fileLost();
        if (!mLocationKnowable)
            mWatch.reset();
    }
    if (!closed) {
        // A file that stopped growing must never read as a finished recording.
        mWriteFailed.store(true, std::memory_order_release);
        return false;
    }
    return !mWriteFailed.load(std::memory_order_acquire);
}
