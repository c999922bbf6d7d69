/*
 * A menu built from the system's device list, filtered by the all and onlyInput flags. Each item
 * carries its device ID and passes it to the action when triggered. A system observer calls
 * propertyListener to rebuild; checkDeviceID records the checked ID and its UID, so a rebuild can
 * re-check the device under a new ID. The destructor removes the observer whose callback captures
 * this.
 */
#include "zotools/ui/ZOAudioDeviceMenu.h"

#include "zotools/ZOAudioHardwareSystem.h"

#include <QAction>

ZOAudioDeviceMenu::ZOAudioDeviceMenu(Action action, QWidget* parent, ZOAudioHardwareSystem& system)
    : ZOAudioDeviceMenu(true, true, std::move(action), parent, system) {}

ZOAudioDeviceMenu::ZOAudioDeviceMenu(bool all, bool onlyInput, Action action, QWidget* parent,
                                     ZOAudioHardwareSystem& system)
    : QMenu(QStringLiteral("Audio Device"), parent), m_system(system), m_all(all),
      m_onlyInput(onlyInput), m_action(std::move(action)) {
    buildMenu();
    m_observer =
        m_system.addObserver([this](const koru::platform::Notification&) { propertyListener(); });
}

ZOAudioDeviceMenu::~ZOAudioDeviceMenu() {
    m_system.removeObserver(m_observer);
}

void ZOAudioDeviceMenu::buildMenu() {
    buildMenuWithAll(m_all, m_onlyInput);
}

void ZOAudioDeviceMenu::buildMenuWithAll(bool all, bool onlyInput) {
    for (const ZOAudioHardwareDevice& device : m_system.devices()) {
        // With all set, every device passes. Otherwise onlyInput picks hasInputs and its absence
        // picks hasOutputs; the output menu (false, false) thus skips a device with inputs only.
        if (!all && !(onlyInput ? device.hasInputs() : device.hasOutputs()))
            continue;
        QAction* item = addAction(device.name());
        item->setCheckable(true);
        item->setData(QVariant::fromValue(device.objectID()));
        const AudioObjectID id = device.objectID();
        connect(item, &QAction::triggered, this, [this, id] {
            if (m_action)
                m_action(id);
        });
    }
}

void ZOAudioDeviceMenu::propertyListener() {
    // The checked state lives only in the items, so it is read before they are deleted.
    const AudioObjectID remembered = checkedDeviceID();
    for (QAction* item : actions()) {
        removeAction(item);
        delete item;
    }
    buildMenu();
    // IDs are never reused, but a device that left the list comes back under a new one.
    const AudioObjectID listed = m_checkedUid.isEmpty() ? 0 : m_system.deviceForUID(m_checkedUid);
    const AudioObjectID id = listed != 0 ? listed : remembered;
    if (listed != 0)
        m_checkedID = listed;
    for (QAction* item : actions())
        item->setChecked(id != 0 && item->data().toUInt() == id);
}

void ZOAudioDeviceMenu::checkDeviceID(AudioObjectID id) {
    bool listed = false;
    for (QAction* item : actions()) {
        const bool checked = id != 0 && item->data().toUInt() == id;
        item->setChecked(checked);
        listed |= checked;
    }
    // The device checked last, away for now (its server restarting), is still the one to check
    // once it is back.
    if (listed)
        m_checkedUid = ZOAudioHardwareDevice(id, m_system.registry()).UID();
    else if (id != m_checkedID)
        m_checkedUid.clear();
    m_checkedID = id;
}

AudioObjectID ZOAudioDeviceMenu::checkedDeviceID() const {
    for (const QAction* item : actions()) {
        if (item->isChecked())
            return item->data().toUInt();
    }
    return 0;
}
