#pragma once

#include "platform/audio/MonotonicClock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace koru::platform {

// Tells whether this process itself stood still (stopped, held in a debugger, starved by a swap
// storm) over a stretch of time: a thread of its own notes the time every kBeatNanoseconds, and a
// beat that comes far later than that marks the time between as time the process did not run. A
// sound server runs on meanwhile and keeps what it captured; a stall of the server's own looks the
// same from its stream alone, yet the beats went on through it.
//
// Threads: beat() on the beating thread (or a test's); heldWithin() from any thread, lock-free;
// acquire() and release() from any thread but an audio one.
class ProcessHoldWatch {
public:
    static constexpr std::int64_t kBeatNanoseconds = 20'000'000;
    // A beat this much later than the one before it ends a stretch the process stood still.
    static constexpr std::int64_t kHeldNanoseconds = 100'000'000;

    explicit ProcessHoldWatch(MonotonicClock& clock = MonotonicClock::system());
    ~ProcessHoldWatch(); // stops the beating thread
    ProcessHoldWatch(const ProcessHoldWatch&) = delete;
    ProcessHoldWatch& operator=(const ProcessHoldWatch&) = delete;

    // Beats on the system's clock while anyone needs it; lives as long as the process.
    static ProcessHoldWatch& shared();

    // The thread beats while at least one user holds it: a sound server's stream runs. A first
    // user starts the beats afresh, so time nobody watched never counts as held.
    void acquire();
    void release();

    // One beat, at the clock's time now.
    void beat() noexcept;
    // How much of [from, to] (nanoseconds on the clock) the process stood still, as far as the
    // beats tell: the newest stretch without beats, and the time since the last beat.
    std::int64_t heldWithin(std::int64_t from, std::int64_t to) const noexcept;

private:
    void run();

    MonotonicClock& m_clock;
    std::atomic<std::int64_t> m_lastBeat{0}; // 0: not beating
    // The newest stretch without beats, in one word so that it is read whole: where it began
    // in milliseconds on the clock (the upper 40 bits) and its length in milliseconds (the lower
    // 24, at most four hours and a half).
    std::atomic<std::uint64_t> m_held{0};

    // Guards the users and the thread's wake-up alone.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_users = 0;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace koru::platform
