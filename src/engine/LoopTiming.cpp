/*
 * Reads the counters that can re-time a loop through a generator, for a given set of engine
 * channels, and compares two such readings. sourcesOf widens each channel to itself plus the live
 * sources of the summing channel it falls in. read() then walks the aux inputs in order, keeping a
 * running channel offset for each input. It adds up the counters of every generator whose range
 * holds a used channel, and reads the capture's counter once any such generator is found.
 * movesBetween turns two readings into LoopTiming::Move bits; it never sets Channels.
 */
#include "engine/LoopTiming.h"

#include "engine/KOAD.h"
#include "engine/KOAuxGenerator.h"
#include "platform/audio/AudioInputUnit.h"
#include "platform/audio/AudioOutputUnit.h"

#include <algorithm>
#include <vector>

namespace koru {

namespace {

// The channel itself, and the sources of a summing channel: a loop through a sum runs through
// what it sums.
std::vector<std::uint32_t> sourcesOf(const KOAD& engine, std::uint32_t channel) {
    std::vector<std::uint32_t> sources{channel};
    const std::uint32_t first = engine.NumberOfNativeAndAuxChannels();
    if (channel < first)
        return sources;
    // Summing channels are numbered one after another in SummingChannelAt order, after the native
    // and aux channels; with first = 10 and two sums of 2 channels, channel 13 misses the first
    // (13 - 10 = 3) and matches the second (13 - 12 = 1).
    std::uint32_t start = first;
    // The walk stops when SummingChannelAt returns null, so a channel past every sum yields only
    // itself.
    for (std::uint32_t i = 0; const KOAuxSummingChannel* summing = engine.SummingChannelAt(i);
         ++i) {
        if (channel - start < summing->NumberOfChannels()) {
            if (!summing->channelAGone())
                sources.push_back(summing->channelA());
            if (!summing->channelBGone())
                sources.push_back(summing->channelB());
            break;
        }
        start += summing->NumberOfChannels();
    }
    return sources;
}

} // namespace

LoopTiming LoopTiming::read(const KOAD& engine, std::span<const std::uint32_t> channels) {
    std::vector<std::uint32_t> used;
    for (const std::uint32_t channel : channels) {
        const std::vector<std::uint32_t> sources = sourcesOf(engine, channel);
        used.insert(used.end(), sources.begin(), sources.end());
    }
    LoopTiming timing;
    bool throughGenerator = false;
    std::uint32_t first = engine.HardwareChannels();
    for (KOAuxInput* aux : engine.AuxInputs()) {
        const std::uint32_t count = aux->NumberOfChannels();
        const bool usedHere = std::any_of(used.begin(), used.end(), [&](std::uint32_t channel) {
            // The `channel >= first` test keeps the unsigned subtraction from wrapping for
            // channels below this input's range.
            return channel >= first && channel - first < count;
        });
        // The offset advances before the skip, so later inputs keep correct ranges even when this
        // one is unused or not a generator.
        first += count;
        auto* generator = dynamic_cast<KOAuxGenerator*>(aux);
        if (!usedHere || generator == nullptr)
            continue;
        throughGenerator = true;
        timing.realignments += generator->Realignments();
        if (const auto* output =
                dynamic_cast<const platform::AudioOutputUnit*>(&generator->OutputInstance()))
            timing.outputRestarts += output->timingRestarts();
    }
    // Without a generator in the loop the capture count stays zero, so such a loop reads all zero.
    if (throughGenerator) {
        if (const platform::AudioInputUnit* capture = engine.HardwareUnit())
            timing.captureRestarts = capture->timingRestarts();
    }
    return timing;
}

std::uint32_t LoopTiming::movesBetween(const LoopTiming& before, const LoopTiming& after) {
    std::uint32_t moves = 0;
    if (after.realignments != before.realignments)
        moves |= Realigned;
    if (after.outputRestarts != before.outputRestarts)
        moves |= OutputTiming;
    if (after.captureRestarts != before.captureRestarts)
        moves |= CaptureTiming;
    return moves;
}

} // namespace koru
