#include "platform/audio/StreamClock.h"

#include <algorithm>
#include <cmath>

namespace koru::platform {

void StreamClock::reset(double rate) noexcept {
    m_valid.store(false, std::memory_order_release);
    m_rate.store(rate, std::memory_order_relaxed);
    m_lateFrames = 0.0;
}

void StreamClock::note(std::int64_t position, std::uint32_t frames,
                       std::int64_t nanoseconds) noexcept {
    const double rate = m_rate.load(std::memory_order_relaxed);
    if (!(rate > 0.0) || frames == 0)
        return;
    const double seen = double(position + frames) - rate * double(nanoseconds) * 1e-9;
    const double offset = m_offset.load(std::memory_order_relaxed);
    const bool valid = m_valid.load(std::memory_order_relaxed);
    const bool late = valid && m_readings > 0.0 && seen < offset - rate * kLateSeconds;
    if (late && seen >= offset - rate * kReanchorSeconds) {
        m_lateFrames += double(frames);
        if (m_lateFrames < rate * kLateForSeconds)
            return; // left out; late for that long, the stream has moved
    } else if (valid && std::abs(seen - offset) <= rate * kReanchorSeconds) {
        // Each hand-over counts once, however many frames it moved: over the first second as
        // a plain mean, then with a one-second memory.
        const double elapsed = double(nanoseconds - m_lastNote) * 1e-9;
        m_lastNote = nanoseconds;
        m_lateFrames = 0.0;
        m_readings += 1.0;
        m_seconds += std::max(elapsed, 0.0);
        const double weight = m_seconds < kMemorySeconds
                                  ? 1.0 / m_readings
                                  : std::clamp(elapsed / kMemorySeconds, 0.0, 1.0);
        m_offset.store(offset + (seen - offset) * weight, std::memory_order_relaxed);
        return;
    }
    m_lateFrames = 0.0;
    if (valid)
        m_reanchors.fetch_add(1, std::memory_order_relaxed);
    // The first hand-over of a stream only marks where it stands: a playback stream's first one
    // fills its whole buffer at once and would hold the mean off for a while.
    m_offset.store(seen, std::memory_order_relaxed);
    m_readings = 0.0;
    m_seconds = 0.0;
    m_lastNote = nanoseconds;
    m_footing.fetch_add(1, std::memory_order_release);
    m_valid.store(true, std::memory_order_release);
}

std::optional<double> StreamClock::positionAt(std::int64_t nanoseconds) const noexcept {
    if (!m_valid.load(std::memory_order_acquire))
        return std::nullopt;
    return m_offset.load(std::memory_order_relaxed) +
           m_rate.load(std::memory_order_relaxed) * double(nanoseconds) * 1e-9;
}

std::optional<std::int64_t> StreamClock::timeOf(double position) const noexcept {
    if (!m_valid.load(std::memory_order_acquire))
        return std::nullopt;
    const double rate = m_rate.load(std::memory_order_relaxed);
    const double seconds = (position - m_offset.load(std::memory_order_relaxed)) / rate;
    return std::int64_t(std::llround(seconds * 1e9));
}

} // namespace koru::platform
