/*
 * Keeps the pair's two source indices clamped to the engine's channel count and renumbers them
 * when channels are inserted or removed. On the audio thread it writes the half-sum and
 * half-difference of the two sources into its own two buffers. Remap, setChannelCount and the
 * setters run on the main thread and change the indices and gone flags that Render reads with
 * relaxed loads. A gone flag makes Render write silence until a new setChannelA or setChannelB
 * clears it.
 */
#include "KOAuxSummingChannel.h"

#include <algorithm>
#include <cstring>

namespace {

std::uint32_t samplesIn(const AudioBuffer& buffer) {
    // Byte size divided by the float size gives the sample count; a buffer with no data counts as
    // zero samples, which shrinks Render's frame count to 0.
    return buffer.mData ? buffer.mDataByteSize / std::uint32_t(sizeof(float)) : 0;
}

} // namespace

std::uint32_t KOAuxSummingChannel::clamped(std::uint32_t index) const {
    const std::uint32_t count = mChannelCount.load();
    // A count of 0 means the count is not known yet, so the index passes unchanged; with a count
    // of 4, index 9 becomes 3.
    return count == 0 ? index : std::min(index, count - 1);
}

void KOAuxSummingChannel::set(std::atomic<std::uint32_t>& channel, std::atomic<bool>& gone,
                              std::uint32_t index) {
    channel.store(clamped(index));
    gone.store(false);
}

bool KOAuxSummingChannel::follow(std::atomic<std::uint32_t>& channel, std::atomic<bool>& gone,
                                 std::uint32_t position, std::int32_t delta) {
    const std::uint32_t source = channel.load();
    if (gone.load() || source < position || delta == 0) {
        return false;
    }
    // Example with position 2 and delta −2: source 3 gives 3−2=1 < 2, so it is gone. Source 5
    // moves to 3. Source 1 lies before the position and stays put. The result is true only when
    // this call made the source gone.
    if (delta < 0 && source - position < std::uint32_t(-std::int64_t(delta))) {
        gone.store(true);
        return true;
    }
    channel.store(std::uint32_t(std::int64_t(source) + delta));
    return false;
}

KOAuxSummingChannel::Lost KOAuxSummingChannel::Remap(std::uint32_t position, std::int32_t delta) {
    return {follow(mChannelA, mGoneA, position, delta), follow(mChannelB, mGoneB, position, delta)};
}

void KOAuxSummingChannel::setChannelCount(std::uint32_t count) {
    mChannelCount.store(count);
    if (count == 0) {
        return;
    }
    mChannelA.store(std::min(mChannelA.load(), count - 1));
    mChannelB.store(std::min(mChannelB.load(), count - 1));
}

QString KOAuxSummingChannel::Name(int channel) const {
    switch (channel) {
    case 0:
        return QStringLiteral(" + ");
    case 1:
        return QStringLiteral(" - ");
    default:
        return QStringLiteral(" ");
    }
}

void KOAuxSummingChannel::Render(AudioBufferList* buffers, std::uint32_t first,
                                 std::uint32_t frames) {
    if (buffers == nullptr || buffers->mBuffers == nullptr) {
        return;
    }
    const std::uint32_t count = buffers->mNumberBuffers;
    // Both output buffers, first and first+1, must exist; testing count − first avoids overflow in
    // first + 1.
    if (first >= count || count - first < 2) {
        return;
    }
    AudioBuffer& sum = buffers->mBuffers[first];
    AudioBuffer& difference = buffers->mBuffers[first + 1];
    const std::uint32_t a = mChannelA.load(std::memory_order_relaxed);
    const std::uint32_t b = mChannelB.load(std::memory_order_relaxed);
    std::uint32_t n = std::min({frames, samplesIn(sum), samplesIn(difference)});
    const bool gone =
        mGoneA.load(std::memory_order_relaxed) || mGoneB.load(std::memory_order_relaxed);
    // Either source index past the buffer list's count is treated like a gone source.
    if (gone || a >= count || b >= count) {
        // A source that left, or sources restored before the engine told the channel count:
        // silence, not another channel's signal or stray memory.
        std::memset(sum.mData, 0, n * sizeof(float));
        std::memset(difference.mData, 0, n * sizeof(float));
        return;
    }
    // The loop length is the smallest of frames and the sample counts of all four buffers, so no
    // buffer is read or written past its end.
    n = std::min({n, samplesIn(buffers->mBuffers[a]), samplesIn(buffers->mBuffers[b])});
    const float* sourceA = static_cast<const float*>(buffers->mBuffers[a].mData);
    const float* sourceB = static_cast<const float*>(buffers->mBuffers[b].mData);
    auto* plus = static_cast<float*>(sum.mData);
    auto* minus = static_cast<float*>(difference.mData);
    for (std::uint32_t i = 0; i < n; ++i) {
        const float x = sourceA[i];
        const float y = sourceB[i];
        // With x=0.8 and y=0.2, plus is 0.5 and minus is 0.3; halving keeps both results within
        // [−1, 1] when the sources are.
        plus[i] = 0.5f * (x + y);
        minus[i] = 0.5f * (x - y);
    }
}
