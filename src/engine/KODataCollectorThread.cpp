#include "engine/KODataCollectorThread.h"

#include "engine/Denormals.h"
#include "engine/KOAD.h"
#include "platform/dispatch/ThreadEntry.h"
#include "platform/log/Log.h"

#include <algorithm>
#include <exception>

std::atomic<KODataCollectorThread*> KODataCollectorThread::sEngineCollector{nullptr};

KODataCollectorThread& KODataCollectorThread::sharedCollectorThread() {
    // Never destroyed: the loop runs until the process ends.
    static KODataCollectorThread* const instance = [] {
        auto* collector = new KODataCollectorThread();
        collector->startCollectorLoop();
        return collector;
    }();
    return *instance;
}

std::unique_ptr<KODataCollectorThread> KODataCollectorThread::createPrivate() {
    std::unique_ptr<KODataCollectorThread> collector(new KODataCollectorThread());
    collector->startCollectorLoop();
    return collector;
}

KODataCollectorThread::~KODataCollectorThread() {
    KODataCollectorThread* self = this;
    sEngineCollector.compare_exchange_strong(self, nullptr);
    stop();
}

void KODataCollectorThread::stop() {
    mStopRequested.store(true, std::memory_order_release);
    mDataReady.store(true, std::memory_order_release);
    mDataReady.notify_one();
    if (mThread.joinable())
        mThread.join();
}

void KODataCollectorThread::startCollectorLoop() {
    std::call_once(mStarted, [this] { mThread = std::thread([this] { runThread(); }); });
}

void KODataCollectorThread::runThread() {
    // The passes already catch their own failures; this catches what escapes the loop itself.
    koru::platform::runThreadBody("Data collector", [this] { collectorLoop(); }, {});
}

void KODataCollectorThread::collectorLoop() {
    if (mLoopEntered.exchange(true))
        return;
    koru::flushDenormalsOnThisThread();
    while (!mStopRequested.load(std::memory_order_acquire)) {
        // Idle is announced before the flag is looked at, and wakeUp withdraws it after setting
        // the flag (both sequentially consistent): idle never stays set while a wake-up waits.
        mIdle.store(true);
        if (mDataReady.load())
            mIdle.store(false);
        mDataReady.wait(false, std::memory_order_acquire);
        mIdle.store(false);
        if (mStopRequested.load(std::memory_order_acquire))
            return;
        runPass();
    }
}

void KODataCollectorThread::runPass() {
    // While a pass runs the engine's buffers wake nothing: the pass looks at the count when it
    // ends. A request or a controller added from now on gets another pass; one added earlier
    // is collected by this one.
    mDueAtBuffer.store(kNever);
    mPassRequested.store(false);
    mControllerAdded.store(false);
    const std::uint64_t buffersUntilDue = collectFromControllers();
    mDataReady.store(false, std::memory_order_release);
    runFinishedHook();
    mPasses.fetch_add(1, std::memory_order_acq_rel);
    scheduleNextPass(mHookEveryBuffer.load() ? 1 : buffersUntilDue);
}

std::uint64_t KODataCollectorThread::collectFromControllers() {
    const std::lock_guard lock(mCollectorLock);
    std::uint64_t earliest = koru::DataCollectionClient::kNoPassNeeded;
    for (koru::DataCollectionClient* controller : mControllers) {
        // One failing instrument must neither end the thread nor starve the others; it is
        // asked again at the next buffer.
        std::uint64_t due = 1;
        try {
            controller->dataCollection();
            due = controller->buffersUntilNextPass();
        } catch (const std::exception& e) {
            koru::log::error("Data collection failed: {}", e.what());
        } catch (...) {
            koru::log::error("Data collection failed with an unknown exception");
        }
        earliest = std::min(earliest, std::max<std::uint64_t>(due, 1));
    }
    return earliest;
}

// Buffers counted up to here were either collected by this pass or came while it ran and fold
// into it (see the class comment).
void KODataCollectorThread::scheduleNextPass(std::uint64_t buffersUntilDue) {
    const std::uint64_t now = mBuffers.load();
    const std::uint64_t due = buffersUntilDue >= kNever - now ? kNever : now + buffersUntilDue;
    mDueAtBuffer.store(due);
    // A controller added meanwhile may have lowered the count just before the store.
    if (mControllerAdded.exchange(false))
        lowerDueCount(now + 1);
    // A buffer counted after `now` was read may have looked at the old due count.
    if (mBuffers.load() >= mDueAtBuffer.load() || mPassRequested.load()) {
        mDataReady.store(true);
        mIdle.store(false);
    }
}

// The flag goes up before the count comes down, and the pass that stores a count looks at the
// flag after storing: whichever order the two threads run in, the lowered count stays.
void KODataCollectorThread::passAtNextBuffer() {
    mControllerAdded.store(true);
    lowerDueCount(mBuffers.load() + 1);
}

void KODataCollectorThread::lowerDueCount(std::uint64_t due) {
    std::uint64_t current = mDueAtBuffer.load();
    while (current > due && !mDueAtBuffer.compare_exchange_weak(current, due)) {
    }
}

void KODataCollectorThread::runFinishedHook() {
    const std::lock_guard lock(mHookLock);
    if (!mFinishedHook)
        return;
    try {
        mFinishedHook();
    } catch (const std::exception& e) {
        koru::log::error("Data collector's finishing step failed: {}", e.what());
    } catch (...) {
        koru::log::error("Data collector's finishing step failed with an unknown exception");
    }
}

void KODataCollectorThread::addInstrumentController(koru::DataCollectionClient* controller) {
    if (controller == nullptr)
        return;
    const std::lock_guard lock(mCollectorLock);
    if (std::find(mControllers.begin(), mControllers.end(), controller) != mControllers.end())
        return;
    mControllers.push_back(controller);
    passAtNextBuffer();
}

void KODataCollectorThread::removeInstrumentController(koru::DataCollectionClient* controller) {
    const std::lock_guard lock(mCollectorLock);
    std::erase(mControllers, controller);
}

void KODataCollectorThread::setDataCollectorFinishedHook(FinishedHook hook) {
    {
        const std::lock_guard lock(mHookLock);
        std::swap(mFinishedHook, hook);
    }
    // The old hook, now in `hook`, and whatever it captured go outside the lock.
}

void KODataCollectorThread::wakeUp() {
    mDataReady.store(true);
    mIdle.store(false);
    mDataReady.notify_one();
}

void KODataCollectorThread::requestPass() {
    mPassRequested.store(true);
    wakeUp();
}

void KODataCollectorThread::bufferProcessed() {
    const std::uint64_t count = mBuffers.fetch_add(1) + 1;
    if (count >= mDueAtBuffer.load())
        wakeUp();
}

void KODataCollectorThread::setFinishedHookNeedsEveryBuffer(bool every) {
    if (mHookEveryBuffer.exchange(every) != every && every)
        requestPass();
}

void KODataCollectorThread::setKOAD(KOAD* engine) {
    if (engine == nullptr)
        return;
    sEngineCollector.store(this, std::memory_order_release);
    engine->SetDataReadyHook(&KODataCollectorThread::wakeUpEngineCollector);
}

void KODataCollectorThread::wakeUpEngineCollector() {
    if (KODataCollectorThread* collector = sEngineCollector.load(std::memory_order_acquire))
        collector->bufferProcessed();
}
