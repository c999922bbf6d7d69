#include "platform/audio/AudioInputUnit.h"

#include "platform/audio/RealtimeScheduling.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <utility>

// The unit's audio path: a sound server's stream handed to the engine feed (InputEngineFeed), the
// re-blocking into blocks of the buffer frame size, and the render that clients pull a block by.
// The outage policy is in AudioInputUnitOutage.cpp, the properties and the stream's life cycle in
// AudioInputUnitProperties.cpp.

namespace koru::platform {

AudioInputUnit::AudioInputUnit(DeviceRegistry& registry, MonotonicClock& clock)
    : m_registry(registry), m_clock(clock), m_context(std::make_unique<QObject>()) {
    if (&clock == &MonotonicClock::system())
        m_holdWatch = &ProcessHoldWatch::shared();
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

// The path lock held; the ring is allocated without the state lock, as the watch starts a try's
// engine thread without it.
void AudioInputUnit::startEngineThread() {
    if (m_feed.running() || !m_decoupled)
        return;
    const auto info = m_registry.device(m_device);
    InputEngineFeed::Start start;
    start.rate = m_sampleRate.load();
    start.burstSeconds = info ? info->latencySeconds : 0.0;
    start.channels = m_streamChannels;
    start.blockFrames = m_blockFrames;
    start.wakeAtOnce = m_padOnDelivery;
    m_catchingUp = false;
    m_backPressure.store(false, std::memory_order_relaxed);
    if (m_holdWatch && !m_holdWatched) {
        m_holdWatch->acquire();
        m_holdWatched = true;
    }
    m_feed.start(start, m_scheduling ? *m_scheduling : RealtimeScheduling::shared());
}

void AudioInputUnit::stopEngineThread() {
    m_feed.stop();
    if (std::exchange(m_holdWatched, false))
        m_holdWatch->release();
}

// The engine thread: back after an outage, silence up to where the frames waiting begin.
void AudioInputUnit::framesFound(std::uint32_t waiting) noexcept {
    if (m_padOnDelivery) {
        m_padOnDelivery = false;
        padAfterOutage(waiting);
    }
}

void AudioInputUnit::handOnFrames(const float* const* channels, std::uint32_t channelCount,
                                  std::uint32_t frames) noexcept {
    consume(channels, channelCount, frames);
}

void AudioInputUnit::handOnGap(std::uint64_t frames) noexcept {
    fillGap(frames);
}

std::uint32_t AudioInputUnit::blockRoom() const noexcept {
    return m_blockFrames - m_fill;
}

void AudioInputUnit::setGroupedWakeSeconds(double seconds) {
    const std::lock_guard lock(m_stateMutex);
    if (m_feed.setGroupSeconds(seconds, m_sampleRate.load(), m_blockFrames))
        askDeliveryFrames();
}

void AudioInputUnit::setGroupedWakes(bool allowed) {
    // Taking it back takes effect at the next hand-over: blocks gathered meanwhile are due.
    m_feed.setGroupedWakes(allowed);
    const std::lock_guard lock(m_stateMutex);
    askDeliveryFrames();
}

// State lock: a server's stream hands over a group at a time while wakes are grouped, so that
// its own thread wakes as seldom as the engine's.
void AudioInputUnit::askDeliveryFrames() {
    if (!m_stream || !m_decoupled)
        return;
    const std::uint32_t blocks = groupedWakes() ? blocksPerGroupedWake() : 1;
    m_stream->setDeliveryFrames(blocks * m_blockFrames);
}

std::uint32_t AudioInputUnit::grantedDeliveryFrames() const {
    const std::lock_guard lock(m_stateMutex);
    return m_stream ? m_stream->grantedDeliveryFrames() : 0;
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
    const std::int64_t now = m_clock.nowNanoseconds();
    noteStall(now);
    if (m_catchingUp)
        m_keptFrames.fetch_add(frames, std::memory_order_relaxed);
    if (const std::uint64_t dropped = noteHandOver(now, frames); dropped > 0) {
        if (m_decoupled)
            m_feed.openGap(dropped);
        else
            fillGap(dropped);
    }
    m_streamFrames += frames;
    // What a stalled server hands over for the time it stood still is its catch-up, not the
    // device's audio of that time (a sink's monitor renders silence for players that ran dry
    // meanwhile): it keeps its place on the time line as a marked gap.
    const std::uint32_t stale = std::uint32_t(std::min<std::int64_t>(m_staleFrames, frames));
    if (stale > 0) {
        m_staleFrames -= stale;
        m_stalledFrames.fetch_add(stale, std::memory_order_relaxed);
        if (m_decoupled)
            m_feed.openGap(stale);
        else
            fillGap(stale);
        if (stale == frames)
            return;
        const std::uint32_t count = std::min(channelCount, kMaxClientChannels);
        for (std::uint32_t c = 0; c < count; ++c)
            m_freshViews[c] = channels[c] + stale;
        channels = m_freshViews.data();
        channelCount = count;
        frames -= stale;
    }
    if (m_decoupled)
        m_feed.push(channels, channelCount, frames);
    else
        consume(channels, channelCount, frames);
}

// A server's stream that handed nothing over for longer than it ever holds audio back has
// stalled. When the server stood still, the frames its clock says were due by now and have not
// come are the stall's: rendered after the fact, they are no audio of that time. When this
// process stood still and the server ran on, they are: the server kept them, and they follow
// late, in a burst.
void AudioInputUnit::noteStall(std::int64_t now) noexcept {
    const std::int64_t last = std::exchange(m_lastDelivery, now);
    if (!m_decoupled || last == 0 ||
        now - last <= m_stallNanoseconds.load(std::memory_order_relaxed))
        return;
    const auto due = m_arrivals.positionAt(now);
    if (!due)
        return;
    if (m_holdWatch && 2 * m_holdWatch->heldWithin(last, now) >= now - last) {
        if (*due > double(m_streamFrames)) {
            m_catchingUp = true;
            m_backlogSince = 0;
            m_backPressure.store(true, std::memory_order_release);
        }
        return;
    }
    const double idle = double(now - last) * 1e-9 * m_sampleRate.load(std::memory_order_relaxed);
    m_staleFrames += std::int64_t(std::clamp(*due - double(m_streamFrames), 0.0, idle));
}

std::uint64_t AudioInputUnit::noteHandOver(std::int64_t now, std::uint32_t frames) noexcept {
    const double rate = m_sampleRate.load(std::memory_order_relaxed);
    const auto behindAt = [&](double position) {
        const auto due = m_arrivals.positionAt(now);
        return due ? *due - position : 0.0;
    };
    if (!m_catchingUp) {
        // How far behind the clock's steady estimate a hand-over of this source comes on its
        // own: a source that holds its audio back hands it over in bursts, up to its latency
        // behind. The most of the last two stretches of kBehindSeconds; a stall is no bursts.
        double behind = std::max(behindAt(double(m_streamFrames + frames)), 0.0);
        if (behind * 1e9 > double(m_stallNanoseconds.load(std::memory_order_relaxed)) * rate)
            behind = 0.0;
        m_arrivals.note(m_streamFrames, frames, now);
        if (now - m_behindSince > std::int64_t(kBehindSeconds * 1e9)) {
            m_behindBefore = std::exchange(m_behindNow, behind);
            m_behindSince = now;
        } else {
            m_behindNow = std::max(m_behindNow, behind);
        }
        return 0;
    }
    const double behind = behindAt(double(m_streamFrames + frames));
    const double ownBehind = std::max(m_behindNow, m_behindBefore);
    std::uint64_t dropped = 0;
    if (behind > kCaughtUpSeconds * rate + ownBehind) {
        // Still behind. While the backlog shrinks faster than the clock runs it is being worked
        // off, and is judged afresh from here; once it has not for a while (longer than the
        // source's own bursts), the rest is what the server could not keep.
        const double elapsed = m_backlogSince == 0 ? 0.0 : double(now - m_backlogSince) * 1e-9;
        if (m_backlogSince == 0 ||
            m_backlogBehind - behind > 0.5 * elapsed * rate + frames + 0.01 * rate) {
            m_backlogSince = now;
            m_backlogBehind = behind;
            return 0;
        }
        if (elapsed < std::max({kBacklogWindowSeconds, 4.0 * frames / std::max(rate, 1.0),
                                1.5 * ownBehind / std::max(rate, 1.0)}))
            return 0;
        dropped = std::uint64_t(behind);
        m_lostFrames.fetch_add(dropped, std::memory_order_relaxed);
        m_streamFrames += std::int64_t(dropped);
    }
    m_catchingUp = false;
    m_backPressure.store(false, std::memory_order_release);
    m_arrivals.note(m_streamFrames, frames, now);
    return dropped;
}

// The stream's thread: while a backlog is worked off, no more than the ring holds, so that
// nothing the server kept is lost to a full ring; it waits with the server meanwhile.
std::uint64_t AudioInputUnit::room() const noexcept {
    if (!m_decoupled || !m_backPressure.load(std::memory_order_acquire))
        return UINT64_MAX;
    return m_feed.room();
}

void AudioInputUnit::armStallWatch(double latencySeconds) {
    m_lastDelivery = 0;
    m_staleFrames = 0;
    m_catchingUp = false;
    m_backPressure.store(false, std::memory_order_relaxed);
    m_behindNow = m_behindBefore = 0.0;
    m_behindSince = 0;
    followLatency(latencySeconds);
}

void AudioInputUnit::followLatency(double latencySeconds) {
    m_stallNanoseconds.store(
        std::int64_t((kStallSeconds + 1.5 * std::clamp(latencySeconds, 0.0, 60.0)) * 1e9),
        std::memory_order_relaxed);
}

// A hole the stream reports: silence in its place, flagged, so that the frames after it keep
// their place on the stream's clock.
void AudioInputUnit::lost(std::uint32_t frames) noexcept {
    if (m_trying.load(std::memory_order_acquire) || frames == 0)
        return;
    const std::int64_t now = m_clock.nowNanoseconds();
    noteStall(now);
    const std::uint64_t dropped = noteHandOver(now, frames);
    m_streamFrames += frames;
    m_lostFrames.fetch_add(frames, std::memory_order_relaxed);
    if (m_decoupled) {
        m_feed.openGap(dropped + frames);
        return;
    }
    if (m_padOnDelivery) {
        m_padOnDelivery = false;
        padAfterOutage(frames);
    }
    fillGap(frames);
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
    m_outageFrames += frames;
    fillGap(frames);
}

void AudioInputUnit::fillGap(std::uint64_t frames) noexcept {
    while (frames > 0) {
        const std::uint32_t n =
            std::uint32_t(std::min<std::uint64_t>(frames, m_blockFrames - m_fill));
        for (std::uint32_t c = 0; c < m_streamChannels; ++c)
            std::memset(m_block[c] + m_fill, 0, n * sizeof(float));
        m_fill += n;
        frames -= n;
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
    // A failed stream's block is no audio of the device: the silence in its place says so.
    if ((away || failed) && flags)
        *flags |= kKoruRenderAction_InputAway;
    return status;
}

} // namespace koru::platform
