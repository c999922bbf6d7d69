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
        m_lateFrames = 0.0;
        if (m_readings == 0.0) {
            // The first hand-over after the mark: a playback stream's mark filled its whole
            // buffer at once and stands early by as long as the server took to start playing.
            startSlices(seen, nanoseconds);
        } else {
            const auto slice = std::int64_t(kMemorySeconds / kSlices * 1e9);
            for (int passed = 0; nanoseconds - m_sliceStart >= slice && passed < kSlices;
                 ++passed) {
                m_slice = (m_slice + 1) % kSlices;
                m_slices[m_slice] = -INFINITY;
                m_sliceStart += slice;
            }
            if (nanoseconds - m_sliceStart >= slice) // longer than the memory without a word
                startSlices(seen, nanoseconds);
            m_slices[m_slice] = std::max(m_slices[m_slice], seen);
        }
        m_readings += 1.0;
        m_offset.store(*std::max_element(std::begin(m_slices), std::end(m_slices)),
                       std::memory_order_relaxed);
        return;
    }
    m_lateFrames = 0.0;
    if (valid)
        m_reanchors.fetch_add(1, std::memory_order_relaxed);
    // The first hand-over of a stream only marks where it stands: a playback stream's first one
    // fills its whole buffer at once and would hold the estimate early for a while.
    m_offset.store(seen, std::memory_order_relaxed);
    m_readings = 0.0;
    m_footing.fetch_add(1, std::memory_order_release);
    m_valid.store(true, std::memory_order_release);
}

void StreamClock::startSlices(double seen, std::int64_t nanoseconds) noexcept {
    std::fill(std::begin(m_slices), std::end(m_slices), -INFINITY);
    m_slice = 0;
    m_slices[0] = seen;
    m_sliceStart = nanoseconds;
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
