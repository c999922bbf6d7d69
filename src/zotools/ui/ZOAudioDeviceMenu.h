#pragma once

#include "platform/audio/AudioTypes.h"
#include "platform/notifications/NotificationCenter.h"

#include <QMenu>

#include <functional>

class ZOAudioHardwareSystem;

// A menu of audio devices titled "Audio Device": one checkable item per device, its data the
// device ID. It rebuilds itself whenever the device list changes, keeping the checked device
// checked while it is there: by its UID, so that a device listed again under another ID (a sound
// server restarted) is checked again. The plain menu lists every device; the input and output
// menus list only devices with inputs or outputs.
class ZOAudioDeviceMenu : public QMenu {
public:
    // Called with the chosen device's ID.
    using Action = std::function<void(AudioObjectID deviceID)>;

    // Lists the devices of `system`, which outlives the menu.
    ZOAudioDeviceMenu(Action action, QWidget* parent, ZOAudioHardwareSystem& system);
    ~ZOAudioDeviceMenu() override;

    void buildMenu();
    void buildMenuWithAll(bool all, bool onlyInput);
    // The device list changed: rebuild and check the previously checked device again, under
    // whatever ID it is listed now.
    void propertyListener();
    void checkDeviceID(AudioObjectID id);
    AudioObjectID checkedDeviceID() const; // 0 when none is checked

protected:
    // The subclasses' filters; the base constructor cannot call an override, so they pass it.
    ZOAudioDeviceMenu(bool all, bool onlyInput, Action action, QWidget* parent,
                      ZOAudioHardwareSystem& system);

private:
    ZOAudioHardwareSystem& m_system;
    bool m_all;
    bool m_onlyInput;
    Action m_action;
    AudioObjectID m_checkedID = 0; // the device checked last, and its UID, kept while it is
    QString m_checkedUid;          // not listed
    koru::platform::NotificationCenter::ObserverId m_observer = 0;
};
