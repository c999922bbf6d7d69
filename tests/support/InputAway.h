#pragma once

#include "platform/audio/AudioTypes.h"
#include "zotools/ZOAudioInput.h"

#include <cstdint>

namespace koru::test {

// Hands `engine` one block as the input unit does while the user's device is away: the render
// action flags carry the away flag. Runs the whole audio pass on the calling thread, so a test
// that pumps a manual device from the same thread never has two passes at once.
inline void deliverAwayBlock(ZOAudioInput& engine, std::uint32_t frames) {
    static double sampleTime = 1.0e9; // far from the unit's own count
    AudioUnitRenderActionFlags flags = kKoruRenderAction_InputAway;
    AudioTimeStamp time{};
    time.mSampleTime = sampleTime;
    time.mFlags = kAudioTimeStampSampleTimeValid;
    sampleTime += frames;
    ZOAudioInput::InputProc(&engine, &flags, &time, 1, frames, nullptr);
}

} // namespace koru::test
