#pragma once

namespace koru::framework {
class InstrumentAudioDevice;
}

namespace koru {

class InstrumentRegistry;

// Registers the network send window with the instrument registry.
// Every window made through the registry works with `device` (not owned; it outlives them).
void registerNetAudioInstruments(InstrumentRegistry& registry,
                                 framework::InstrumentAudioDevice& device);

} // namespace koru
