/*
 * Adapts a device registry for callers. devices() wraps each registry entry by its ID, and
 * deviceForUID forwards to the registry. The registry's list changes become the devices
 * notification, which observers join and leave through the default notification center. The
 * constructor registers the list listener and the destructor removes it, so changes reach
 * observers only while the system lives.
 */
#include "zotools/ZOAudioHardwareSystem.h"

#include "platform/audio/DeviceRegistry.h"

#include <QCoreApplication>
#include <QThread>

using koru::platform::DeviceRegistry;
using koru::platform::NotificationCenter;

const QString ZOAudioHardwareSystem::kDevicesNotification =
    QStringLiteral("ZOAudioHardwarePropertyNotification_Devices");

ZOAudioHardwareSystem::ZOAudioHardwareSystem(DeviceRegistry& registry) : m_registry(registry) {
    // The listener captures this, which is why the destructor must remove it before the object
    // goes.
    m_listener = registry.addListListener([this] { devicesChanged(); });
}

ZOAudioHardwareSystem::~ZOAudioHardwareSystem() {
    m_registry.removeListener(m_listener);
}

void ZOAudioHardwareSystem::devicesChanged() {
    // Menus rebuild from the notification: it must arrive on the main thread.
    koru::platform::Notification notification;
    notification.name = kDevicesNotification;
    const QCoreApplication* app = QCoreApplication::instance();
    // With no application instance there is no main thread to hop to, so it posts on the calling
    // thread.
    if (app && QThread::currentThread() != app->thread())
        NotificationCenter::defaultCenter().postOnMainThread(notification);
    else
        NotificationCenter::defaultCenter().post(notification);
}

std::vector<ZOAudioHardwareDevice> ZOAudioHardwareSystem::devices() const {
    std::vector<ZOAudioHardwareDevice> list;
    for (const auto& info : m_registry.devices())
        list.emplace_back(info.id, m_registry);
    return list;
}

AudioObjectID ZOAudioHardwareSystem::deviceForUID(const QString& uid) const {
    return m_registry.deviceForUID(uid);
}

NotificationCenter::ObserverId
ZOAudioHardwareSystem::addObserver(NotificationCenter::Callback callback) {
    return NotificationCenter::defaultCenter().addObserver(kDevicesNotification, nullptr,
                                                           std::move(callback));
}

void ZOAudioHardwareSystem::removeObserver(NotificationCenter::ObserverId id) {
    NotificationCenter::defaultCenter().removeObserver(id);
}
