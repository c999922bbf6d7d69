#include "platform/audio/InputEngineFeed.h"

#include "platform/dispatch/ThreadEntry.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace koru::platform {

InputEngineFeed::InputEngineFeed(Target& target, MonotonicClock& clock,
                                 std::atomic<std::uint64_t>& lostFrames, double groupSeconds)
    : m_target(target), m_clock(clock), m_lostFrames(lostFrames), m_groupSeconds(groupSeconds) {}

InputEngineFeed::~InputEngineFeed() {
    stop();
}

void InputEngineFeed::start(const Start& start, RealtimeScheduling& scheduling) {
    if (m_thread.joinable())
        return;
    // A second of audio, at least 16 blocks: a pass held up that long still loses nothing. A
    // source that holds its audio back for long hands it over in bursts of that length, which
    // come on top (within bounds).
    const double rate = std::max(start.rate, 8000.0);
    const double burst = std::clamp(start.burstSeconds, 0.0, kMaxBurstSeconds);
    const std::uint64_t most = std::max<std::uint64_t>(
        kMaxRingBytes / (sizeof(float) * std::max<std::uint32_t>(start.channels, 1)),
        std::uint64_t(rate));
    const std::uint64_t wanted = std::min(
        std::max<std::uint64_t>(std::uint64_t(rate * (1.0 + burst)), 16 * start.blockFrames), most);
    std::uint32_t frames = 1;
    while (frames < wanted)
        frames <<= 1;
    if (m_frames != frames || m_channels != start.channels) {
        std::vector<float> ring(std::size_t(start.channels) * frames, 0.0f);
        std::vector<const float*> views(std::max<std::uint32_t>(start.channels, 1), nullptr);
        // The wake group reads the ring's size under the size lock; the old ring is freed after.
        const std::lock_guard lock(m_sizeMutex);
        m_frames = frames;
        m_channels = start.channels;
        m_ring.swap(ring);
        m_views.swap(views);
    }
    m_written.store(0, std::memory_order_relaxed);
    m_read.store(0, std::memory_order_relaxed);
    m_gapsPosted.store(0, std::memory_order_relaxed);
    m_gapsTaken.store(0, std::memory_order_relaxed);
    m_openGapFrames = 0;
    m_tailGap = 0;
    // Back after an outage, the first frames make up the outage's rest: wake for any.
    m_due.store(start.wakeAtOnce ? 0 : m_target.blockRoom(), std::memory_order_relaxed);
    {
        const std::lock_guard lock(m_sizeMutex);
        m_blockFrames = start.blockFrames;
        sizeGroup(start.rate, m_blockFrames);
    }
    m_stop.store(false, std::memory_order_relaxed);
    RealtimeScheduling* const realtime = &scheduling;
    m_thread = std::thread([this, realtime] {
        runThreadBody("Audio engine",
                      [this, realtime] {
                          // Queued, never waited for: the request may wait on the system bus,
                          // and the ring is drained from the first frame on.
                          letOverrunSignalsIn();
                          realtime->request(currentThreadId(), "audio engine",
                                            RealtimeScheduling::Tier::Engine);
                          run();
                      },
                      {});
    });
}

void InputEngineFeed::stop() {
    if (!m_thread.joinable())
        return;
    // The stream has stopped: a gap it left open is the last thing the engine thread hands on.
    m_tailGap = std::exchange(m_openGapFrames, 0);
    m_stop.store(true, std::memory_order_release);
    m_bell.ring();
    m_thread.join();
}

void InputEngineFeed::run() noexcept {
    m_run.rested(m_clock.nowNanoseconds());
    for (;;) {
        const std::uint32_t seen = m_bell.rings();
        const std::uint64_t read = m_read.load(std::memory_order_relaxed);
        const std::uint64_t written = m_written.load(std::memory_order_acquire);
        if (written == read) {
            // Drained: what the stream handed over before a stop is passed on too.
            if (m_stop.load(std::memory_order_acquire)) {
                handOn(read, read);
                if (m_tailGap > 0)
                    m_target.handOnGap(std::exchange(m_tailGap, 0));
                return;
            }
            if (m_bell.waitWhile(seen))
                m_run.rested(m_clock.nowNanoseconds());
            continue;
        }
        m_target.framesFound(std::uint32_t(written - read));
        handOn(read, written);
        // Sequentially consistent with the push's store of the written position and its read
        // of this: either the push sees where the next block is due, or this thread sees the
        // frames pushed. The due position only grows, so an older one only wakes sooner. Stored
        // before the read position, so whoever sees the ring drained sees where it is due.
        m_due.store(written + m_target.blockRoom());
        m_read.store(written, std::memory_order_release);
    }
}

