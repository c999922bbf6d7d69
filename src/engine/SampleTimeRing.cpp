/*
 * A multi-channel ring that keeps the newest frames of each channel and addresses them by sample
 * time. All channels share one vector, channel c starting at c · capacity, and sample time t
 * always lands in slot t & mask of its channel, so a time keeps the same slot from store to fetch
 * with no read or write cursor. Each store writes every channel first and then moves the shared
 * stored range [mStart, mEnd) through advanceBounds. Every fetch and sumOfSquares clips the asked
 * range to that range, reading ring slots inside it and writing zeros or counting nothing outside
 * it.
 */
#include "SampleTimeRing.h"

#include "WideLoops.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace koru {

namespace {

// The mask needs a power of two, and a zero request still yields one frame; 1000 frames become
// 1024.
std::uint32_t powerOfTwoAtLeast(std::uint32_t frames) {
    return std::bit_ceil(std::max<std::uint32_t>(frames, 1));
}

// A buffer without data counts as holding no samples; 4096 bytes hold 1024 floats.
std::uint32_t samplesIn(const AudioBuffer& buffer) {
    return buffer.mData ? buffer.mDataByteSize / std::uint32_t(sizeof(float)) : 0;
}

// Zeros are weighted too (0 times a negative weight is -0), so a weighted fetch gives the bits
// a fetch windowed afterwards gives.
KORU_WIDE_LOOP void weightedZeros(float* destination, const float* weights, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i)
        destination[i] = 0.0f * weights[i];
}

KORU_WIDE_LOOP void weightedCopy(float* destination, const float* source, const float* weights,
                                 std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i)
        destination[i] = source[i] * weights[i];
}

// Independent lanes let the compiler vectorise without reassociating, so every copy of the loop
// adds in the same order and gives the same bits.
constexpr std::uint32_t kSquareLanes = 8;

// Each float is widened to double before squaring, so every square is exact (24 bits squared fit
// in 53). Within a call, element i + k goes to lane k.
KORU_WIDE_LOOP void addSquares(double* lanes, const float* source, std::uint32_t count) {
    std::uint32_t i = 0;
    for (; i + kSquareLanes <= count; i += kSquareLanes) {
        for (std::uint32_t k = 0; k < kSquareLanes; ++k) {
            const double x = source[i + k];
            lanes[k] += x * x;
        }
    }
    // The remaining fewer than eight elements go to lanes 0, 1, … in order; with count 19,
    // elements 16 to 18 land in lanes 0 to 2.
    for (std::uint32_t k = 0; i < count; ++i, ++k) {
        const double x = source[i];
        lanes[k] += x * x;
    }
}

// With weights, the zeros pass through weightedZeros so their signs match the weighted copy;
// without weights they are plain zeros.
void zeros(float* destination, const float* weights, std::uint32_t count) {
    if (weights)
        weightedZeros(destination, weights, count);
    else
        std::fill(destination, destination + count, 0.0f);
}

} // namespace

// The samples are allocated here, once, zeroed; with capacity 1024 the mask is 1023.
SampleTimeRing::SampleTimeRing(std::uint32_t channels, std::uint32_t capacityFrames)
    : mChannels(channels), mCapacity(powerOfTwoAtLeast(capacityFrames)), mMask(mCapacity - 1),
      mSamples(std::size_t(channels) * mCapacity, 0.0f) {}

std::optional<SampleTimeRing::TimeBounds> SampleTimeRing::timeBounds() const {
    if (!mKnown) {
        return std::nullopt;
    }
    return TimeBounds{mStart, mEnd};
}

// The samples are left in place. Fetches clip to the new range that the next store starts, so
// stale slots are never read.
void SampleTimeRing::reset() {
    mKnown = false;
    mStart = 0;
    mEnd = 0;
}

