#include "KOAuxGenerator.h"

#include "KOAuxInputException.h"
#include "platform/audio/AudioOutputUnit.h"

#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <fmt/format.h>

#include <algorithm>
#include <span>

#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace {

// Both holders of the ring mutex are audio threads copying a few thousand samples; spin
// briefly rather than sleep, and give the buffer up if that is not enough.
bool lockBriefly(std::mutex& mutex) {
    constexpr int kAttempts = 4096;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (mutex.try_lock()) {
            return true;
        }
#if defined(__x86_64__) || defined(__SSE__)
        _mm_pause();
#endif
    }
    return false;
}

std::uint32_t samplesIn(const AudioBuffer& buffer) {
    return buffer.mData ? buffer.mDataByteSize / std::uint32_t(sizeof(float)) : 0;
}

} // namespace

KOAuxGenerator::KOAuxGenerator(std::unique_ptr<koru::AudioSource> source,
                               std::unique_ptr<koru::platform::AudioUnitInstance> output)
    : mSource(std::move(source)), mOutputInstance(std::move(output)),
      mSpare(kBufferFrames * 8, 0.0f), mRing(kChannels, kRingFrames),
      mShared(std::size_t(kChannels) * kSharedFrames, 0.0f),
      mScratch(kChannels * kRenderChunkFrames, 0.0f) {
    // Only a device unit tells when it takes which frame; a test's manual output does not.
    mReadsAhead =
        dynamic_cast<const koru::platform::AudioOutputUnit*>(mOutputInstance.get()) != nullptr;
    const QCoreApplication* application = QCoreApplication::instance();
    if (application != nullptr && QThread::currentThread() == application->thread()) {
        mTroubleContext = std::make_unique<QObject>();
        mTroubleWakeUp = std::make_unique<koru::MainThreadWakeUp>([this] { ReportTrouble(); });
    }
    if (auto* unit = dynamic_cast<koru::platform::AudioOutputUnit*>(mOutputInstance.get())) {
        unit->setQueuedSeconds(kPlaybackQueueSeconds);
    }
    mOutput = std::make_unique<ZOAudioUnit>(mOutputInstance.get());
    mOutputRate = ReadOutputRate();

    mOutput->SetStreamFormat(
        kAudioUnitScope_Input, 0,
        float32Format(mOutputRate, kChannels, kAudioFormatFlagsFloatNonInterleaved));
    std::uint32_t frames = kBufferFrames;
    mOutput->SetProperty(kAudioDevicePropertyBufferFrameSize, &frames, sizeof frames, 0,
                         kAudioUnitScope_Global);
    const AURenderCallbackStruct tee{&KOAuxGenerator::Tee, this};
    mOutput->SetProperty(kAudioUnitProperty_SetRenderCallback, &tee, sizeof tee, 0,
                         kAudioUnitScope_Input);
    mOutput->Initialize();
    mEngineRate.store(mOutputRate, std::memory_order_relaxed);
    mSource->setSampleRate(mOutputRate);
}

KOAuxGenerator::~KOAuxGenerator() {
    // Stopping waits for a running tee; Render is kept away by the engine, which has detached us.
    StopOutput();
}

double KOAuxGenerator::ReadOutputRate() const {
    double rate = 0.0;
    std::uint32_t size = sizeof rate;
    mOutput->GetProperty(kAudioDevicePropertyNominalSampleRate, &rate, &size, 0,
                         kAudioUnitScope_Global);
    return rate;
}

void KOAuxGenerator::StopOutput() {
    if (mRunning) {
        mOutputInstance->stop();
        mRunning = false;
    }
}

