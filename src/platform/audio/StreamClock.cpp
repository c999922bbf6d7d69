#include "platform/audio/StreamClock.h"

#include <algorithm>
#include <cmath>

namespace koru::platform {

void StreamClock::reset(double rate) noexcept {
    m_valid.store(false, std::memory_order_release);
    m_rate.store(rate, std::memory_order_relaxed);
    m_weight = 0.0;
}

void StreamClock::note(std::int64_t position, std::uint32_t frames,
                       std::int64_t nanoseconds) noexcept {
    const double rate = m_rate.load(std::memory_order_relaxed);
    if (!(rate > 0.0) || frames == 0)
        return;
    const double seen = double(position + frames) - rate * double(nanoseconds) * 1e-9;
    const double offset = m_offset.load(std::memory_order_relaxed);
    if (m_valid.load(std::memory_order_relaxed) &&
        std::abs(seen - offset) <= rate * kReanchorSeconds) {
        m_weight = std::min(m_weight + double(frames), rate * kMemorySeconds);
        m_offset.store(offset + (seen - offset) * double(frames) / m_weight,
                       std::memory_order_relaxed);
        return;
    }
    if (m_valid.load(std::memory_order_relaxed))
        m_reanchors.fetch_add(1, std::memory_order_relaxed);
    m_offset.store(seen, std::memory_order_relaxed);
    m_weight = double(frames);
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
