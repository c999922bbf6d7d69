#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace koru::netaudio {

// The network thread a send or receive unit runs while it is on: its body looks at stopping()
// and may pause in waitOrStop, which a stop, or a change the unit makes through wake, cuts
// short. A body that sleeps in poll() instead watches wakeFd(), readable after each wake or
// stop, so it needs no timeout to notice them. start and stop run on the main thread.
class UnitThread {
public:
    UnitThread();
    UnitThread(const UnitThread&) = delete;
    UnitThread& operator=(const UnitThread&) = delete;
    ~UnitThread();

    // Runs `body` on a new thread; an exception out of it reaches `failed` there. Not while
    // one runs.
    void start(const char* name, std::function<void()> body,
               std::function<void(const std::string& why)> failed);
    // Asks the body to end, wakes its pause and waits for it; nothing when no thread runs.
    void stop();
    bool stopping() const { return mStop.load(); }

    // Network thread: pauses up to `delay`, less once stopped or once `woken` answers true after
    // a wake. Answers whether a stop was asked.
    bool waitOrStop(std::chrono::milliseconds delay, const std::function<bool()>& woken = {});
    // Makes `change` (what `woken` reads) under the pause's lock, so a pause about to begin
    // cannot miss it, and wakes the pause.
    void wake(const std::function<void()>& change);

    // Readable from the first wake or stop after the last drainWake; non-blocking.
    int wakeFd() const { return mWakeFd; }
    void drainWake();

private:
    std::atomic<bool> mStop{false};
    std::mutex mWaitMutex; // taken alone
    std::condition_variable mWake;
    int mWakeFd = -1;
    std::thread mThread;
};

} // namespace koru::netaudio
