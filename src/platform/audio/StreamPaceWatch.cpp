/*
 * Two watches over a stream's life: StreamPaceWatch fails deliveries that outrun the clock, and
 * StreamStallWatch reports a delivery count that stays frozen too long.
 */
#include "platform/audio/StreamPaceWatch.h"

#include <algorithm>

namespace koru::platform {

StreamPaceWatch::StreamPaceWatch(MonotonicClock& clock, double sampleRate)
    : m_clock(&clock), m_framesPerNanosecond(sampleRate * (1.0 + kRateMargin) / 1e9),
      m_tolerance(sampleRate * kToleranceSeconds) {
    reset();
}

void StreamPaceWatch::reset() noexcept {
    m_last = m_clock->nowNanoseconds();
    m_lead = 0.0;
}

// The lead falls by the frames due since the last call and may go negative to earn credit, down to
// one tolerance or, when longer, the whole gap; at 48000 Hz a 10 s silence leaves a lead of
// -504000 frames, so a catch-up burst of up to 648000 frames still passes.
bool StreamPaceWatch::admit(std::uint32_t frames) noexcept {
    const std::int64_t now = m_clock->nowNanoseconds();
    const double passed = double(now - m_last) * m_framesPerNanosecond;
    // Credit earned is never taken back by the cap: a gap's lasts through its catch-up burst.
    const double cap = std::min(m_lead, -std::max(m_tolerance, passed));
    m_lead = std::max(m_lead - passed, cap);
    m_last = now;
    m_lead += double(frames);
    return m_lead <= m_tolerance;
}

bool StreamStallWatch::stalled(std::uint64_t deliveries, std::int64_t nowNanoseconds) noexcept {
    if (!m_started || deliveries != m_deliveries) {
        m_started = true;
        m_deliveries = deliveries;
        m_since = nowNanoseconds;
        return false;
    }
    return double(nowNanoseconds - m_since) > kStallSeconds * 1e9;
}

} // namespace koru::platform
