#pragma once

namespace koru::framework {
class InstrumentAudioDevice;
}

namespace koru {

class InstrumentRegistry;

// Describes the network send kind to the registry: its title and toolbar item.
void describeNetAudioInstruments(InstrumentRegistry& registry);

// Describes and registers the network send window with the instrument registry.
// Every window made through the registry works with `device` (not owned; it outlives them).
void registerNetAudioInstruments(InstrumentRegistry& registry,
                                 framework::InstrumentAudioDevice& device);

} // namespace koru
