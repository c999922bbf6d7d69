#pragma once

#include "zotools/ZOAudioUnit.h"

#include <mutex>

namespace koru::platform {
class DeviceRegistry;
}

// The hardware unit ('auou'/'ahal'/'appl') on the devices of the registry it is handed, with
// input and output enabled as asked, plus the engine mutex that guards the input engine's client
// and buffer lists.
class ZOAudioOutputUnit : public ZOAudioUnit {
public:
    // `registry` outlives the unit.
    ZOAudioOutputUnit(koru::platform::DeviceRegistry& registry, bool enableInput,
                      bool enableOutput);

    virtual void Start();
    virtual void Stop();

    void SetCurrentDevice(AudioDeviceID id);
    AudioDeviceID GetCurrentDevice() const;
    double GetNominalSampleRate() const;
    koru::platform::DeviceRegistry& Registry() const { return m_registry; }

    std::mutex& EngineMutex() { return m_engineMutex; }

protected:
    std::mutex m_engineMutex;

private:
    koru::platform::DeviceRegistry& m_registry;
};
