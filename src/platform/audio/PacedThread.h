#pragma once

#include "platform/audio/MonotonicClock.h"
#include "platform/audio/RealtimeScheduling.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace koru::platform {

// A thread that calls `tick` once per period of `periodFrames` frames at `sampleRate`, against
// absolute deadlines on its clock so the long-run rate is exact. After a stall of more than a
// second it picks up from now instead of firing the missed periods in a burst. On the system's
// clock the thread asks for real-time scheduling under `role`, at `tier`, before its first period.
class PacedThread {
public:
    static constexpr std::int64_t kStallNanoseconds = 1'000'000'000;

    // `role` names the thread in the log; a literal.
    PacedThread(const char* role, RealtimeScheduling::Tier tier,
                MonotonicClock& clock = MonotonicClock::system())
        : m_role(role), m_tier(tier), m_clock(clock) {}
    ~PacedThread() { stop(); }
    PacedThread(const PacedThread&) = delete;
    PacedThread& operator=(const PacedThread&) = delete;

    void start(double sampleRate, std::uint32_t periodFrames, std::function<void()> tick);
    void stop() noexcept; // waits for a running tick to end
    bool running() const { return m_thread.joinable(); }
    // Times the thread, behind its deadlines, paused so as not to run past the real-time limit.
    std::uint64_t pauses() const { return m_pauses.load(std::memory_order_relaxed); }

private:
    void run(double sampleRate, std::uint32_t periodFrames);

    const char* m_role;
    RealtimeScheduling::Tier m_tier;
    MonotonicClock& m_clock;
    std::function<void()> m_tick;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_pauses{0};
    std::thread m_thread;
};

} // namespace koru::platform
