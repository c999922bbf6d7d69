#pragma once

namespace koru::framework {
class InstrumentAudioDevice;
}

namespace koru {

class InstrumentRegistry;

// Describes the analyser kinds to the registry: their titles and toolbar items.
void describeAnalyserInstruments(InstrumentRegistry& registry);

// Describes and registers the analyser windows with the registry under the names they save as
// "KOType": "KOFFTController" (the spectrum analyser) and "KOSpectralHistoryController". Also makes
// the spectrum models' archives readable. Call once at start-up, before anything reads the
// registry. Every window made through the registry works with `device` (not owned; it outlives
// them).
void registerAnalyserInstruments(InstrumentRegistry& registry,
                                 framework::InstrumentAudioDevice& device);

} // namespace koru
