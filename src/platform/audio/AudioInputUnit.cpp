#include "platform/audio/AudioInputUnit.h"

#include "platform/audio/RealtimeScheduling.h"
#include "platform/dispatch/ThreadEntry.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <utility>

// The unit's audio path: the ring between a sound server's thread and the engine thread, the
// re-blocking into blocks of the buffer frame size, and the render that clients pull a block by.
// The outage policy is in AudioInputUnitOutage.cpp, the properties and the stream's life cycle in
// AudioInputUnitProperties.cpp.

namespace koru::platform {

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

// The path lock held; the state lock only briefly (the ring is allocated without it), as the
// watch starts a try's engine thread without it.
void AudioInputUnit::startEngineThread() {
    if (m_engineThread.joinable() || !m_decoupled)
        return;
    // A second of audio, at least 16 blocks: a pass held up that long still loses nothing. A
    // source that holds its audio back for long hands it over in bursts of that length, which
    // come on top (within bounds).
    const double rate = std::max(m_sampleRate.load(), 8000.0);
    const auto info = m_registry.device(m_device);
    const double burst = info ? std::clamp(info->latencySeconds, 0.0, kMaxBurstSeconds) : 0.0;
    const std::uint64_t most = std::max<std::uint64_t>(
        kMaxRingBytes / (sizeof(float) * std::max<std::uint32_t>(m_streamChannels, 1)),
        std::uint64_t(rate));
    const std::uint64_t wanted = std::min(
        std::max<std::uint64_t>(std::uint64_t(rate * (1.0 + burst)), 16 * m_blockFrames), most);
    std::uint32_t frames = 1;
    while (frames < wanted)
        frames <<= 1;
    if (m_ringFrames != frames || m_ringChannels != m_streamChannels) {
        std::vector<float> ring(std::size_t(m_streamChannels) * frames, 0.0f);
        std::vector<const float*> views(std::max<std::uint32_t>(m_streamChannels, 1), nullptr);
        // The group's size reads the ring's under the state lock; the old ring is freed after.
        const std::lock_guard lock(m_stateMutex);
        m_ringFrames = frames;
        m_ringChannels = m_streamChannels;
        m_ring.swap(ring);
        m_ringViews.swap(views);
    }
    m_ringWritten.store(0, std::memory_order_relaxed);
    m_ringRead.store(0, std::memory_order_relaxed);
    m_ringGapsPosted.store(0, std::memory_order_relaxed);
    m_ringGapsTaken.store(0, std::memory_order_relaxed);
    m_openGapFrames = 0;
    m_tailGap = 0;
    // Back after an outage, the first frames make up the outage's rest: wake for any.
    m_ringDue.store(m_padOnDelivery ? 0 : m_blockFrames - m_fill, std::memory_order_relaxed);
    {
        const std::lock_guard lock(m_stateMutex);
        sizeWakeGroup();
    }
    m_engineStop.store(false, std::memory_order_relaxed);
    RealtimeScheduling* scheduling = m_scheduling ? m_scheduling : &RealtimeScheduling::shared();
    m_engineThread = std::thread([this, scheduling] {
        runThreadBody("Audio engine",
                      [this, scheduling] {
                          // Queued, never waited for: the request may wait on the system bus,
                          // and the ring is drained from the first frame on.
                          letOverrunSignalsIn();
                          scheduling->request(currentThreadId(), "audio engine",
                                              RealtimeScheduling::Tier::Engine);
                          runEngine();
                      },
                      {});
    });
}

void AudioInputUnit::stopEngineThread() {
    if (!m_engineThread.joinable())
        return;
    // The stream has stopped: a gap it left open is the last thing the engine thread hands on.
    m_tailGap = std::exchange(m_openGapFrames, 0);
    m_engineStop.store(true, std::memory_order_release);
    m_ringBell.ring();
    m_engineThread.join();
}

void AudioInputUnit::runEngine() noexcept {
    m_engineRun.rested(m_clock.nowNanoseconds());
    for (;;) {
        const std::uint32_t seen = m_ringBell.rings();
        const std::uint64_t read = m_ringRead.load(std::memory_order_relaxed);
        const std::uint64_t written = m_ringWritten.load(std::memory_order_acquire);
        if (written == read) {
            // Drained: what the stream handed over before a stop is passed on too.
            if (m_engineStop.load(std::memory_order_acquire)) {
                handOnRing(read, read);
                if (m_tailGap > 0)
                    fillGap(std::exchange(m_tailGap, 0));
                return;
            }
            if (m_ringBell.waitWhile(seen))
                m_engineRun.rested(m_clock.nowNanoseconds());
            continue;
        }
        if (m_padOnDelivery) {
            m_padOnDelivery = false;
            padAfterOutage(std::uint32_t(written - read));
        }
        handOnRing(read, written);
        // Sequentially consistent with the push's store of the written position and its read
        // of this: either the push sees where the next block is due, or this thread sees the
        // frames pushed. The due position only grows, so an older one only wakes sooner. Stored
        // before the read position, so whoever sees the ring drained sees where it is due.
        m_ringDue.store(written + (m_blockFrames - m_fill));
        m_ringRead.store(written, std::memory_order_release);
    }
}

// The engine thread: the ring's frames [from, to), with each gap posted before them in its
// place. A backlog (a pass held up, a burst from the server) goes a block at a time, with a
// short pause whenever the thread has worked long without sleeping: on a real-time thread the
// kernel would otherwise take its priority away.
void AudioInputUnit::handOnRing(std::uint64_t from, std::uint64_t to) noexcept {
    std::uint64_t position = from;
    for (;;) {
        const std::uint64_t taken = m_ringGapsTaken.load(std::memory_order_relaxed);
        const bool posted = taken < m_ringGapsPosted.load(std::memory_order_acquire);
        const RingGap gap = posted ? m_ringGaps[taken % kRingGaps] : RingGap{to, 0};
        if (posted && gap.at <= position) {
            fillGap(gap.frames);
            m_ringGapsTaken.store(taken + 1, std::memory_order_release);
            continue;
        }
        if (position >= to)
            return;
        const std::uint64_t end = std::min(to, gap.at);
        const std::uint32_t offset = std::uint32_t(position % m_ringFrames);
        const std::uint32_t n = std::uint32_t(
            std::min<std::uint64_t>({end - position, m_ringFrames - offset, m_blockFrames}));
        for (std::uint32_t c = 0; c < m_ringChannels; ++c)
            m_ringViews[c] = m_ring.data() + std::size_t(c) * m_ringFrames + offset;
        consume(m_ringViews.data(), m_ringChannels, n);
        position += n;
        if (m_engineRun.pauseIfLong(m_clock.nowNanoseconds()))
            m_enginePauses.fetch_add(1, std::memory_order_relaxed);
    }
}

// The server's thread: a copy into the ring and, once a block is whole, a wake-up. What finds
// no room is a gap.
void AudioInputUnit::push(const float* const* channels, std::uint32_t channelCount,
                          std::uint32_t frames) noexcept {
    const std::uint64_t written = m_ringWritten.load(std::memory_order_relaxed);
    const std::uint64_t read = m_ringRead.load(std::memory_order_acquire);
    const std::uint64_t room = m_ringFrames - (written - read);
    bool wake = false;
    if (m_openGapFrames > 0) {
        // The gap ends where these frames begin, once they have room and it has a place in the
        // queue; until then it grows by them.
        const std::uint64_t posted = m_ringGapsPosted.load(std::memory_order_relaxed);
        const bool queueFull =
            posted - m_ringGapsTaken.load(std::memory_order_acquire) >= kRingGaps;
        if (room == 0 || queueFull) {
            openGap(frames);
            m_lostFrames.fetch_add(frames, std::memory_order_relaxed);
            return;
        }
        m_ringGaps[posted % kRingGaps] = {written, m_openGapFrames};
        m_ringGapsPosted.store(posted + 1, std::memory_order_release);
        m_openGapFrames = 0;
        wake = true; // the gap's silence may make whole blocks
    }
    const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(frames, room));
    if (n < frames) {
        m_ringOverflows.fetch_add(1, std::memory_order_relaxed);
        openGap(frames - n);
        m_lostFrames.fetch_add(frames - n, std::memory_order_relaxed);
    }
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
    // A part of a block waits in the ring for the rest: the engine thread sleeps on, and while
    // wakes are grouped, so do whole blocks until the group is whole. The first frames after an
    // outage (due at 0) wake it at once.
    const std::uint64_t due = m_ringDue.load();
    const std::uint64_t later = m_groupedWakes.load(std::memory_order_relaxed) && due > 0
                                    ? m_groupFrames.load(std::memory_order_relaxed)
                                    : 0;
    if (wake || written + n >= due + later)
        m_ringBell.ring();
}

