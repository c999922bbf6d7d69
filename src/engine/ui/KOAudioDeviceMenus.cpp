/*
 * Builds channel menus for an audio device from entries the device lists: each entry becomes a
 * checkable action holding its tag as data. The summing table's menu is the device's native and
 * auxiliary channel menu, and it also reports which tag to tick.
 */
#include "engine/ui/KOAudioDeviceMenus.h"

#include "engine/KOAudioDevice.h"

#include <QAction>
#include <QMenu>

std::unique_ptr<QMenu> KOAudioDeviceMenus::nativeAndAuxChannelMenu(KOAudioDevice& device) {
    return menuWithEntries(device.nativeAndAuxChannelMenuEntries());
}

std::unique_ptr<QMenu> KOAudioDeviceMenus::inputChannelMenu(KOAudioDevice& device) {
    return menuWithEntries(device.inputChannelMenuEntries());
}

// `selected` is optional; when given it gets the channel number to tick, or -1.
std::unique_ptr<QMenu> KOAudioDeviceMenus::summingTableMenu(KOAudioDevice& device,
                                                            const QString& column, int row,
                                                            int* selected) {
    if (selected != nullptr) {
        // A source that left ticks nothing.
        *selected = device.summingTableSourceGone(column, row)
                        ? -1
                        : device.summingTableValue(column, row).toInt();
    }
    return nativeAndAuxChannelMenu(device);
}

std::unique_ptr<QMenu>
KOAudioDeviceMenus::menuWithEntries(const koru::ChannelMenuCache::Entries& entries) {
    // The menu has no parent, so the caller owns it through the returned pointer.
    auto menu = std::make_unique<QMenu>(QString::fromLatin1(kMenuTitle));
    for (const koru::ChannelMenuCache::Entry& entry : entries) {
        QAction* item = menu->addAction(entry.title);
        item->setData(entry.tag);
        // Pop-up buttons tick the channel they show.
        item->setCheckable(true);
    }
    return menu;
}