void KOAuxGenerator::StartOutput() {
    if (mVarispeed) {
        // A fresh converter: nothing of the previous run's history leaks into this one.
        mVarispeed = std::make_unique<koru::Varispeed>(mOutputRate / SampleRate(),
                                                       &KOAuxGenerator::PullSource, this);
    }
    const OSStatus status = mOutputInstance->start();
    if (status != noErr) {
        std::string cause = mOutputInstance->failureReason();
        if (cause.empty()) {
            cause = fmt::format("error {}", status);
        }
        throw KOAuxInputException(status, fmt::format("its output did not start: {}", cause));
    }
    mRunning = true;
}

bool KOAuxGenerator::OutputRunning() const {
    if (!mRunning) {
        return false;
    }
    const auto* unit = dynamic_cast<const koru::platform::AudioOutputUnit*>(mOutputInstance.get());
    return unit == nullptr || unit->isRunning();
}

void KOAuxGenerator::Start() {
    StopOutput();
    {
        // The previous run's frames would otherwise be read again at the same times.
        std::lock_guard lock(mRingMutex);
        mRing.reset();
        mReadPosition = 0;
        mWritePosition = 0;
    }
    // The output is stopped: nothing writes the shared ring, and what the engine reads of it
    // until the output plays again is nothing.
    mSharedEnd.store(0, std::memory_order_release);
    mSharedWriting.store(0, std::memory_order_relaxed);
    mPlayPosition = 0;
    mRenderPosition = 0;
    mStarts.fetch_add(1, std::memory_order_release);
    StartOutput();
}

void KOAuxGenerator::SetEngineSampleRate(double rate) {
    if (!(rate > 0.0) || rate == SampleRate()) {
        return;
    }
    const bool wasRunning = mRunning;
    StopOutput();
    // Ask the speakers for the engine's rate; a device that keeps its own is converted to.
    mOutputInstance->setProperty(kAudioDevicePropertyNominalSampleRate, kAudioUnitScope_Global, 0,
                                 &rate, sizeof rate);
    mOutputRate = ReadOutputRate();
    mEngineRate.store(rate, std::memory_order_relaxed);
    mSource->setSampleRate(rate);
    mVarispeed.reset();
    if (mOutputRate > 0.0 && mOutputRate != rate) {
        mVarispeed = std::make_unique<koru::Varispeed>(mOutputRate / rate,
                                                       &KOAuxGenerator::PullSource, this);
    }
    // The converter takes engine frames at the engine's rate for the output's.
    mPlayedToEngine.store(mVarispeed ? rate / mOutputRate : 1.0, std::memory_order_relaxed);
    if (wasRunning) {
        Start();
    }
}

void KOAuxGenerator::SetVolume(float gain) {
    mOutput->SetParameter(kHALOutputParam_Volume, kAudioUnitScope_Global, 0, gain);
}

float KOAuxGenerator::Volume() const {
    return mOutput->GetParameter(kHALOutputParam_Volume, kAudioUnitScope_Global, 0);
}

std::int64_t KOAuxGenerator::ReadPosition() const {
    std::lock_guard lock(mRingMutex);
    return mReadPosition;
}

std::int64_t KOAuxGenerator::WritePosition() const {
    std::lock_guard lock(mRingMutex);
    return mWritePosition;
}

void KOAuxGenerator::RenderAndStore(float* const* channels, std::uint32_t frames) {
    mSource->render(channels, frames);
    if (!lockBriefly(mRingMutex)) {
        return;
    }
    mRing.store(std::span<const float* const>(channels, kChannels), frames, mWritePosition);
    mWritePosition += frames;
    mRingMutex.unlock();
}

