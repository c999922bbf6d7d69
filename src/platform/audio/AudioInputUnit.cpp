#include "platform/audio/AudioInputUnit.h"

#include "platform/audio/RealtimeScheduling.h"
#include "platform/dispatch/ThreadEntry.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

// The unit's audio path: the ring between a sound server's thread and the engine thread, the
// re-blocking into blocks of the buffer frame size, and the render that clients pull a block by.
// The outage policy is in AudioInputUnitOutage.cpp, the properties and the stream's life cycle in
// AudioInputUnitProperties.cpp.

namespace koru::platform {

namespace {

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

} // namespace

AudioInputUnit::AudioInputUnit(DeviceRegistry& registry, MonotonicClock& clock)
    : m_registry(registry), m_clock(clock), m_context(std::make_unique<QObject>()) {
    m_device = registry.defaultInputDevice();
    if (const auto info = registry.device(m_device)) {
        m_deviceUid = info->uid;
        m_deviceName = info->name;
    }
    resetChannelMap();
    m_sampleRate.store(deviceRate());
    m_knownDeviceChannels = deviceChannels();
    m_listListener = registry.addListListener([this] { onDeviceListChanged(); });
    m_rateListener = registry.addRateListener(
        [this](std::uint32_t id, double rate) { onRateChanged(id, rate); });
}

AudioInputUnit::~AudioInputUnit() {
    endWatch();
    m_registry.removeListener(m_listListener);
    m_registry.removeListener(m_rateListener);
    stopOutagePacing();
    endTry();
    closeStream();
}

// ---- the engine thread -----------------------------------------------------------------------

void AudioInputUnit::startEngineThread() {
    if (m_engineThread.joinable() || !m_decoupled)
        return;
    // A second of audio, at least 16 blocks: a pass held up that long still loses nothing.
    const double rate = std::max(m_sampleRate.load(), 8000.0);
    const std::uint32_t wanted = std::max(std::uint32_t(rate), 16 * m_blockFrames);
    std::uint32_t frames = 1;
    while (frames < wanted)
        frames <<= 1;
    if (m_ringFrames != frames || m_ringChannels != m_streamChannels) {
        m_ringFrames = frames;
        m_ringChannels = m_streamChannels;
        m_ring.assign(std::size_t(m_ringChannels) * m_ringFrames, 0.0f);
        m_ringViews.assign(std::max<std::uint32_t>(m_ringChannels, 1), nullptr);
    }
    m_ringWritten.store(0, std::memory_order_relaxed);
    m_ringRead.store(0, std::memory_order_relaxed);
    // Back after an outage, the first frames make up the outage's rest: wake for any.
    m_ringDue.store(m_padOnDelivery ? 0 : m_blockFrames - m_fill, std::memory_order_relaxed);
    m_engineStop.store(false, std::memory_order_relaxed);
    m_engineThread = std::thread([this] {
        runThreadBody("Audio engine",
                      [this] {
                          // Before the loop: the request may wait on the system bus.
                          makeThisThreadRealtime("audio engine");
                          runEngine();
                      },
                      {});
    });
}

void AudioInputUnit::stopEngineThread() {
    if (!m_engineThread.joinable())
        return;
    m_engineStop.store(true, std::memory_order_release);
    m_ringBell.ring();
    m_engineThread.join();
}

void AudioInputUnit::runEngine() noexcept {
    for (;;) {
        const std::uint32_t seen = m_ringBell.rings();
        const std::uint64_t read = m_ringRead.load(std::memory_order_relaxed);
        const std::uint64_t written = m_ringWritten.load(std::memory_order_acquire);
        if (written == read) {
            // Drained: what the stream handed over before a stop is passed on too.
            if (m_engineStop.load(std::memory_order_acquire))
                return;
            m_ringBell.waitWhile(seen);
            continue;
        }
        if (m_padOnDelivery) {
            m_padOnDelivery = false;
            padAfterOutage(std::uint32_t(written - read));
        }
        std::uint64_t position = read;
        while (position < written) {
            const std::uint32_t offset = std::uint32_t(position % m_ringFrames);
            const std::uint32_t n =
                std::uint32_t(std::min<std::uint64_t>(written - position, m_ringFrames - offset));
            for (std::uint32_t c = 0; c < m_ringChannels; ++c)
                m_ringViews[c] = m_ring.data() + std::size_t(c) * m_ringFrames + offset;
            consume(m_ringViews.data(), m_ringChannels, n);
            position += n;
        }
        m_ringRead.store(written, std::memory_order_release);
        // Sequentially consistent with the push's store of the written position and its read
        // of this: either the push sees where the next block is due, or this thread sees the
        // frames pushed. The due position only grows, so an older one only wakes sooner.
        m_ringDue.store(written + (m_blockFrames - m_fill));
    }
}

// The server's thread: a copy into the ring and, once a block is whole, a wake-up.
void AudioInputUnit::push(const float* const* channels, std::uint32_t channelCount,
                          std::uint32_t frames) noexcept {
    const std::uint64_t written = m_ringWritten.load(std::memory_order_relaxed);
    const std::uint64_t read = m_ringRead.load(std::memory_order_acquire);
    const std::uint64_t room = m_ringFrames - (written - read);
    const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(frames, room));
    if (n < frames)
        m_ringOverflows.fetch_add(1, std::memory_order_relaxed);
    const std::uint32_t offset = std::uint32_t(written % m_ringFrames);
    const std::uint32_t first = std::min(n, m_ringFrames - offset);
    for (std::uint32_t c = 0; c < m_ringChannels; ++c) {
        float* run = m_ring.data() + std::size_t(c) * m_ringFrames;
        if (c < channelCount) {
            std::memcpy(run + offset, channels[c], first * sizeof(float));
            std::memcpy(run, channels[c] + first, (n - first) * sizeof(float));
        } else {
            std::memset(run + offset, 0, first * sizeof(float));
            std::memset(run, 0, (n - first) * sizeof(float));
        }
    }
    m_ringWritten.store(written + n);
    // A part of a block waits in the ring for the rest: the engine thread sleeps on.
    if (written + n >= m_ringDue.load())
        m_ringBell.ring();
}

