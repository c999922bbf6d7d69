#pragma once

#include "engine/DataCollectionClient.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class KOAD;

// The one background thread that turns the audio thread's per-buffer results into drawing data.
// A pass asks every registered controller for its dataCollection, then runs the post-pass hook
// (the audio device's clip check).
//
// When passes run: after each pass every controller says how many engine buffers may go by
// before it needs the next one (a plot at its redraw interval, a meter or recorder at the next
// buffer, a hidden window never), and the collector keeps the earliest as the buffer count to
// wake at. The engine calls bufferProcessed after every buffer: a counter bump and one compare,
// no lock; only a buffer at or past the due count wakes the loop. The collector stores the due
// count and then looks at the buffer count again (both sequentially consistent, as the engine's
// bump and look are), so a buffer counted while the due count was being set is never missed.
// Main-thread requests (a window shown again) go through requestPass, which is never lost even
// when it lands in the middle of a pass.
//
// Wake-ups and coalescing: the data-ready flag is an atomic set and notified without any lock;
// the loop waits on the flag itself (std::atomic::wait compares and sleeps in one step), so a
// wake-up sent before the loop starts waiting is never lost. The flag is cleared after the
// controllers have collected, so the buffers that arrive while a pass runs fold into it and a
// slow pass never builds a backlog. The price of clearing late: a buffer landing after a
// controller has already collected leaves its results to that controller's next pass; nothing
// is lost, since the instruments keep their newest results until they are collected.
//
// Locks: the collector lock guards the controller list and is held for a whole pass, so removing
// a controller waits until the pass that may be using it ends. Lock order: collector lock, then a
// controller's data-collection lock, then an instrument mutex. The hook lock is never held
// together with the collector lock. Nothing here waits for the main thread.
class KODataCollectorThread {
public:
    using FinishedHook = std::function<void()>;

    // The process's collector, started on first use and never stopped.
    static KODataCollectorThread& sharedCollectorThread();
    // A collector of its own with a running loop, stopped and joined when it is destroyed.
    static std::unique_ptr<KODataCollectorThread> createPrivate();

    ~KODataCollectorThread();
    KODataCollectorThread(const KODataCollectorThread&) = delete;
    KODataCollectorThread& operator=(const KODataCollectorThread&) = delete;

    // Starts the loop's thread; it is started once, a later call does nothing.
    void startCollectorLoop();
    // The thread body. Only one loop runs per collector: any further call returns at once.
    void collectorLoop();

    // Makes this collector the one the engine wakes after every buffer (its data-ready hook);
    // null does nothing. A private collector given to an engine must outlive the engine's
    // audio passes.
    void setKOAD(KOAD* engine);

    // Main thread. The caller keeps the controller alive until removeInstrumentController has
    // returned; both wait while a pass runs. Never call them from a dataCollection.
    void addInstrumentController(koru::DataCollectionClient* controller);
    void removeInstrumentController(koru::DataCollectionClient* controller);

    // Runs on the collector thread after every pass; replacing it waits for a running hook, so
    // once this returns the old hook never runs again. An empty function removes it.
    void setDataCollectorFinishedHook(FinishedHook hook);

    // Sets the data-ready flag and wakes the loop. Takes no lock. A wake-up that arrives while
    // a pass collects folds into that pass.
    void wakeUp();
    // Any thread: a pass that starts after this call, even when one is running now. For a
    // controller whose need has grown (its window was shown).
    void requestPass();
    // Audio thread, after every engine buffer: counts it and wakes the loop when a controller's
    // pass is due. Takes no lock and never allocates.
    void bufferProcessed();
    // The engine's hook takes no arguments: this counts the buffer for the collector setKOAD
    // chose.
    static void wakeUpEngineCollector();

    // The post-pass hook must run after every buffer (the clip check reads a peak that decays
    // below its threshold within one buffer); by default it runs with whatever passes are due.
    void setFinishedHookNeedsEveryBuffer(bool every);

    // Engine buffers counted so far, and the count at which the next pass is due.
    std::uint64_t buffersProcessed() const { return mBuffers.load(); }
    std::uint64_t nextPassDueAtBuffer() const { return mDueAtBuffer.load(); }

    // Passes completed so far.
    std::uint64_t passCount() const { return mPasses.load(std::memory_order_acquire); }
    // True while the loop sleeps with no wake-up pending: no further pass runs until the next
    // wakeUp. Lets tests tell "no pass is coming" from "a pass has not run yet" without waiting.
    bool isIdle() const { return mIdle.load() && !mDataReady.load(); }

private:
    KODataCollectorThread() = default;

    void runThread();
    void runPass();
    // Answers the fewest buffers any client may wait before its next pass.
    std::uint64_t collectFromControllers();
    void scheduleNextPass(std::uint64_t buffersUntilDue);
    // A newly added controller gets its first pass at the next buffer, whatever was due.
    void passAtNextBuffer();
    void lowerDueCount(std::uint64_t due);
    void runFinishedHook();
    void stop();

    static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
    static std::atomic<KODataCollectorThread*> sEngineCollector;

    std::mutex mCollectorLock; // guards mControllers; held for a whole pass
    std::vector<koru::DataCollectionClient*> mControllers;
    std::mutex mHookLock; // guards mFinishedHook; held while it runs
    FinishedHook mFinishedHook;

    // Starts true, so the first pass runs at once.
    std::atomic<bool> mDataReady{true};
    std::atomic<bool> mStopRequested{false};
    std::atomic<bool> mLoopEntered{false};
    std::atomic<std::uint64_t> mPasses{0};
    std::atomic<bool> mIdle{false};
    std::atomic<bool> mPassRequested{false};
    std::atomic<bool> mHookEveryBuffer{false};
    std::atomic<bool> mControllerAdded{false};
    // Written by the engine's audio thread only; the due count by the collector only.
    std::atomic<std::uint64_t> mBuffers{0};
    std::atomic<std::uint64_t> mDueAtBuffer{0};
    std::once_flag mStarted;
    std::thread mThread;
};
