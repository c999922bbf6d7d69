/*
 * Hooks a clip check onto the collector thread: each finished pass, while enabled and with both an
 * engine and a notifier present, queues at most one background check. That check compares every
 * channel's peak level with the clip threshold and reports the clipping channels to the notifier.
 * attach() installs the hook that lets passes start checks, and detach() removes it and waits for
 * the background queue, so no check still reads an engine that was dropped.
 */
#include "engine/ClipWatch.h"

#include "engine/AudioDeviceNotifier.h"
#include "engine/DeviceAnnouncements.h"
#include "engine/KOAD.h"
#include "engine/KOAudioDevice.h"
#include "engine/KODataCollectorThread.h"
#include "platform/dispatch/KOBackgroundQueue.h"

#include <algorithm>

namespace koru {

ClipWatch::ClipWatch(KODataCollectorThread& collector, const DeviceAnnouncements& announcements)
    : mCollector(collector), mAnnouncements(announcements) {}

ClipWatch::~ClipWatch() {
    detach();
}

// The channel count is stored before the hook goes in, so the first pass already sees it; the
// every-buffer request follows the current switch.
void ClipWatch::attach(KOAD& engine) {
    mEngine.store(&engine);
    setChannels(engine.TotalNumberOfChannels());
    mCollector.setDataCollectorFinishedHook([this] { collectorPassFinished(); });
    mHookInstalled = true;
    mCollector.setFinishedHookNeedsEveryBuffer(mEnabled.load());
}

// Before attach only the flag is stored; attach then applies it to the collector.
void ClipWatch::setEnabled(bool enabled) {
    mEnabled.store(enabled);
    if (mHookInstalled)
        mCollector.setFinishedHookNeedsEveryBuffer(enabled);
}

// Clamped to KOAD::kMaxChannels, so the check never asks for the levels of a channel past that
// maximum.
void ClipWatch::setChannels(std::uint32_t total) {
    mChannels.store(std::min(total, KOAD::kMaxChannels));
}

// Clearing the engine pointer makes collectorPassFinished stop queueing checks, and waiting for
// the queue to go idle lets a check already queued finish first. The destructor runs this as well.
void ClipWatch::detach() {
    if (mHookInstalled) {
        mCollector.setDataCollectorFinishedHook({});
        mCollector.setFinishedHookNeedsEveryBuffer(false);
        mHookInstalled = false;
    }
    mEngine.store(nullptr);
    KOBackgroundQueue()->waitUntilIdle();
}

void ClipWatch::collectorPassFinished() {
    if (!mEnabled.load()) {
        return;
    }
    KOAD* engine = mEngine.load();
    if (engine == nullptr || mAnnouncements.notifier() == nullptr) {
        return;
    }
    // One check waiting on the queue is enough: it reads the newest levels when it runs.
    if (mCheckPending.exchange(true)) {
        return;
    }
    const std::uint32_t channels = mChannels.load();
    // The engine and channel count are captured now; the pending flag is cleared before the check
    // runs, so a pass during the check can queue the next one.
    KODispatchBackground([this, engine, channels] {
        mCheckPending.store(false);
        check(engine, channels);
    });
}

// The notifier stays plugged in for the whole check: one unplugged meanwhile is not used after
// its owner was told it is free.
void ClipWatch::check(KOAD* engine, std::uint32_t channels) {
    mAnnouncements.withNotifier([&](AudioDeviceNotifier* notifier) {
        if (notifier == nullptr) {
            return;
        }
        bool found = false;
        // Every channel over the threshold is added to the next notifications, and a single run
        // covers all of them.
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            if (double(engine->GetLevels(channel).peak) > KOAudioDevice::kClipThresholdDecibels) {
                notifier->addClippingChannelToNextGrowlNotifications(channel);
                found = true;
            }
        }
        if (found) {
            notifier->runGrowlNotificationsForClippingChannels();
        }
    });
}

} // namespace koru
