#pragma once

#include <atomic>
#include <cstdint>

class KOAD;
class KODataCollectorThread;

namespace koru {

class DeviceAnnouncements;

// Looks for clipping after every collector pass while the user wants to hear of it: the
// collector thread queues one check at a time on the background queue, which reads the engine's
// peak levels and hands the channels over the threshold to the notifier.
//
// Threads: attach, setChannels and detach on the main thread; collectorPassFinished on the
// collector thread; the check on the background queue. The switch, the engine pointer and the
// channel count the collector reads are atomics.
class ClipWatch {
public:
    // Both outlive the watch.
    ClipWatch(KODataCollectorThread& collector, const DeviceAnnouncements& announcements);
    ~ClipWatch();
    ClipWatch(const ClipWatch&) = delete;
    ClipWatch& operator=(const ClipWatch&) = delete;

    // The engine the collector now serves; the watch runs after each of its passes.
    void attach(KOAD& engine);
    // The engine's channel count, as of its last change.
    void setChannels(std::uint32_t total);
    // Stops watching and waits for a queued check, which reads the engine.
    void detach();

    bool enabled() const { return mEnabled.load(); }
    // While enabled the collector runs after every buffer: a clip's peak decays below the
    // threshold within one.
    void setEnabled(bool enabled);

    void collectorPassFinished();

private:
    void check(KOAD* engine, std::uint32_t channels);

    KODataCollectorThread& mCollector;
    const DeviceAnnouncements& mAnnouncements;
    bool mHookInstalled = false;
    std::atomic<bool> mEnabled{false};
    std::atomic<bool> mCheckPending{false};
    std::atomic<KOAD*> mEngine{nullptr};
    std::atomic<std::uint32_t> mChannels{0};
};

} // namespace koru
