#pragma once

#include "zotools/ui/ZOAudioDeviceMenu.h"

// A device menu of the devices with outputs only.
class ZOAudioOutputDeviceMenu : public ZOAudioDeviceMenu {
public:
    ZOAudioOutputDeviceMenu(Action action, QWidget* parent, ZOAudioHardwareSystem& system);
};
