#pragma once

#include "engine/SafeModeInstrument.h"
#include "platform/audiofile/AsyncAudioFileWriter.h"
#include "zotools/ZOAudioStreamDescription.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// The recorder's signal processing: writes the mapped input channels into one audio file.
//
// The audio thread only copies into the writer's preallocated ring; the writer thread encodes
// and writes. A full ring or a failing disk ends the file with what reached it, sets write
// failed and reports one error to the engine's error handler (which posts the I/O error
// notification); nothing is thrown on the audio thread.
// While the input device is away (the engine flags its channels), the recorder goes on writing:
// the away channels as silence, so that the take keeps wall time. It notes each such gap in a
// preallocated table that other threads read (Gaps()); the audio thread never logs. Blocks the
// engine skipped while an edit held it are written the same way, as silence in their place,
// each run of them a gap of its own: the take is as long as the stream that ran through it.
// The file is held by its identity from when it is opened; the writer thread looks at it now and
// then and once more at the end, so a take whose file was removed or replaced by another file on
// the way fails (FileLost()) instead of reading as recorded. A file renamed or moved on the way
// still has a name: its take goes on and is finished where the file went (FileMoved()).
// While attached the engine stays in safe mode, so the channel layout cannot change under the
// file; the destructor removes the client and leaves safe mode exactly once.
// A take that ends inside an engine edit (a layout or rate change) takes no block from there on,
// but its file is finished once the edit lets go of the engine: finishing waits for the writer
// thread and the disk, and every audio pass meanwhile would be skipped.
class KORecorder : public koru::SafeModeInstrument {
public:
    // A stretch of the take in which a recorded channel was away: frames counted from the start
    // of the take, `to` excluded.
    struct Gap {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        bool open = false; // the device is still away; `to` is the take's end so far
        // Blocks the engine skipped while an edit held it, rather than the device away.
        bool skipped = false;
        friend bool operator==(const Gap&, const Gap&) = default;
    };
    // A map entry whose source left the engine before the take: that file channel records
    // silence, and Outage() says "source removed" for the whole take (no gap: nothing came or
    // went during it).
    static constexpr std::int32_t kRemovedSource = -2;
    // Gaps noted one by one; a take with more runs them from the last one on into one gap.
    static constexpr std::size_t kMaxGaps = 128;

    // Ring length in seconds of audio at the client rate: a writer stalled this long fails the
    // recording rather than blocking the audio thread.
    static constexpr double kDefaultRingSeconds = 4.0;

    // Creates the file. PCM files are written at the client rate whatever the file format says;
    // a compressed file at the format's rate (the client rate when it names none), moved to the
    // nearest rate its encoder takes and converted from the client rate on the writer thread. A
    // bit rate the encoder does not offer records at its default. Throws CAException(2) when
    // anything that must succeed fails (no file is left open).
    KORecorder(const QString& path, std::uint32_t fileType, const std::vector<std::int32_t>& map,
               std::uint32_t bitRate, const ZOAudioStreamDescription& clientFormat,
               const ZOAudioStreamDescription& fileFormat,
               double ringSeconds = kDefaultRingSeconds);
    // Tests hand in their own sink (slow, failing).
    KORecorder(std::unique_ptr<koru::platform::AudioFileSink> sink, const QString& path,
               const std::vector<std::int32_t>& map, double clientRate, double ringSeconds);
    ~KORecorder() override;

    void Process(const AudioBufferList* buffers, std::uint32_t frames) override;
    // The recorder keeps its own channel count.
    void SetNumberOfChannels(std::uint32_t) override {}
    // Any layout change ends the file: the mapped inputs no longer mean what they did.
    void ChannelsChanged(std::uint32_t position, std::uint32_t delta) override;
    // A rate change ends the file too: its header names the old rate, and samples at another
    // rate behind it would play at the wrong speed.
    void SetHost(ZOAudioInput* host) override;

    // Finishes the file; later buffers are ignored. Returns false when the file could not be
    // finished cleanly (that also sets write failed). Main or reconfiguring thread. Inside an
    // edit of the host engine the file is finished once the edit ends, and the answer is what is
    // known so far.
    bool CloseFile();
    // Ends the take: removes the recorder from its engine, then finishes the file. False when
    // the file did not finish cleanly or an earlier write failed. Main thread.
    bool Finish();