// ---- audio thread ----------------------------------------------------------------------------

void AudioInputUnit::deliver(const float* const* channels, std::uint32_t channelCount,
                             std::uint32_t frames) noexcept {
    if (m_trying.load(std::memory_order_acquire)) {
        // A try's stream: it is alive, and that is all the main thread needs to hear.
        if (frames > 0)
            m_tryDelivered.store(true, std::memory_order_release);
        return;
    }
    m_arrivals.note(m_streamFrames, frames, std::int64_t(monotonicNanoseconds()));
    m_streamFrames += frames;
    if (m_decoupled)
        push(channels, channelCount, frames);
    else
        consume(channels, channelCount, frames);
}

// Back after an outage: silence up to where the frames waiting begin on the wall clock, so that
// the time line has lost nothing; the stream's frames follow from there.
void AudioInputUnit::padAfterOutage(std::uint32_t waiting) noexcept {
    const double rate = m_sampleRate.load(std::memory_order_relaxed);
    const double due =
        double(m_clock.nowNanoseconds() - m_outageStart) * rate / 1e9 - double(waiting);
    const std::int64_t missing =
        std::min(std::int64_t(due) - m_outageFrames, std::int64_t(rate * 10.0));
    if (missing > 0)
        fillSilence(std::uint32_t(missing));
    m_streamOrigin = m_framesArrived;
}

