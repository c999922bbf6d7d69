/*
 * Passes all false and onlyInput false to the base, so only devices with outputs are listed.
 */
#include "zotools/ui/ZOAudioOutputDeviceMenu.h"

ZOAudioOutputDeviceMenu::ZOAudioOutputDeviceMenu(Action action, QWidget* parent,
                                                 ZOAudioHardwareSystem& system)
    : ZOAudioDeviceMenu(false, false, std::move(action), parent, system) {}
