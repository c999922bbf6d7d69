#include "platform/audio/Doorbell.h"

#include <cerrno>
#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace koru::platform {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the kernel waits on the count's own word");

namespace {

std::uint32_t* word(std::atomic<std::uint32_t>& count) {
    return reinterpret_cast<std::uint32_t*>(&count);
}

} // namespace

// Sequentially consistent on both sides: either the ring sees the sleeper's flag, or the
// sleeper sees the ring's count (and the kernel refuses to sleep on a moved word).
bool Doorbell::waitWhile(std::uint32_t seen) noexcept {
    bool slept = false;
    while (m_rings.load() == seen) {
        m_sleepingOn.store(kSleeping | seen);
        if (m_rings.load() == seen && (syscall(SYS_futex, word(m_rings), FUTEX_WAIT_PRIVATE, seen,
                                               nullptr, nullptr, 0) == 0 ||
                                       errno == EINTR))
            slept = true;
        m_sleepingOn.store(0);
    }
    return slept;
}

void Doorbell::ring() noexcept {
    const std::uint32_t now = m_rings.fetch_add(1) + 1;
    // Only the first ring after the sleeper's flag went up makes the call, and only a ring the
    // sleeper has not seen: one that moved the count past what it sleeps on.
    std::uint64_t sleeping = m_sleepingOn.load();
    if (sleeping == 0 || std::int32_t(now - std::uint32_t(sleeping)) <= 0 ||
        !m_sleepingOn.compare_exchange_strong(sleeping, 0))
        return;
    m_wakeCalls.fetch_add(1, std::memory_order_relaxed);
    syscall(SYS_futex, word(m_rings), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace koru::platform
