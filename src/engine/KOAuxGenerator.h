#pragma once

#include "AudioSource.h"
#include "KOAuxInput.h"
#include "MainThreadWakeUp.h"
#include "SampleTimeRing.h"
#include "Varispeed.h"

#include "platform/audio/AudioUnitInstance.h"
#include "platform/log/RepeatLimiter.h"
#include "zotools/ZOAudioUnit.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// An auxiliary input whose audio comes from a source played on an output device. The output's
// render callback (the tee) hands the output frames the source rendered into a ring before the
// output applies its volume, and the engine's Render reads the ring on the input thread.
//
// Timing: where the output unit tells when its device takes which frame and the engine's block
// tells when it arrived, the engine gets the frames the device took while the block arrived, so
// a loop from the output back into the input shows the output's and the input's latency as its
// delay. The output asks the server to keep kPlaybackQueueSeconds queued, so that its thread held
// off for a moment (a busy machine) does not run the device dry; that queue is part of the
// output's latency, and so of the loop's delay. The source renders ahead of the output by
// kLookaheadSeconds so that the frames the engine reads are in the ring whatever bursts the
// server hands the two streams in, and while the output's thread is held off for less than
// that; the read position follows the blocks frame by frame. While the clocks settle it is drawn
// towards the output's timing; after that it is set again only when more than kRealignSeconds off
// (a stall, a restart, device clocks drifting apart), or when either clock starts afresh (the
// input's stream opened again, a stream's timing moved), which is counted. Without those times (a
// test's manual output) the reader simply follows the writer, starting 1024 frames behind it
// whenever it falls out of the ring.
//
// The source renders at the engine's rate. The output device is asked for that rate too; one
// that keeps its own gets a rate converter on the speaker path only, so the ring and the engine
// always hold engine-rate audio.
//
// A buffer the ring cannot fill (nothing rendered yet, the output stopped or failed, the writer
// holding the ring) reaches the engine as silence, never as the previous buffer again, and is
// counted and logged. The output's failures are the generator's own: they never stop the
// engine's input.
//
// Threads: construction, Start, SetEngineSampleRate, SetVolume and destruction on the main
// thread; the tee on the output's thread; WillRender and Render on the engine's thread. The
// ring mutex guards the ring and the positions in it and is held only for one store or one
// fetch (without the output's timing); with it, the shared ring needs no lock: the tee writes
// only past the end it has published.
class KOAuxGenerator : public KOAuxInput {
public:
    static constexpr std::uint32_t kChannels = 2;
    static constexpr std::uint32_t kRingFrames = 65536;
    static constexpr std::uint32_t kBufferFrames = 1024;
    static constexpr std::int64_t kResyncDistance = 1024;
    static constexpr std::int64_t kInitialWritePosition = 4096;
    static constexpr double kPlaybackQueueSeconds = 0.25;
    static constexpr double kLookaheadSeconds = 0.2;
    static constexpr double kAlignmentSeconds = 0.0001;
    static constexpr std::int64_t kSettleStepFrames = 4;
    static constexpr double kSettleSeconds = 3.0;
    static constexpr double kSettleRealignSeconds = 0.004;
    static constexpr double kRealignSeconds = 0.02;
    // A power of two, four times the look-ahead at 96 kHz.
    static constexpr std::uint32_t kSharedFrames = 131072;
    static constexpr std::uint32_t kRenderChunkFrames = 1024;

    // `output` plays the source (the program's default output unit, made on its device
    // registry). Throws CAException when the output refuses the format, or when there is none,
    // as for a unit that cannot be opened.
    KOAuxGenerator(std::unique_ptr<koru::AudioSource> source,
                   std::unique_ptr<koru::platform::AudioUnitInstance> output);
    ~KOAuxGenerator() override;

    std::uint32_t NumberOfChannels() const override { return kChannels; }
    // Starts the output with both positions at 0. Throws KOAuxInputException naming the cause
    // when the output cannot start.
    void Start() override;
    void WillRender(const AudioTimeStamp& time) noexcept override;
    void Render(AudioBufferList* buffers, std::uint32_t first, std::uint32_t frames) override;
    void SetEngineSampleRate(double rate) override;
    // Without the output's timing the reader follows the writer a block behind: blocks run in
    // bursts would catch it up and starve it.
    bool NeedsPromptBlocks() const override { return true; }

    // The output's volume: what the speakers get, not what the engine receives.
    void SetVolume(float gain);
    float Volume() const;

