#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace koru::platform {

// One entry of the device list as the registry last saw it.
struct AudioDeviceInfo {
    // A manual input plays only when a test pumps it: only tests add one.
    enum class Kind { Hardware, VirtualInput, ManualInput, NullOutput };

    std::uint32_t id = 0; // ours: stable for the run, never reused; 0 = none
    QString uid; // "<api>:<server's unique name>", else "<api>:<name>" with "#2"… for duplicates
    QString name;
    Kind kind = Kind::Hardware;
    std::uint32_t inputChannels = 0;
    std::uint32_t outputChannels = 0;
    std::vector<double> sampleRates; // ascending
    double nominalSampleRate = 0.0;  // the rate streams on this device open at
    bool isDefaultInput = false;
    bool isDefaultOutput = false;
    bool suspended = false;  // an input its sound server put to sleep: no audio of it until awake
    std::string backendName; // the sound system's own name, resolved again before each open
    std::string channelMap;  // the sound system's channel layout text; empty when it has none
    // How much audio the sound server says an input holds before it hands it over (a source
    // that renders in long bursts, a Bluetooth or network source); 0 when it does not say.
    double latencySeconds = 0.0;

    bool hasInputs() const { return inputChannels > 0; }
    bool hasOutputs() const { return outputChannels > 0; }
    bool isVirtual() const { return kind != Kind::Hardware; }
};

} // namespace koru::platform