void KOAuxGenerator::RenderAhead(std::int64_t until) noexcept {
    float* scratch[kChannels];
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        scratch[c] = mScratch.data() + std::size_t(c) * kRenderChunkFrames;
    }
    while (mRenderPosition < until) {
        const auto frames =
            std::uint32_t(std::min<std::int64_t>(until - mRenderPosition, kRenderChunkFrames));
        mSource->render(scratch, frames);
        // Announced before the frames it overwrites change, and each sample stored with release,
        // so that a reader who copied any of them sees, after its copy, that they may be torn.
        mSharedWriting.store(mRenderPosition + frames, std::memory_order_relaxed);
        for (std::uint32_t c = 0; c < kChannels; ++c) {
            float* ring = mShared.data() + std::size_t(c) * kSharedFrames;
            for (std::uint32_t i = 0; i < frames; ++i) {
                std::atomic_ref(ring[std::uint64_t(mRenderPosition + i) & (kSharedFrames - 1)])
                    .store(scratch[c][i], std::memory_order_release);
            }
        }
        mRenderPosition += frames;
        mSharedEnd.store(mRenderPosition, std::memory_order_release);
    }
}

void KOAuxGenerator::CopyShared(float* destination, std::uint32_t channel, std::int64_t from,
                                std::uint32_t frames) noexcept {
    // The engine reads while the tee writes other frames of the same ring.
    float* ring = mShared.data() + std::size_t(channel) * kSharedFrames;
    for (std::uint32_t i = 0; i < frames; ++i) {
        destination[i] = std::atomic_ref(ring[std::uint64_t(from + i) & (kSharedFrames - 1)])
                             .load(std::memory_order_acquire);
    }
}

void KOAuxGenerator::PlayFromLookahead(float* const* channels, std::uint32_t frames) noexcept {
    const auto ahead =
        std::min<std::int64_t>(std::llround(SampleRate() * kLookaheadSeconds), kSharedFrames / 4);
    RenderAhead(mPlayPosition + frames + ahead);
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        CopyShared(channels[c], c, mPlayPosition, frames);
    }
    mPlayPosition += frames;
}

void KOAuxGenerator::PullSource(void* self, float* const* channels, std::uint32_t frames) {
    auto* generator = static_cast<KOAuxGenerator*>(self);
    if (generator->mReadsAhead) {
        generator->PlayFromLookahead(channels, frames);
    } else {
        generator->RenderAndStore(channels, frames);
    }
}

OSStatus KOAuxGenerator::Tee(void* self, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                             std::uint32_t, std::uint32_t frames, AudioBufferList* data) {
    auto* generator = static_cast<KOAuxGenerator*>(self);
    if (data == nullptr || data->mBuffers == nullptr) {
        return noErr;
    }
    // Render straight into the output's buffers; channels it lacks go to a spare buffer.
    std::uint32_t length = std::min<std::uint32_t>(frames, kBufferFrames * 4);
    float* channels[kChannels];
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        if (c < data->mNumberBuffers) {
            channels[c] = static_cast<float*>(data->mBuffers[c].mData);
            length = std::min(length, samplesIn(data->mBuffers[c]));
        } else {
            channels[c] = generator->mSpare.data() + std::size_t(c) * kBufferFrames * 4;
        }
    }
    if (length == 0) {
        return noErr;
    }
    if (generator->mVarispeed) {
        generator->mVarispeed->read(channels, length);
    } else {
        PullSource(generator, channels, length);
    }
    return noErr;
}

void KOAuxGenerator::Starve(AudioBufferList* buffers, std::uint32_t first,
                            std::uint32_t frames) noexcept {
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        AudioBuffer& buffer = buffers->mBuffers[first + c];
        std::fill_n(static_cast<float*>(buffer.mData), std::min(frames, samplesIn(buffer)), 0.0f);
    }
    mStarved.fetch_add(1, std::memory_order_relaxed);
    if (mTroubleWakeUp) {
        mTroubleWakeUp->wakeUp();
    }
}

