/*
 * Wraps a hardware input/output unit built on a platform AudioInputUnit that watches its device on
 * its own thread. The constructor enables or disables input on element 1 and output on element 0
 * through the EnableIO property. Start, Stop and the device and rate queries all go through the
 * base class's checked helpers, so any failing status is logged and thrown as CAException.
 */
#include "zotools/ZOAudioOutputUnit.h"

#include "platform/audio/AudioInputUnit.h"
#include "zotools/CAException.h"

namespace {

// The program's unit checks its device on a thread of its own: a busy main thread must not hold
// up noticing a failure or ending an outage.
std::unique_ptr<koru::platform::AudioInputUnit>
watchedInputUnit(koru::platform::DeviceRegistry& registry) {
    // The unit is made and set watching before the base class takes ownership; the helper exists
    // because the base initializer can only take one expression.
    auto unit = std::make_unique<koru::platform::AudioInputUnit>(registry);
    unit->watchOnItsOwnThread();
    return unit;
}

} // namespace

ZOAudioOutputUnit::ZOAudioOutputUnit(koru::platform::DeviceRegistry& registry, bool enableInput,
                                     bool enableOutput)
    : ZOAudioUnit(watchedInputUnit(registry)), m_registry(registry) {
    const std::uint32_t input = enableInput ? 1 : 0;
    const std::uint32_t output = enableOutput ? 1 : 0;
    // 1 enables and 0 disables. For example, enableInput true and enableOutput false writes 1 to
    // element 1 in input scope and 0 to element 0 in output scope.
    SetProperty(kAudioOutputUnitProperty_EnableIO, &input, sizeof input, 1, kAudioUnitScope_Input);
    SetProperty(kAudioOutputUnitProperty_EnableIO, &output, sizeof output, 0,
                kAudioUnitScope_Output);
}

void ZOAudioOutputUnit::Start() {
    Check(RequireInstance()->start(), "AudioOutputUnitStart");
}

void ZOAudioOutputUnit::Stop() {
    Check(RequireInstance()->stop(), "AudioOutputUnitStop");
}

void ZOAudioOutputUnit::SetCurrentDevice(AudioDeviceID id) {
    SetProperty(kAudioOutputUnitProperty_CurrentDevice, &id, sizeof id, 0, kAudioUnitScope_Global);
}

AudioDeviceID ZOAudioOutputUnit::GetCurrentDevice() const {
    AudioDeviceID id = 0;
    std::uint32_t size = sizeof id;
    // If the global-scope read throws, its failure line is still logged. The size is then reset,
    // since the failed call may have changed it, and the read is retried on the input scope; a
    // second failure propagates.
    try {
        GetProperty(kAudioOutputUnitProperty_CurrentDevice, &id, &size, 0, kAudioUnitScope_Global);
    } catch (const CAException&) {
        size = sizeof id;
        GetProperty(kAudioOutputUnitProperty_CurrentDevice, &id, &size, 0, kAudioUnitScope_Input);
    }
    return id;
}

double ZOAudioOutputUnit::GetNominalSampleRate() const {
    double rate = 0.0;
    std::uint32_t size = sizeof rate;
    GetProperty(kAudioDevicePropertyNominalSampleRate, &rate, &size, 0, kAudioUnitScope_Global);
    return rate;
}
