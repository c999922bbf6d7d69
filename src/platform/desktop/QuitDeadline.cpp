#include "platform/desktop/QuitDeadline.h"

#include <atomic>
#include <thread>

#include <unistd.h>

namespace koru::platform {

void armQuitDeadline(std::chrono::milliseconds limit, int exitCode) {
    static std::atomic<bool> armed{false};
    if (armed.exchange(true))
        return;
    std::thread([limit, exitCode] {
        std::this_thread::sleep_for(limit);
        // Only what is safe while other threads may hold any lock: no logging, no exit handlers.
        static constexpr char kText[] = "KORU: quit did not finish in time; ending now\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kText, sizeof kText - 1);
        ::_exit(exitCode);
    }).detach();
}

} // namespace koru::platform