void KOAuxGenerator::ReportTrouble() {
    // A failed output starves every buffer: that is said once as it begins and summed up once a
    // second has passed without another silent buffer (the output plays again). The looks come at
    // most one a second.
    const auto now = std::chrono::steady_clock::now();
    if (now - mLastReport < std::chrono::seconds(1)) {
        LookAgainInASecond();
        return;
    }
    mLastReport = now;
    // Several kinds of input share this code: each line names the one it concerns.
    const std::string input = Name(-1).toStdString();
    const std::uint64_t starved = StarvedBuffers();
    if (starved != mReportedStarved) {
        if (mOutageLines.count() == 0) {
            mOutageStarvedFrom = mReportedStarved;
        }
        if (mOutageLines.add().tell) {
            koru::log::warn("{}: {} buffers reached the engine as silence because the output had "
                            "not played them ({} in all); said again once it plays",
                            input, starved - mReportedStarved, starved);
        }
        mReportedStarved = starved;
        LookAgainInASecond();
    } else if (mOutageLines.count() > 0) {
        mOutageLines.end();
        koru::log::info("{}: its output plays again; {} buffers reached the engine as silence "
                        "while it did not ({} in all)",
                        input, starved - mOutageStarvedFrom, starved);
    }
    const std::uint64_t realigned = Realignments();
    if (realigned != mReportedRealigned) {
        koru::log::info("{}: its channels were set to the output's timing again ({} times in all)",
                        input, realigned);
        mReportedRealigned = realigned;
    }
}

void KOAuxGenerator::LookAgainInASecond() {
    if (mReportPending) {
        return;
    }
    mReportPending = true;
    QTimer::singleShot(1000, mTroubleContext.get(), [this] {
        mReportPending = false;
        ReportTrouble();
    });
}

void KOAuxGenerator::WillRender(const AudioTimeStamp& time) noexcept {
    mBlockHostTime = (time.mFlags & kAudioTimeStampHostTimeValid) != 0 ? time.mHostTime : 0;
    mBlockTimeLine = time.mTimeLine;
}

std::optional<std::int64_t> KOAuxGenerator::AlignedPosition() const noexcept {
    const auto played = mOutputInstance->framePositionAt(std::int64_t(mBlockHostTime));
    if (!played) {
        return std::nullopt;
    }
    return std::llround(*played * mPlayedToEngine.load(std::memory_order_relaxed));
}

void KOAuxGenerator::Render(AudioBufferList* buffers, std::uint32_t first, std::uint32_t frames) {
    if (buffers == nullptr || buffers->mBuffers == nullptr || first >= buffers->mNumberBuffers ||
        buffers->mNumberBuffers - first < kChannels) {
        return;
    }
    if (mReadsAhead && mBlockHostTime != 0) {
        RenderAligned(buffers, first, frames);
        return;
    }
    if (!lockBriefly(mRingMutex)) {
        Starve(buffers, first, frames);
        return;
    }
    std::lock_guard lock(mRingMutex, std::adopt_lock);
    const auto bounds = mRing.timeBounds();
    if (!bounds) {
        Starve(buffers, first, frames);
        return;
    }
    if (mReadPosition < bounds->start) {
        // Fell out of the ring: pick up again just behind the writer.
        mReadPosition = mWritePosition - kResyncDistance;
        Starve(buffers, first, frames);
        return;
    }
    if (mReadPosition + std::int64_t(frames) > bounds->end) {
        Starve(buffers, first, frames); // not written yet: the next buffer tries again
        return;
    }
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        AudioBuffer& buffer = buffers->mBuffers[first + c];
        const std::uint32_t length = std::min(frames, samplesIn(buffer));
        mRing.fetchChannel(c, static_cast<float*>(buffer.mData), length, mReadPosition);
    }
    mReadPosition += frames;
}

