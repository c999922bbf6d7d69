#include "platform/audio/ProcessHoldWatch.h"

#include "platform/dispatch/ThreadEntry.h"

#include <algorithm>
#include <chrono>

namespace koru::platform {

ProcessHoldWatch::ProcessHoldWatch(MonotonicClock& clock) : m_clock(clock) {}

ProcessHoldWatch::~ProcessHoldWatch() {
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

ProcessHoldWatch& ProcessHoldWatch::shared() {
    static auto* watch = new ProcessHoldWatch(MonotonicClock::system());
    return *watch;
}

void ProcessHoldWatch::acquire() {
    const std::lock_guard lock(m_mutex);
    if (m_users++ == 0)
        m_lastBeat.store(m_clock.nowNanoseconds(), std::memory_order_release);
    if (!m_thread.joinable())
        m_thread = std::thread([this] { runThreadBody("Hold watch", [this] { run(); }, {}); });
    m_wake.notify_all();
}

void ProcessHoldWatch::release() {
    const std::lock_guard lock(m_mutex);
    if (m_users > 0 && --m_users == 0)
        m_lastBeat.store(0, std::memory_order_release);
}

void ProcessHoldWatch::run() {
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (m_users == 0) {
            m_wake.wait(lock, [&] { return m_stop || m_users > 0; });
            continue;
        }
        m_wake.wait_for(lock, std::chrono::nanoseconds(kBeatNanoseconds),
                        [&] { return m_stop || m_users == 0; });
        if (!m_stop && m_users > 0)
            beat();
    }
}

void ProcessHoldWatch::beat() noexcept {
    const std::int64_t now = m_clock.nowNanoseconds();
    const std::int64_t last = m_lastBeat.load(std::memory_order_relaxed);
    if (last != 0 && now - last > kHeldNanoseconds) {
        // Written before the beat that ends it: whoever sees the new beat sees the stretch too.
        m_heldSequence.fetch_add(1, std::memory_order_acq_rel);
        m_heldFrom.store(last, std::memory_order_relaxed);
        m_heldTo.store(now, std::memory_order_relaxed);
        m_heldSequence.fetch_add(1, std::memory_order_release);
    }
    m_lastBeat.store(now, std::memory_order_release);
}

std::int64_t ProcessHoldWatch::heldWithin(std::int64_t from, std::int64_t to) const noexcept {
    if (to <= from)
        return 0;
    const std::int64_t last = m_lastBeat.load(std::memory_order_acquire);
    if (last == 0)
        return 0; // nobody watched
    std::int64_t heldFrom = 0;
    std::int64_t heldTo = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::uint64_t before = m_heldSequence.load(std::memory_order_acquire);
        heldFrom = m_heldFrom.load(std::memory_order_relaxed);
        heldTo = m_heldTo.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && m_heldSequence.load(std::memory_order_relaxed) == before)
            break;
    }
    const auto overlap = [&](std::int64_t a, std::int64_t b) {
        return std::max<std::int64_t>(0, std::min(b, to) - std::max(a, from));
    };
    // The stretch since the last beat, when no beat came since, and the newest stretch the beats
    // marked; they meet at most at one beat.
    const std::int64_t sinceLast = last < to ? overlap(last, to) : 0;
    return std::min(to - from, sinceLast + overlap(heldFrom, heldTo));
}

} // namespace koru::platform