void AudioInputUnit::consume(const float* const* channels, std::uint32_t channelCount,
                             std::uint32_t frames) noexcept {
    if (m_padOnDelivery) {
        m_padOnDelivery = false;
        padAfterOutage(frames);
    }
    m_framesArrived += frames;
    const std::uint32_t copied = std::min(channelCount, m_streamChannels);
    std::uint32_t offset = 0;
    while (offset < frames) {
        const std::uint32_t n = std::min(frames - offset, m_blockFrames - m_fill);
        for (std::uint32_t c = 0; c < copied; ++c)
            std::memcpy(m_block[c] + m_fill, channels[c] + offset, n * sizeof(float));
        m_fill += n;
        offset += n;
        if (m_fill == m_blockFrames) {
            fireBlock();
            m_fill = 0;
        }
    }
}

void AudioInputUnit::fillSilence(std::uint32_t frames) noexcept {
    while (frames > 0) {
        const std::uint32_t n = std::min(frames, m_blockFrames - m_fill);
        for (std::uint32_t c = 0; c < m_streamChannels; ++c)
            std::memset(m_block[c] + m_fill, 0, n * sizeof(float));
        m_fill += n;
        frames -= n;
        m_outageFrames += n;
        m_framesArrived += n;
        m_blockAway = true;
        if (m_fill == m_blockFrames) {
            fireBlock();
            m_fill = 0;
        }
    }
}

void AudioInputUnit::fireBlock() noexcept {
    // The host time is when the block's first frame arrived by the stream's steady clock, so
    // that a burst of blocks delivered at once still gets the times they were captured apart.
    AudioTimeStamp time;
    time.mSampleTime = double(m_blocksDelivered) * m_blockFrames;
    time.mFlags = kAudioTimeStampSampleTimeValid;
    const auto first =
        m_arrivals.timeOf(double(m_blocksDelivered) * m_blockFrames - double(m_streamOrigin));
    time.mHostTime = first ? std::uint64_t(std::max<std::int64_t>(*first, 0)) : 0;
    time.mTimeLine = m_arrivals.footing();
    if (first)
        time.mFlags |= kAudioTimeStampHostTimeValid;
    ++m_blocksDelivered;
    m_renderAway = std::exchange(m_blockAway, false);
    noteSilence();
    if (!m_inputCallback.inputProc)
        return;
    AudioUnitRenderActionFlags flags = m_renderAway ? kKoruRenderAction_InputAway : 0;
    m_inputCallback.inputProc(m_inputCallback.inputProcRefCon, &flags, &time, 1, m_blockFrames,
                              nullptr);
}

OSStatus AudioInputUnit::render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp*,
                                std::uint32_t, std::uint32_t frames, AudioBufferList* data) {
    // A block of the outage holds what the device gave before it went (or after it came back)
    // and silence for the rest; it is flagged either way.
    const bool away = m_renderAway;
    if (!away && !m_stream)
        return kAudioUnitErr_Uninitialized;
    if (!data || frames != m_blockFrames)
        return kAudioUnitErr_TooManyFramesToProcess;
    const bool failed = !away && m_stream->failed();
    const std::uint32_t bytes = frames * sizeof(float);
    const std::uint32_t destinations = std::min(data->mNumberBuffers, m_clientChannels);
    OSStatus status = failed ? kAudioHardwareNotRunningError : noErr;
    for (std::uint32_t i = 0; i < destinations; ++i) {
        AudioBuffer& buffer = data->mBuffers[i];
        if (!buffer.mData || buffer.mDataByteSize < bytes) {
            status = kAudioUnitErr_TooManyFramesToProcess;
            continue;
        }
        const std::int32_t source = m_channelMap[i].load(std::memory_order_relaxed);
        auto* out = static_cast<float*>(buffer.mData);
        if (failed || source < 0 || std::uint32_t(source) >= m_streamChannels)
            std::fill_n(out, frames, 0.0f);
        else
            std::memcpy(out, m_block[std::size_t(source)], bytes);
        buffer.mDataByteSize = bytes;
    }
    if (away && flags)
        *flags |= kKoruRenderAction_InputAway;
    return status;
}

} // namespace koru::platform
