#pragma once

namespace koru::framework {
class InstrumentAudioDevice;
}

namespace koru {

class InstrumentRegistry;

// Describes the SPL meter to the registry: its title; it has no toolbar item.
void describeSplInstruments(InstrumentRegistry& registry);

// Describes and registers the SPL meter ("KOSplController") with the registry, and the SPL logs
// window for the Window menu. Call once at start-up. Every window made through the registry works
// with `device` (not owned; it outlives them).
void registerSplInstruments(InstrumentRegistry& registry, framework::InstrumentAudioDevice& device);

} // namespace koru
