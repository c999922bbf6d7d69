#include "platform/audio/PacedThread.h"

#include "platform/dispatch/ThreadEntry.h"

namespace koru::platform {

void PacedThread::start(double sampleRate, std::uint32_t periodFrames, std::function<void()> tick) {
    stop();
    m_tick = std::move(tick);
    m_stop.store(false);
    // The wrapper only surrounds the whole loop: nothing is added to a period.
    m_thread = std::thread([this, sampleRate, periodFrames] {
        runThreadBody(m_role,
                      [&] {
                          // A thread paced by a test's clock runs as the test lets it: real
                          // time means nothing there, and a closed test clock lets it spin.
                          if (&m_clock == &MonotonicClock::system())
                              makeThisThreadRealtime(m_role, m_tier);
                          run(sampleRate, periodFrames);
                      },
                      {});
    });
}

void PacedThread::stop() noexcept {
    m_stop.store(true);
    if (m_thread.joinable()) {
        const std::thread::id id = m_thread.get_id();
        m_clock.wake(id);
        m_thread.join();
        m_clock.forget(id);
    }
}

void PacedThread::run(double sampleRate, std::uint32_t periodFrames) {
    const double periodNs = 1e9 * double(periodFrames) / sampleRate;
    std::int64_t origin = m_clock.nowNanoseconds();
    std::uint64_t ticks = 0;
    RealtimeRunBound work(origin);
    while (!m_stop.load(std::memory_order_relaxed)) {
        ++ticks;
        const std::int64_t deadline = origin + std::int64_t(double(ticks) * periodNs);
        // Behind its deadlines (ticks that take longer than a period), the thread would never
        // sleep: on a real-time thread the kernel would take its priority away.
        const std::int64_t before = m_clock.nowNanoseconds();
        if (deadline > before)
            work.rested(deadline);
        else if (work.pauseIfLong(before))
            m_pauses.fetch_add(1, std::memory_order_relaxed);
        m_clock.sleepUntil(deadline);
        if (m_stop.load(std::memory_order_relaxed))
            break;
        m_tick();
        if (m_clock.nowNanoseconds() - deadline > kStallNanoseconds) {
            origin = m_clock.nowNanoseconds();
            ticks = 0;
        }
    }
}

} // namespace koru::platform