    koru::AudioSource& Source() { return *mSource; }
    ZOAudioUnit& OutputUnit() { return *mOutput; }
    koru::platform::AudioUnitInstance& OutputInstance() { return *mOutputInstance; }
    // The source's rate, and the speakers'.
    double SampleRate() const { return mEngineRate.load(std::memory_order_relaxed); }
    double OutputSampleRate() const { return mOutputRate; }
    bool IsConverting() const { return mVarispeed != nullptr; }
    std::int64_t ReadPosition() const;
    std::int64_t WritePosition() const;
    // Buffers handed to the engine as silence because the ring had nothing for them.
    std::uint64_t StarvedBuffers() const { return mStarved.load(std::memory_order_relaxed); }
    // Times the read position was set again to the output's timing after it had been found, and
    // frames it was drawn back by towards that timing.
    std::uint64_t Realignments() const { return mRealigned.load(std::memory_order_relaxed); }
    std::uint64_t SlippedFrames() const { return mSlipped.load(std::memory_order_relaxed); }
    // Whether the output plays: started, and not failed since.
    bool OutputRunning() const;

private:
    static OSStatus Tee(void* self, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time,
                        std::uint32_t bus, std::uint32_t frames, AudioBufferList* data);
    static void PullSource(void* self, float* const* channels, std::uint32_t frames);
    void RenderAndStore(float* const* channels, std::uint32_t frames);
    void RenderAhead(std::int64_t until) noexcept;
    void PlayFromLookahead(float* const* channels, std::uint32_t frames) noexcept;
    void CopyShared(float* destination, std::uint32_t channel, std::int64_t from,
                    std::uint32_t frames) noexcept;
    bool ReadsAhead() const;
    std::optional<std::int64_t> AlignedPosition() const noexcept;
    void ReportTrouble();
    void LookAgainInASecond();
    void RenderAligned(AudioBufferList* buffers, std::uint32_t first,
                       std::uint32_t frames) noexcept;
    double ReadOutputRate() const;
    void StopOutput();
    void StartOutput();
    void Starve(AudioBufferList* buffers, std::uint32_t first, std::uint32_t frames) noexcept;

    std::unique_ptr<koru::AudioSource> mSource;
    std::unique_ptr<koru::platform::AudioUnitInstance> mOutputInstance;
    std::unique_ptr<ZOAudioUnit> mOutput; // wraps mOutputInstance
    std::unique_ptr<koru::Varispeed> mVarispeed;
    std::vector<float> mSpare; // stands in for channels the output's list lacks

    mutable std::mutex mRingMutex; // guards mRing and both positions
    koru::SampleTimeRing mRing;
    std::int64_t mWritePosition = kInitialWritePosition;
    std::int64_t mReadPosition = 0;

    // Where the output tells its timing: the source renders ahead into a ring the tee alone
    // writes (up to the end it publishes) and both the tee and the engine read, without a lock:
    // its samples are stored with release and loaded with acquire (plain moves on x86), the end
    // published with release, and the frames being written announced before they change so
    // that a reader can tell a torn copy.
    bool mReadsAhead = false; // set while stopped
    std::vector<float> mShared;
    std::atomic<std::int64_t> mSharedEnd{0};
    std::atomic<std::int64_t> mSharedWriting{0}; // the end of the frames being written
    std::int64_t mPlayPosition = 0;              // the tee's
    std::int64_t mRenderPosition = 0;            // the tee's
    std::vector<float> mScratch;

    // The engine thread's own.
    std::uint64_t mBlockHostTime = 0; // 0: the block's time is not known
    std::uint64_t mBlockTimeLine = 0; // the footing of the block's host time
    std::uint64_t mInputTimeLine = 0; // the footings the channel was aligned on
    std::uint64_t mOutputFooting = 0;
    bool mAligned = false;
    std::int64_t mAlignedPosition = 0;
    std::int64_t mAlignedFrames = 0; // since the channel was aligned
    std::uint64_t mSeenStarts = 0;
    std::atomic<std::uint64_t> mStarts{0};

    // Written on the main thread while the engine and the output's thread read it.
    std::atomic<double> mEngineRate{0.0};
    double mOutputRate = 0.0;
    bool mRunning = false;
    std::atomic<std::uint64_t> mStarved{0};
    std::atomic<std::uint64_t> mRealigned{0};
    std::atomic<std::uint64_t> mSlipped{0};
    std::uint64_t mReportedStarved = 0; // main thread
    // An outage of the output: told as it begins, summed up once the output plays again (main
    // thread).
    koru::log::RepeatLimiter mOutageLines{koru::log::RepeatLimiter::Repeats::SummedUpOnly};
    std::uint64_t mOutageStarvedFrom = 0;                // the count of silent buffers before it
    std::uint64_t mReportedRealigned = 0;                // main thread
    std::chrono::steady_clock::time_point mLastReport{}; // main thread
    bool mReportPending = false;                         // main thread
    std::unique_ptr<QObject> mTroubleContext;            // a pending report dies with it
    std::unique_ptr<koru::MainThreadWakeUp> mTroubleWakeUp;
    std::atomic<double> mPlayedToEngine{1.0}; // output frames to engine frames
};
