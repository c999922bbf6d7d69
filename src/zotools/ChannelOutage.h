#pragma once

#include <cstdint>

// Why a channel carries nothing of its source: the input device is away, or the channel is made
// from a source that left the engine (a summing pair whose source was removed). Both may hold at
// once, and the user is told each cause in its own words. Packs into one byte, so the audio
// thread can publish it through a single atomic.
struct ChannelOutage {
    bool deviceAway = false;
    bool sourceRemoved = false;

    bool any() const { return deviceAway || sourceRemoved; }
    bool operator==(const ChannelOutage&) const = default;
    ChannelOutage& operator|=(ChannelOutage other) {
        deviceAway = deviceAway || other.deviceAway;
        sourceRemoved = sourceRemoved || other.sourceRemoved;
        return *this;
    }
    friend ChannelOutage operator|(ChannelOutage a, ChannelOutage b) { return a |= b; }

    std::uint8_t bits() const {
        return std::uint8_t((deviceAway ? 1u : 0u) | (sourceRemoved ? 2u : 0u));
    }
    static ChannelOutage fromBits(std::uint8_t bits) {
        return {(bits & 1u) != 0, (bits & 2u) != 0};
    }
};
