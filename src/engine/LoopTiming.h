#pragma once

#include <cstdint>
#include <span>

class KOAD;

namespace koru {

// What can move a loop that runs from a generator's output through the sound system back into
// the engine, while its delay is being measured, as counters that only grow: the generator's
// channel set again to its output's timing (KOAuxGenerator::Realignments), its output's stream
// timing moved or learnt afresh, and the capture's, which the channel is aligned against. Two
// readings taken before and after a measurement tell whether its loop held still. A loop
// through no generator's channel reads all zero: nothing of ours re-times it.
struct LoopTiming {
    // What moved between two readings (or around them), as bits.
    enum Move : std::uint32_t {
        Realigned = 1u << 0,     // a generator's channel was set again to its output's timing
        OutputTiming = 1u << 1,  // a generator's output timing moved or started afresh
        CaptureTiming = 1u << 2, // the capture's timing moved or started afresh
        Channels = 1u << 3,      // the measurement went over to other channels
    };
    static constexpr std::uint32_t kAllMoves = Realigned | OutputTiming | CaptureTiming | Channels;

    std::uint64_t realignments = 0;
    std::uint64_t outputRestarts = 0;
    std::uint64_t captureRestarts = 0;

    bool operator==(const LoopTiming&) const = default;

    // Main thread: the counters of the generators whose channels are among `channels` (directly
    // or as a source of a summing channel among them), of their outputs, and, when there is such
    // a generator, of the engine's capture.
    static LoopTiming read(const KOAD& engine, std::span<const std::uint32_t> channels);
    // The moves from `before` to `after` (0: none).
    static std::uint32_t movesBetween(const LoopTiming& before, const LoopTiming& after);
};

} // namespace koru
