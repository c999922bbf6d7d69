#pragma once

#include "engine/MainThreadWakeUp.h"

#include <functional>
#include <memory>

class QTimer;

namespace koru {

// Turns the engine's I/O error reports into one announcement per burst. The audio thread only
// wakes the main thread (one eventfd write); there the error is announced and, once the hold-off
// has passed, the engine is re-armed, after which the next failure is news again.
//
// Threads: construct, destroy and handle on the main thread; wakeUp() from the audio thread.
class IOErrorBurst {
public:
    // Calls its argument once the hold-off has passed.
    using HoldOff = std::function<void(std::function<void()> rearm)>;

    // `announce` posts the error, `rearm` tells the engine it was dealt with. An empty hold-off
    // is a timer of `holdOffMs`.
    IOErrorBurst(std::function<void()> announce, std::function<void()> rearm, HoldOff holdOff,
                 int holdOffMs);
    ~IOErrorBurst();
    IOErrorBurst(const IOErrorBurst&) = delete;
    IOErrorBurst& operator=(const IOErrorBurst&) = delete;

    void wakeUp() noexcept { mWakeUp.wakeUp(); }
    void handleOnMainThread();

private:
    std::function<void()> mAnnounce;
    std::function<void()> mRearm;
    HoldOff mHoldOff;
    MainThreadWakeUp mWakeUp;
    std::unique_ptr<QTimer> mTimer;
};

} // namespace koru
