/*
 * Sends the audio device's announcements: reload and I/O-error notifications posted on the main
 * thread with the device as their sender, the info panel's lines, and the hardware line sent to
 * the plugged-in notifier. The notifier pointer is atomic, so readers can load it without locking,
 * while exchanges take the same mutex as withNotifier, so a swapped-out notifier is no longer in
 * use once exchangeNotifier returns.
 */
#include "engine/DeviceAnnouncements.h"

#include "engine/AudioDeviceNotifier.h"
#include "engine/KOAudioDevice.h"
#include "platform/log/Log.h"
#include "platform/notifications/NotificationCenter.h"
#include "utility/TextLiteral.h"

#include <fmt/format.h>

namespace koru {

using koru::utility::text;
using koru::utility::utf8;

namespace {

// The fallback info panel writes both lines as one log entry.
void logInfoLines(const QString& text, const QString& additional) {
    log::info("{} {}", utf8(text), utf8(additional));
}

} // namespace

DeviceAnnouncements::DeviceAnnouncements(platform::NotificationCenter& center, const void* sender,
                                         InfoPanel info)
    : mCenter(center), mSender(sender) {
    setInfoPanel(std::move(info));
}

void DeviceAnnouncements::setInfoPanel(InfoPanel info) {
    mInfo = info ? std::move(info) : InfoPanel(logInfoLines);
}

// Taking the mutex makes the exchange wait for any withNotifier call still running on another
// thread.
AudioDeviceNotifier* DeviceAnnouncements::exchangeNotifier(AudioDeviceNotifier* notifier) {
    const std::lock_guard lock(mNotifierMutex);
    return mNotifier.exchange(notifier);
}

void DeviceAnnouncements::postReload(const QVariant& object) {
    mCenter.postOnMainThread(platform::Notification{
        text(KOAudioDevice::kReloadAudioPropNotification), mSender, object, {}});
}

void DeviceAnnouncements::postIOError() {
    std::lock_guard lock(mErrorMutex);
    mCenter.postOnMainThread(platform::Notification{
        text(KOAudioDevice::kErrorOnIONotification), mSender, QVariant(), {}});
}

// The rate is rounded to whole hertz: 44100.4 gives "Sample Rate: 44100Hz".
void DeviceAnnouncements::showInfoLines(const QString& deviceName, double rate) {
    mInfo(deviceName, QString::fromStdString(fmt::format("Sample Rate: {:.0f}Hz", rate)));
}

// Nothing is posted while no notifier is plugged in; the rate is rounded as in showInfoLines, so a
// device at 48000 gives its name followed by "48000Hz".
void DeviceAnnouncements::postAudioHardware(const QString& deviceName, double rate) {
    if (AudioDeviceNotifier* current = mNotifier.load()) {
        current->postAudioHardwareNotification(
            QString::fromStdString(fmt::format("{} {:.0f}Hz", utf8(deviceName), rate)));
    }
}

} // namespace koru
