#pragma once

#include <QString>
#include <QVariant>

#include <atomic>
#include <functional>
#include <mutex>

namespace koru {

class AudioDeviceNotifier;

namespace platform {
class NotificationCenter;
}

// What the audio device tells the rest of the program: "KORUNOT.reloadAudioProp" and
// "KoruNot.ErrorOnIO" on the notification centre, with the device as their sender; the device's
// name and rate on the info panel's two lines and to the user-notification centre.
//
// Threads: main thread, except notifier() and withNotifier(), which any thread may call (the
// background clip check and the channel-name snapshot do).
class DeviceAnnouncements {
public:
    using InfoPanel = std::function<void(const QString& text, const QString& additional)>;

    // An empty info panel logs the lines. The centre outlives the announcements.
    DeviceAnnouncements(platform::NotificationCenter& center, const void* sender, InfoPanel info);

    void setInfoPanel(InfoPanel info);
    // Answers the notifier that was plugged in before. Once it returns, no withNotifier call
    // still uses that one: its owner may destroy it.
    AudioDeviceNotifier* exchangeNotifier(AudioDeviceNotifier* notifier);
    AudioDeviceNotifier* notifier() const { return mNotifier.load(); }
    // Any thread: calls `use` with the notifier (nullptr when none), which stays plugged in
    // until `use` returns. `use` must not wait on the main thread, which may be exchanging it.
    template <class Use> void withNotifier(Use&& use) const {
        const std::lock_guard lock(mNotifierMutex);
        use(mNotifier.load());
    }

    void postReload(const QVariant& object);
    void postIOError();
    // The info panel's two lines, then the line for the user-notification centre (the device
    // logs its format between them).
    void showInfoLines(const QString& deviceName, double rate);
    void postAudioHardware(const QString& deviceName, double rate);

private:
    platform::NotificationCenter& mCenter;
    const void* mSender;
    InfoPanel mInfo;
    std::atomic<AudioDeviceNotifier*> mNotifier{nullptr};
    // Held while the notifier is used or exchanged; taken before the notifier's own locks.
    mutable std::mutex mNotifierMutex;
    std::mutex mErrorMutex; // the "synchronised" section of errorHandlingOnMainThread
};

} // namespace koru
