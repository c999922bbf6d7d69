#pragma once

namespace koru::framework {
class InstrumentAudioDevice;
}

namespace koru {
class InstrumentRegistry;
// Describes the meter kinds to the registry: their titles and toolbar items.
void describeMeterInstruments(InstrumentRegistry& registry);
// Describes the meter kinds and adds the meter windows to the registry, as new instruments and from
// saved sessions. Every window made through the registry works with `device` (not owned; it
// outlives them).
void registerMeterInstruments(InstrumentRegistry& registry,
                              framework::InstrumentAudioDevice& device);
} // namespace koru
