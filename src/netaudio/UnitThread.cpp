#include "UnitThread.h"

#include "platform/dispatch/ThreadEntry.h"

#include <utility>

namespace koru::netaudio {

UnitThread::~UnitThread() {
    stop();
}

void UnitThread::start(const char* name, std::function<void()> body,
                       std::function<void(const std::string& why)> failed) {
    mStop.store(false);
    mThread = std::thread([name, body = std::move(body), failed = std::move(failed)] {
        koru::platform::runThreadBody(name, body, failed);
    });
}

void UnitThread::stop() {
    if (!mThread.joinable())
        return;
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
}

} // namespace koru::netaudio