    std::uint32_t ChannelCount() const { return std::uint32_t(mMap.size()); }
    // Largest magnitude of the last block per file channel; 0 for an unmapped channel.
    float Peak(std::uint32_t channel) const {
        return channel < mPeaks.size() ? mPeaks[channel].load(std::memory_order_relaxed) : 0.0f;
    }
    // Frames handed to the writer; 64 bits, so days of recording never wrap.
    std::uint64_t FramesWritten() const { return mFramesWritten.load(std::memory_order_relaxed); }
    // Frames the writer thread has passed on to the file so far (behind FramesWritten() by
    // what waits in the ring).
    std::uint64_t FramesPassedToFile() const { return mWriter ? mWriter->framesWritten() : 0; }
    // True when the writer thread has nothing left to pass on: every frame handed over reached
    // the file, or the writer stopped on an error.
    bool WriterCaughtUp() const {
        return !mWriter || mWriter->status() != koru::platform::AsyncAudioFileWriter::Status::Ok ||
               mWriter->framesWritten() >= FramesWritten();
    }
    // The gaps so far, in order; one still open ends at FramesWritten(). Any thread.
    std::vector<Gap> Gaps() const;
    // Gaps that have ended; any thread.
    std::uint32_t ClosedGaps() const { return mGapCount.load(std::memory_order_acquire); }
    // Whether the latest block had a recorded channel away.
    bool Away() const { return mAwayFrom.load(std::memory_order_acquire) != kNoGap; }
    // Why the latest block's recorded channels were away, if they were.
    ChannelOutage Outage() const {
        return ChannelOutage::fromBits(mOutage.load(std::memory_order_relaxed));
    }
    bool WriteFailed() const { return mWriteFailed.load(std::memory_order_acquire); }
    // The file was removed or replaced by another one during the take (its path no longer
    // leads to it). Any thread.
    bool FileLost() const { return mWriter && mWriter->fileLost(); }
    // The file was renamed or moved during the take, and finished where it went. Read after
    // CloseFile() or Finish(), never under the engine's edit lock: the first read looks for it
    // in its folder.
    bool FileMoved() const;
    // Where the file is once closed: its path; when it was moved, its new name in the same
    // folder, or empty when it left the folder (or was lost). Read as FileMoved().
    const QString& FileLocation() const;
    // Times the take's folder was listed to find a moved file (tests check when it happens).
    std::uint64_t FolderLookups() const { return mFolderLookups.load(std::memory_order_relaxed); }
    // Checks of the file's identity so far (tests wait on it).
    std::uint64_t FileChecks() const { return mWriter ? mWriter->fileChecks() : 0; }
    bool IsClosed() const { return mClosed.load(std::memory_order_acquire); }
    const QString& FileURL() const { return mPath; }

private:
    void start(std::unique_ptr<koru::platform::AudioFileSink> sink, double clientRate,
               double ringSeconds);

    void NoteGap(bool away);
    // Audio thread: the frames the engine skipped since the last block go in as a gap; false
    // when the writer refused them (the take failed).
    bool WriteSkippedFrames();
    void ListGap(std::uint64_t from, std::uint64_t to, bool skipped);
    // Audio thread: false when the writer refused the block (the take ended or failed).
    bool Queue(const AudioBufferList* buffers, const std::int32_t* map, std::uint32_t frames);
    void FindFile() const;

    class FileWatch;

    static constexpr std::uint64_t kNoGap = ~std::uint64_t(0);

    QString mPath;
    std::vector<std::int32_t> mMap;
    std::vector<std::int32_t> mAwayMap; // audio thread: mMap with the away channels silenced
    // Closed gaps: their number (released after both ends are stored) and their ends. Written by
    // the audio thread only.
    std::atomic<std::uint32_t> mGapCount{0};
    std::array<std::atomic<std::uint64_t>, kMaxGaps> mGapFrom{};
    std::array<std::atomic<std::uint64_t>, kMaxGaps> mGapTo{};
    std::array<std::atomic<bool>, kMaxGaps> mGapSkipped{};
    // Audio thread: the host's skipped frames already in the take (or from before it).
    std::uint64_t mSkippedSeen = 0;
    bool mTakeBegun = false;
    std::atomic<std::uint64_t> mAwayFrom{kNoGap}; // the open gap's start
    std::atomic<std::uint8_t> mOutage{0};         // ChannelOutage::bits of the latest block
    double mRecordRate = 0.0;                     // the client rate the file was opened at
    std::vector<std::atomic<float>> mPeaks;
    std::unique_ptr<koru::platform::AsyncAudioFileWriter> mWriter;
    std::atomic<std::uint64_t> mFramesWritten{0};
    std::atomic<bool> mWriteFailed{true}; // set until construction succeeds
    std::atomic<bool> mClosed{false};
    bool mFileFinished = false; // under the instrument mutex
    // Where the finished file went, found on the first read after the close: a close may run
    // under the engine's edit lock (a layout change), where a listing of the folder would hold
    // up the audio passes. Lock order: the instrument mutex, then mLocationMutex; the listing
    // runs under mLocationMutex alone.
    mutable std::mutex mLocationMutex; // guards the below
    // Until the file is found; the writer thread's check shares it while the take runs.
    mutable std::shared_ptr<FileWatch> mWatch;
    bool mLocationKnowable = false; // the file is finished and was not lost
    mutable bool mLocationFound = false;
    mutable bool mFileMoved = false;
    mutable QString mFileLocation;
    mutable std::atomic<std::uint64_t> mFolderLookups{0};
};