void KOAuxGenerator::RenderAligned(AudioBufferList* buffers, std::uint32_t first,
                                   std::uint32_t frames) noexcept {
    const std::uint64_t starts = mStarts.load(std::memory_order_acquire);
    if (starts != mSeenStarts) {
        mSeenStarts = starts;
        mAligned = false;
    }
    // Either clock started afresh (the input's stream opened again, a stream's timing moved):
    // a position kept from the old footing may stand milliseconds off, too little to be found
    // far off, so the channel is aligned and settled again; counted once it had settled (a
    // clock that starts afresh in its first readings is part of settling).
    const std::uint64_t footing = mOutputInstance->framePositionFooting();
    if (mAligned && (footing != mOutputFooting || mBlockTimeLine != mInputTimeLine)) {
        if (mAlignedFrames >= std::llround(SampleRate() * kSettleSeconds)) { // settled
            mRealigned.fetch_add(1, std::memory_order_relaxed);
            if (mTroubleWakeUp) {
                mTroubleWakeUp->wakeUp();
            }
        }
        mAligned = false;
    }
    mOutputFooting = footing;
    mInputTimeLine = mBlockTimeLine;
    const auto target = AlignedPosition();
    if (!target) {
        // The output has not taken a frame yet: nothing was played while this block arrived.
        for (std::uint32_t c = 0; c < kChannels; ++c) {
            AudioBuffer& buffer = buffers->mBuffers[first + c];
            std::fill_n(static_cast<float*>(buffer.mData), std::min(frames, samplesIn(buffer)),
                        0.0f);
        }
        return;
    }
    // While the two clocks settle (the first seconds after the channel was aligned), an offset
    // beyond a few frames is drawn back up to kSettleStepFrames per block, a larger one set again
    // at once; drawn in all the way, so that where the channel stands for good does not depend
    // on how the clocks' first readings fell (a wide band left loops 2 ms apart per start). Once
    // settled the channel runs on untouched, frame by frame, so that timing noise on a busy
    // machine never shifts it under a measurement; only an offset beyond kRealignSeconds (a
    // stall, a restart, two device clocks drifting apart for minutes) sets it again.
    const std::int64_t error = *target - mAlignedPosition;
    const double rate = SampleRate();
    const bool settling = mAlignedFrames < std::llround(rate * kSettleSeconds);
    const auto deadBand = std::llround(rate * kAlignmentSeconds);
    const auto farOff = std::llround(rate * (settling ? kSettleRealignSeconds : kRealignSeconds));
    if (mAligned && std::llabs(error) > farOff) {
        // While settling, the output's clock is still learning from its first hand-overs (8 ms
        // in its first blocks, seen): part of starting, not a setting again to be told.
        if (!settling) {
            mRealigned.fetch_add(1, std::memory_order_relaxed);
            if (mTroubleWakeUp) {
                mTroubleWakeUp->wakeUp();
            }
        }
        mAlignedPosition = *target;
    } else if (mAligned && settling && std::llabs(error) > deadBand) {
        const std::int64_t step = std::min<std::int64_t>(std::llabs(error), kSettleStepFrames);
        mAlignedPosition += error > 0 ? step : -step;
        mSlipped.fetch_add(std::uint64_t(step), std::memory_order_relaxed);
    } else if (!mAligned) {
        mAlignedPosition = *target;
        mAligned = true;
        mAlignedFrames = 0;
    }
    mAlignedFrames += frames;
    const std::int64_t from = mAlignedPosition;
    mAlignedPosition += frames; // on time whether or not the ring has the frames
    // Lock-free: the tee only ever writes past the end it has published, and it would have to
    // lap almost the whole ring during this copy to reach frames this far behind that end.
    const std::int64_t end = mSharedEnd.load(std::memory_order_acquire);
    if (from < 0 || from + std::int64_t(frames) > end ||
        from <= end - std::int64_t(kSharedFrames) + std::int64_t(kRenderChunkFrames)) {
        Starve(buffers, first, frames);
        return;
    }
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        AudioBuffer& buffer = buffers->mBuffers[first + c];
        CopyShared(static_cast<float*>(buffer.mData), c, from, std::min(frames, samplesIn(buffer)));
    }
    // A tee that lapped the ring during the copy (the engine thread held off for most of a
    // second) may have overwritten what was copied: silence, counted, rather than torn audio.
    if (from + std::int64_t(kSharedFrames) < mSharedWriting.load(std::memory_order_relaxed)) {
        Starve(buffers, first, frames);
    }
}
