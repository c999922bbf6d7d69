/*
 * Pairs a condition variable with an eventfd, so one wake reaches both kinds of network-thread
 * body: one pausing in waitOrStop and one sleeping in poll() on wakeFd.
 */
#include "UnitThread.h"

#include "platform/dispatch/ThreadEntry.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace koru::netaudio {

// Non-blocking, so drainWake on a zero counter returns at once instead of blocking.
UnitThread::UnitThread() : mWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (mWakeFd < 0)
        throw std::runtime_error("the network thread's wake-up could not be made");
}

UnitThread::~UnitThread() {
    stop();
    ::close(mWakeFd);
}

void UnitThread::start(const char* name, std::function<void()> body,
                       std::function<void(const std::string& why)> failed) {
    // Cleared first, so a body started after a stop does not end at once.
    mStop.store(false);
    drainWake(); // the last stop's
    mThread = std::thread([name, body = std::move(body), failed = std::move(failed)] {
        koru::platform::runThreadBody(name, body, failed);
    });
}

void UnitThread::stop() {
    if (!mThread.joinable())
        return;
    // The flag is set under the pause's lock, so a waitOrStop checking its predicate cannot miss
    // it.
    wake([this] { mStop.store(true); });
    mThread.join();
}

bool UnitThread::waitOrStop(std::chrono::milliseconds delay, const std::function<bool()>& woken) {
    std::unique_lock lock(mWaitMutex);
    mWake.wait_for(lock, delay, [&] { return mStop.load() || (woken && woken()); });
    return mStop.load();
}

void UnitThread::wake(const std::function<void()>& change) {
    {
        const std::lock_guard lock(mWaitMutex);
        change();
    }
    mWake.notify_all();
    const std::uint64_t one = 1;
    // Only a counter at its limit refuses, and then the fd is readable already.
    while (::write(mWakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void UnitThread::drainWake() {
    std::uint64_t count = 0;
    // A read resets the counter to zero; on a zero counter it fails with EAGAIN and the loop ends.
    while (::read(mWakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

} // namespace koru::netaudio