void SampleTimeRing::adoptChannels(const SampleTimeRing& from,
                                   std::span<const std::int32_t> sourceOf) {
    // Slots follow time & mask, so with another capacity the same time sits in another slot; this
    // ring is zeroed and forgotten instead of remapped.
    if (from.mCapacity != mCapacity) {
        std::fill(mSamples.begin(), mSamples.end(), 0.0f);
        reset();
        return;
    }
    // Both rings share the mask, so copying a whole channel slot for slot keeps every stored time
    // at its slot.
    for (std::uint32_t c = 0; c < mChannels; ++c) {
        const std::int32_t source = c < sourceOf.size() ? sourceOf[c] : -1;
        float* destination = channelData(c);
        if (source >= 0 && std::uint32_t(source) < from.mChannels) {
            std::memcpy(destination, from.channelData(std::uint32_t(source)),
                        std::size_t(mCapacity) * sizeof(float));
        } else {
            std::fill(destination, destination + mCapacity, 0.0f);
        }
    }
    // The range comes along with the samples, so a store that continues at from's end extends it.
    mKnown = from.mKnown;
    mStart = from.mStart;
    mEnd = from.mEnd;
}

// With capacity 1024 and range [0, 1000), storing 100 frames at 1000 gives [76, 1100); storing
// them at 2000 instead gives [2000, 2100).
void SampleTimeRing::advanceBounds(std::uint32_t frames, std::int64_t time) {
    const bool continues = mKnown && time == mEnd;
    if (!continues) {
        mStart = time;
    }
    mEnd = time + frames;
    // Slots older than one capacity behind the end have been overwritten, so the start never lags
    // the end by more than the capacity.
    mStart = std::max(mStart, mEnd - std::int64_t(mCapacity));
    mKnown = true;
}

// Writes the last min(frames, capacity) frames; samples past `available` are zeros.
void SampleTimeRing::storeChannel(std::uint32_t channel, const float* source,
                                  std::uint32_t available, std::uint32_t frames,
                                  std::int64_t time) {
    float* ring = channelData(channel);
    // Only the last capacity frames survive: with capacity 1024 and 1500 frames, the first 476 are
    // skipped.
    const std::uint32_t skip = frames > mCapacity ? frames - mCapacity : 0;
    std::uint32_t index = skip;
    while (index < frames) {
        // A negative time converts to uint64 modulo 2^64, so its masked slot still agrees with
        // every other time.
        const std::uint64_t position = std::uint64_t(time + index) & mMask;
        // A run stops at the end of the channel's storage, splitting a write that wraps into two
        // copies.
        const std::uint32_t run =
            std::min<std::uint32_t>(frames - index, mCapacity - std::uint32_t(position));
        float* target = ring + position;
        // Only the samples the source holds are copied and the rest of the run is zeroed: with 300
        // available and a run of 500, 300 are copied and 200 zeroed. A null source has 0
        // available.
        const std::uint32_t copied = index < available ? std::min(run, available - index) : 0;
        if (copied > 0) {
            std::memcpy(target, source + index, copied * sizeof(float));
        }
        std::fill(target + copied, target + run, 0.0f);
        index += run;
    }
}

void SampleTimeRing::store(const AudioBufferList& list, std::uint32_t frames, std::int64_t time) {
    // A zero-length store changes neither the samples nor the range, so it cannot restart the
    // range.
    if (frames == 0) {
        return;
    }
    for (std::uint32_t channel = 0; channel < mChannels; ++channel) {
        // A channel past the list's buffers, or a list with no buffer array, stores zeros.
        const bool present = channel < list.mNumberBuffers && list.mBuffers != nullptr;
        const AudioBuffer* buffer = present ? &list.mBuffers[channel] : nullptr;
        const float* source = buffer ? static_cast<const float*>(buffer->mData) : nullptr;
        storeChannel(channel, source, buffer ? samplesIn(*buffer) : 0, frames, time);
    }
    advanceBounds(frames, time);
}

void SampleTimeRing::store(std::span<const float* const> sources, std::uint32_t frames,
                           std::int64_t time) {
    if (frames == 0) {
        return;
    }
    for (std::uint32_t channel = 0; channel < mChannels; ++channel) {
        // A missing or null entry stores zeros; a present pointer must hold frames samples.
        const float* source = channel < sources.size() ? sources[channel] : nullptr;
        storeChannel(channel, source, source ? frames : 0, frames, time);
    }
    advanceBounds(frames, time);
}

