/*
 * Passes all false and onlyInput true to the base, so only devices with inputs are listed.
 */
#include "zotools/ui/ZOAudioInputDeviceMenu.h"

ZOAudioInputDeviceMenu::ZOAudioInputDeviceMenu(Action action, QWidget* parent,
                                               ZOAudioHardwareSystem& system)
    : ZOAudioDeviceMenu(false, true, std::move(action), parent, system) {}
