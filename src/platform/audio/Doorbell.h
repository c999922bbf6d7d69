#pragma once

#include <atomic>
#include <cstdint>

namespace koru::platform {

// Wakes a thread that sleeps until there is work, from a thread that must never block (a sound
// server's callback). Ringing costs a system call only while a sleeper has said it is going to
// sleep: a ring that finds the thread still busy with the last pass is told by the count alone.
// A sleeper goes straight to the kernel: no spinning or yielding first, which would only add
// system calls to a thread that is woken once a period anyway. One thread sleeps on a bell; rings
// that come before it has run again after a wake cost no further system call, so a sleeper the
// scheduler is slow to run is woken once, not once per ring.
class Doorbell {
public:
    // The sleeper: the count to hand to waitWhile, read before it looks for work.
    std::uint32_t rings() const noexcept { return m_rings.load(std::memory_order_acquire); }

    // The sleeper: returns once the count has moved from `seen` (at once when it already has).
    // True when the thread slept in the kernel meanwhile.
    bool waitWhile(std::uint32_t seen) noexcept;

    // Any thread, never blocks: moves the count and wakes whoever sleeps.
    void ring() noexcept;

    // Rings that had to wake a sleeper (a system call each).
    std::uint64_t wakeCalls() const noexcept { return m_wakeCalls.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> m_rings{0};
    // The count the sleeper sleeps on, with kSleeping set; 0 while it does not. Cleared by the
    // ring that wakes it: only a ring that moved the count past it, never one the sleeper had
    // already seen before it went to sleep (that one, come late, would clear the flag of a
    // sleep it does not end, and the next ring would find no sleeper to wake).
    static constexpr std::uint64_t kSleeping = std::uint64_t(1) << 32;
    std::atomic<std::uint64_t> m_sleepingOn{0};
    std::atomic<std::uint64_t> m_wakeCalls{0};
};

} // namespace koru::platform