// A grouped wake leaves the ring room for seven more groups, so that a pass held up still finds
// it far from full.
void AudioInputUnit::sizeWakeGroup() {
    const double rate = std::max(m_sampleRate.load(), 8000.0);
    const std::uint32_t group =
        std::clamp<std::uint32_t>(std::uint32_t(rate * m_groupSeconds / m_blockFrames), 1,
                                  std::max<std::uint32_t>(m_ringFrames / (8 * m_blockFrames), 1));
    m_groupBlocks.store(group, std::memory_order_relaxed);
    m_groupFrames.store(std::uint64_t(group - 1) * m_blockFrames, std::memory_order_relaxed);
}

void AudioInputUnit::setGroupedWakeSeconds(double seconds) {
    const std::lock_guard lock(m_stateMutex);
    if (!(seconds > 0.0) || seconds == m_groupSeconds)
        return;
    m_groupSeconds = seconds;
    // Before the first stream the ring has no size yet: its start sizes the group.
    if (m_ringFrames > 0)
        sizeWakeGroup();
    askDeliveryFrames();
}

void AudioInputUnit::setGroupedWakes(bool allowed) {
    // Taking it back takes effect at the next hand-over: blocks gathered meanwhile are due.
    m_groupedWakes.store(allowed, std::memory_order_relaxed);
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

// The server's thread: frames of the stream that will not reach the ring.
void AudioInputUnit::openGap(std::uint64_t frames) noexcept {
    m_openGapFrames += frames;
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
    m_arrivals.note(m_streamFrames, frames, now);
    m_streamFrames += frames;
    // What a stalled server hands over for the time it stood still is its catch-up, not the
    // device's audio of that time (a sink's monitor renders silence for players that ran dry
    // meanwhile): it keeps its place on the time line as a marked gap.
    const std::uint32_t stale = std::uint32_t(std::min<std::int64_t>(m_staleFrames, frames));
    if (stale > 0) {
        m_staleFrames -= stale;
        m_stalledFrames.fetch_add(stale, std::memory_order_relaxed);
        if (m_decoupled)
            openGap(stale);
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
        push(channels, channelCount, frames);
    else
        consume(channels, channelCount, frames);
}

// A server's stream that handed nothing over for longer than it ever holds audio back has
// stalled: the frames its clock says were due by now and have not come are the stall's.
void AudioInputUnit::noteStall(std::int64_t now) noexcept {
    const std::int64_t last = std::exchange(m_lastDelivery, now);
    if (!m_decoupled || last == 0 ||
        now - last <= m_stallNanoseconds.load(std::memory_order_relaxed))
        return;
    const auto due = m_arrivals.positionAt(now);
    if (!due)
        return;
    const double idle = double(now - last) * 1e-9 * m_sampleRate.load(std::memory_order_relaxed);
    m_staleFrames += std::int64_t(std::clamp(*due - double(m_streamFrames), 0.0, idle));
}

void AudioInputUnit::armStallWatch(double latencySeconds) {
    m_lastDelivery = 0;
    m_staleFrames = 0;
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
    m_arrivals.note(m_streamFrames, frames, now);
    m_streamFrames += frames;
    m_lostFrames.fetch_add(frames, std::memory_order_relaxed);
    if (m_decoupled) {
        openGap(frames);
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