// The engine thread: the ring's frames [from, to), with each gap posted before them in its
// place. A backlog (a pass held up, a burst from the server) goes a block at a time, with a
// short pause whenever the thread has worked long without sleeping: on a real-time thread the
// kernel would otherwise take its priority away.
void InputEngineFeed::handOn(std::uint64_t from, std::uint64_t to) noexcept {
    std::uint64_t position = from;
    for (;;) {
        const std::uint64_t taken = m_gapsTaken.load(std::memory_order_relaxed);
        const bool posted = taken < m_gapsPosted.load(std::memory_order_acquire);
        const Gap gap = posted ? m_gaps[taken % kGaps] : Gap{to, 0};
        if (posted && gap.at <= position) {
            m_target.handOnGap(gap.frames);
            m_gapsTaken.store(taken + 1, std::memory_order_release);
            continue;
        }
        if (position >= to)
            return;
        const std::uint64_t end = std::min(to, gap.at);
        const std::uint32_t offset = std::uint32_t(position % m_frames);
        const std::uint32_t n = std::uint32_t(
            std::min<std::uint64_t>({end - position, m_frames - offset, m_blockFrames}));
        for (std::uint32_t c = 0; c < m_channels; ++c)
            m_views[c] = m_ring.data() + std::size_t(c) * m_frames + offset;
        m_target.handOnFrames(m_views.data(), m_channels, n);
        position += n;
        if (m_run.pauseIfLong(m_clock.nowNanoseconds()))
            m_pauses.fetch_add(1, std::memory_order_relaxed);
    }
}

void InputEngineFeed::push(const float* const* channels, std::uint32_t channelCount,
                           std::uint32_t frames) noexcept {
    const std::uint64_t written = m_written.load(std::memory_order_relaxed);
    const std::uint64_t read = m_read.load(std::memory_order_acquire);
    const std::uint64_t room = m_frames - (written - read);
    bool wake = false;
    if (m_openGapFrames > 0) {
        // The gap ends where these frames begin, once they have room and it has a place in the
        // queue; until then it grows by them.
        const std::uint64_t posted = m_gapsPosted.load(std::memory_order_relaxed);
        const bool queueFull = posted - m_gapsTaken.load(std::memory_order_acquire) >= kGaps;
        if (room == 0 || queueFull) {
            openGap(frames);
            m_lostFrames.fetch_add(frames, std::memory_order_relaxed);
            return;
        }
        m_gaps[posted % kGaps] = {written, m_openGapFrames};
        m_gapsPosted.store(posted + 1, std::memory_order_release);
        m_openGapFrames = 0;
        wake = true; // the gap's silence may make whole blocks
    }
    const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(frames, room));
    if (n < frames) {
        m_overflows.fetch_add(1, std::memory_order_relaxed);
        openGap(frames - n);
        m_lostFrames.fetch_add(frames - n, std::memory_order_relaxed);
    }
    const std::uint32_t offset = std::uint32_t(written % m_frames);
    const std::uint32_t first = std::min(n, m_frames - offset);
    for (std::uint32_t c = 0; c < m_channels; ++c) {
        float* run = m_ring.data() + std::size_t(c) * m_frames;
        if (c < channelCount) {
            std::memcpy(run + offset, channels[c], first * sizeof(float));
            std::memcpy(run, channels[c] + first, (n - first) * sizeof(float));
        } else {
            std::memset(run + offset, 0, first * sizeof(float));
            std::memset(run, 0, (n - first) * sizeof(float));
        }
    }
    m_written.store(written + n);
    // A part of a block waits in the ring for the rest: the engine thread sleeps on, and while
    // wakes are grouped, so do whole blocks until the group is whole. The first frames after an
    // outage (due at 0) wake it at once.
    const std::uint64_t due = m_due.load();
    const std::uint64_t later = m_groupedWakes.load(std::memory_order_relaxed) && due > 0
                                    ? m_groupFrames.load(std::memory_order_relaxed)
                                    : 0;
    if (wake || written + n >= due + later)
        m_bell.ring();
}

void InputEngineFeed::openGap(std::uint64_t frames) noexcept {
    m_openGapFrames += frames;
}

// A grouped wake leaves the ring room for seven more groups, so that a pass held up still finds
// it far from full.
void InputEngineFeed::sizeGroup(double rate, std::uint32_t blockFrames) {
    const double at = std::max(rate, 8000.0);
    const std::uint32_t group =
        std::clamp<std::uint32_t>(std::uint32_t(at * m_groupSeconds / blockFrames), 1,
                                  std::max<std::uint32_t>(m_frames / (8 * blockFrames), 1));
    m_groupBlocks.store(group, std::memory_order_relaxed);
    m_groupFrames.store(std::uint64_t(group - 1) * blockFrames, std::memory_order_relaxed);
}

bool InputEngineFeed::setGroupSeconds(double seconds, double rate, std::uint32_t blockFrames) {
    const std::lock_guard lock(m_sizeMutex);
    if (!(seconds > 0.0) || seconds == m_groupSeconds)
        return false;
    m_groupSeconds = seconds;
    // Before the first stream the ring has no size yet: its start sizes the group.
    if (m_frames > 0)
        sizeGroup(rate, blockFrames);
    return true;
}

double InputEngineFeed::groupSeconds() const {
    const std::lock_guard lock(m_sizeMutex);
    return m_groupSeconds;
}

} // namespace koru::platform
