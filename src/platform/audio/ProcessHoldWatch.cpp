/*
 * Tells how long the process itself stood still. A reference-counted thread records the clock time
 * every kBeatNanoseconds. A gap longer than kHeldNanoseconds is packed into one 64-bit word, start
 * in milliseconds shifted left 24 bits with the length in milliseconds below it, so lock-free
 * readers always get both halves together. heldWithin combines that newest stretch with the time
 * since the last beat. The mutex covers only the user count, the stop flag and the thread's
 * wake-up.
 */
#include "platform/audio/ProcessHoldWatch.h"

#include "platform/dispatch/ThreadEntry.h"

#include <algorithm>
#include <chrono>

namespace koru::platform {

namespace {
constexpr int kLengthBits = 24;
// 16,777,215 ms, about 4.7 hours; longer stretches are clamped to it.
constexpr std::uint64_t kMostHeldMs = (std::uint64_t(1) << kLengthBits) - 1;
} // namespace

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
    // Never deleted, so the shared watch and its thread last until the process exits.
    static auto* watch = new ProcessHoldWatch(MonotonicClock::system());
    return *watch;
}

void ProcessHoldWatch::acquire() {
    const std::lock_guard lock(m_mutex);
    // The first user restarts the beats from now, so time with no users never reads as held.
    if (m_users++ == 0)
        m_lastBeat.store(m_clock.nowNanoseconds(), std::memory_order_release);
    // The thread is made once, on the first acquire, and kept until destruction even while no one
    // uses it.
    if (!m_thread.joinable())
        m_thread = std::thread([this] { runThreadBody("Hold watch", [this] { run(); }, {}); });
    m_wake.notify_all();
}

void ProcessHoldWatch::release() {
    const std::lock_guard lock(m_mutex);
    // Releases beyond the acquires are ignored; the last release zeroes the beat, and heldWithin
    // then answers 0.
    if (m_users > 0 && --m_users == 0)
        m_lastBeat.store(0, std::memory_order_release);
}

void ProcessHoldWatch::run() {
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (m_users == 0) {
            // With no users the thread waits without a timeout until acquire or the destructor
            // wakes it.
            m_wake.wait(lock, [&] { return m_stop || m_users > 0; });
            continue;
        }
        // Wakes early on stop or when the last user leaves; otherwise it beats after 20 ms, with
        // the mutex held.
        m_wake.wait_for(lock, std::chrono::nanoseconds(kBeatNanoseconds),
                        [&] { return m_stop || m_users == 0; });
        if (!m_stop && m_users > 0)
            beat();
    }
}

void ProcessHoldWatch::beat() noexcept {
    const std::int64_t now = m_clock.nowNanoseconds();
    const std::int64_t last = m_lastBeat.load(std::memory_order_relaxed);
    // For example, a last beat at 1,000 ms and now at 1,250 ms: the 250 ms gap exceeds 100 ms, so
    // (1000 << 24) | 250 is stored.
    if (last != 0 && now - last > kHeldNanoseconds) {
        // Stored before the beat that ends it: whoever sees the new beat sees the stretch too.
        const std::uint64_t from = std::uint64_t(std::max<std::int64_t>(last, 0) / 1'000'000);
        const std::uint64_t length =
            std::min<std::uint64_t>(std::uint64_t(now - last) / 1'000'000, kMostHeldMs);
        m_held.store((from << kLengthBits) | length, std::memory_order_release);
    }
    m_lastBeat.store(now, std::memory_order_release);
}

std::int64_t ProcessHoldWatch::heldWithin(std::int64_t from, std::int64_t to) const noexcept {
    // An empty or inverted range holds nothing.
    if (to <= from)
        return 0;
    const std::int64_t last = m_lastBeat.load(std::memory_order_acquire);
    if (last == 0)
        return 0; // nobody watched
    const std::uint64_t held = m_held.load(std::memory_order_acquire);
    const std::int64_t heldFrom = std::int64_t(held >> kLengthBits) * 1'000'000;
    const std::int64_t heldTo = heldFrom + std::int64_t(held & kMostHeldMs) * 1'000'000;
    const auto overlap = [&](std::int64_t a, std::int64_t b) {
        return std::max<std::int64_t>(0, std::min(b, to) - std::max(a, from));
    };
    // The stretch since the last beat, when no beat came since, and the newest stretch the beats
    // marked; they meet at most at one beat.
    const std::int64_t sinceLast = last < to ? overlap(last, to) : 0;
    // The two pieces can share a beat, so the sum is capped at the range's length.
    return std::min(to - from, sinceLast + overlap(heldFrom, heldTo));
}

} // namespace koru::platform
