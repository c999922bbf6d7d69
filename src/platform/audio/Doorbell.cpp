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
        m_sleeping.store(true);
        if (m_rings.load() == seen && (syscall(SYS_futex, word(m_rings), FUTEX_WAIT_PRIVATE, seen,
                                               nullptr, nullptr, 0) == 0 ||
                                       errno == EINTR))
            slept = true;
        m_sleeping.store(false);
    }
    return slept;
}

void Doorbell::ring() noexcept {
    m_rings.fetch_add(1);
    // Only the first ring after the sleeper's flag went up makes the call.
    if (!m_sleeping.exchange(false))
        return;
    m_wakeCalls.fetch_add(1, std::memory_order_relaxed);
    syscall(SYS_futex, word(m_rings), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace koru::platform
