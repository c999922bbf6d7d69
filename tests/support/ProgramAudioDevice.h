#pragma once

// For test programs that run instruments as the program does: the program's device list and the
// one audio device on it, made as the program's start makes them.

#include "engine/KOAudioDevice.h"
#include "platform/audio/DeviceRegistry.h"
#include "utility/KODistanceFormatter.h"

namespace koru::test {

// Made on the first call (so a test that never reaches it opens nothing) and never destroyed,
// like the program's: windows deleted late still reach it. Its device list is the process's
// (the back-end KORU_AUDIO_API names), reached through deviceRegistry().
inline KOAudioDevice& programAudioDevice() {
    static KOAudioDevice* device = [] {
        auto* made = new KOAudioDevice(platform::DeviceRegistry::shared());
        KODistanceFormatter::sharedDistanceFormatter().setSampleRateSource(made);
        return made;
    }();
    return *device;
}

} // namespace koru::test
