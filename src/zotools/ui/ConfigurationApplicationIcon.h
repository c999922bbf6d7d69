#pragma once

#include <QIcon>

class ZOAudioHardwareDevice;

namespace koru::zotools {

// The device's configuration program's icon from the icon theme, or a drawn one when the theme
// has none; null when there is no program.
QIcon iconForConfigurationApplication(const ZOAudioHardwareDevice& device);

} // namespace koru::zotools
