#pragma once

#include "zotools/ui/ZOAudioDeviceMenu.h"

// A device menu of the devices with inputs only.
class ZOAudioInputDeviceMenu : public ZOAudioDeviceMenu {
public:
    ZOAudioInputDeviceMenu(Action action, QWidget* parent, ZOAudioHardwareSystem& system);
};
