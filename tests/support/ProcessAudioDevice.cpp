#include "support/InstrumentAudioDevices.h"

namespace {

// As the program's start does: models read from an archive, and windows made without a device
// of their own, work with the process's audio device.
[[maybe_unused]] const bool installed = [] {
    koru::framework::InstrumentAudioDevice::setShared(&koru::test::processAudioDevice());
    return true;
}();

} // namespace