// Only the intersection with the stored range is read. With range [1000, 2000), 500 frames at 900
// give 100 leading zeros and 400 copied; 500 frames at 1800 give 200 copied and 300 trailing
// zeros.
void SampleTimeRing::fetchKnown(std::uint32_t channel, float* destination, const float* weights,
                                std::uint32_t frames, std::int64_t time) const {
    const std::int64_t from = std::max(time, mStart);
    const std::int64_t to = std::min(time + std::int64_t(frames), mEnd);
    // The asked range lies wholly before the start or after the end.
    if (from >= to) {
        zeros(destination, weights, frames);
        return;
    }
    const auto lead = std::uint32_t(from - time);
    const auto tail = std::uint32_t(to - time);
    zeros(destination, weights, lead);
    const float* ring = channelData(channel);
    for (std::uint32_t index = lead; index < tail;) {
        const std::uint64_t position = std::uint64_t(time + index) & mMask;
        const std::uint32_t run =
            std::min<std::uint32_t>(tail - index, mCapacity - std::uint32_t(position));
        if (weights)
            weightedCopy(destination + index, ring + position, weights + index, run);
        else
            std::memcpy(destination + index, ring + position, run * sizeof(float));
        index += run;
    }
    // The weights are offset by tail, so each trailing zero is weighted by its own frame's weight.
    zeros(destination + tail, weights ? weights + tail : nullptr, frames - tail);
}

bool SampleTimeRing::fetchChannel(std::uint32_t channel, float* destination, std::uint32_t frames,
                                  std::int64_t time) const {
    // Nothing is written at all when there is no destination.
    if (destination == nullptr) {
        return false;
    }
    if (!mKnown || channel >= mChannels) {
        std::fill(destination, destination + frames, 0.0f);
        return false;
    }
    fetchKnown(channel, destination, nullptr, frames, time);
    return true;
}

bool SampleTimeRing::fetchChannelWeighted(std::uint32_t channel, float* destination,
                                          const float* weights, std::uint32_t frames,
                                          std::int64_t time) const {
    if (destination == nullptr) {
        return false;
    }
    if (!mKnown || channel >= mChannels) {
        zeros(destination, weights, frames);
        return false;
    }
    fetchKnown(channel, destination, weights, frames, time);
    return true;
}

double SampleTimeRing::sumOfSquares(std::uint32_t channel, std::uint32_t frames,
                                    std::int64_t time) const {
    if (!mKnown || channel >= mChannels) {
        return 0.0;
    }
    const std::int64_t from = std::max(time, mStart);
    const std::int64_t to = std::min(time + std::int64_t(frames), mEnd);
    double lanes[kSquareLanes] = {};
    const float* ring = channelData(channel);
    // The clipped range is walked in runs split at the wrap, as in fetchKnown.
    for (std::int64_t at = from; at < to;) {
        const std::uint64_t position = std::uint64_t(at) & mMask;
        const auto run =
            std::uint32_t(std::min<std::int64_t>(to - at, mCapacity - std::int64_t(position)));
        addSquares(lanes, ring + position, run);
        at += run;
    }
    // The lanes are added in a fixed order, 0 to 7.
    double sum = 0.0;
    for (double lane : lanes) {
        sum += lane;
    }
    return sum;
}

bool SampleTimeRing::fetch(AudioBufferList& list, std::uint32_t frames, std::int64_t time) const {
    // With no buffer array nothing is written, but the answer still tells whether anything is
    // stored.
    if (list.mBuffers == nullptr) {
        return mKnown;
    }
    const std::uint32_t count = std::min(mChannels, list.mNumberBuffers);
    for (std::uint32_t channel = 0; channel < count; ++channel) {
        AudioBuffer& buffer = list.mBuffers[channel];
        // Each buffer gets no more than it holds; a buffer without data has 0 samples and is
        // skipped. Buffers past this ring's channels are left untouched.
        const std::uint32_t length = std::min(frames, samplesIn(buffer));
        if (length > 0) {
            fetchChannel(channel, static_cast<float*>(buffer.mData), length, time);
        }
    }
    return mKnown;
}

bool SampleTimeRing::fetch(std::span<float* const> destinations, std::uint32_t frames,
                           std::int64_t time) const {
    const auto count = std::min<std::size_t>(mChannels, destinations.size());
    for (std::size_t channel = 0; channel < count; ++channel) {
        // A null destination is skipped by fetchChannel's check; every other one must hold frames
        // floats.
        fetchChannel(std::uint32_t(channel), destinations[channel], frames, time);
    }
    return mKnown;
}

} // namespace koru
