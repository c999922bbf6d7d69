/*
 * Fills a QMenu with the chosen device's channel names, one item per name tagged with its index
 * from 0, and rebuilds the items each time the device is set.
 */
#include "framework/KOChannelMenu.h"

#include "framework/KOMenuAdditions.h"
#include "zotools/ZOAudioHardwareDevice.h"

KOChannelMenu::KOChannelMenu(koru::platform::DeviceRegistry& registry, QWidget* parent)
    : QMenu(parent), m_registry(registry) {}

void KOChannelMenu::setAudioObjectID(AudioObjectID id) {
    m_objectID = id;
    buildMenu();
}

void KOChannelMenu::buildMenu() {
    clear(); // deletes the items it owns
    if (m_objectID == 0)
        return;
    // The virtual onlyInputs supplies the argument, so a subclass can change which channel names
    // are listed without its own build.
    const QStringList names =
        ZOAudioHardwareDevice(m_objectID, m_registry).channelNamesOfInput(onlyInputs());
    for (qsizetype index = 0; index < names.size(); ++index)
        KOMenuAdditions::addItemWithTitle(*this, names[index], qint64(index));
}
