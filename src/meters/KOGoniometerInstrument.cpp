/*
 * The audio thread copies up to 1024 samples of each of the two chosen channels into the back
 * block of a triple buffer and publishes it without locking. The collector thread takes the newest
 * block under the instrument mutex. The static helpers work on a collected block: Correlation
 * feeds the meter, and MaxMagnitude feeds NextGain and then DrawnGain to scale the picture.
 */
#include "meters/KOGoniometerInstrument.h"

#include "zotools/ZOAudioInput.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

KOGoniometerInstrument::KOGoniometerInstrument() = default;

void KOGoniometerInstrument::Process(const AudioBufferList* buffers, std::uint32_t frames) {
    CountReceived(frames);
    const KOChannelChoice::Value choiceA = ChoiceA();
    const KOChannelChoice::Value choiceB = ChoiceB();
    const std::uint32_t a = choiceA.index;
    const std::uint32_t b = choiceB.index;
    // An outage on either channel, a missing list or an index past the buffers skips the whole
    // buffer: nothing is published and the collector keeps the block it last took.
    if (buffers == nullptr || NoteAway(OutageOf(choiceA) | OutageOf(choiceB)) ||
        a >= buffers->mNumberBuffers || b >= buffers->mNumberBuffers) {
        return;
    }
    const AudioBuffer& bufferA = buffers->mBuffers[a];
    const AudioBuffer& bufferB = buffers->mBuffers[b];
    // The copy takes the smallest of the host's frames, the block's 1024 and each buffer's float
    // count. For example, 2048 frames with a 4096-byte buffer A copies 1024 samples.
    std::uint32_t count = std::min(frames, kFrames);
    count = std::min<std::uint32_t>(count, bufferA.mDataByteSize / sizeof(float));
    count = std::min<std::uint32_t>(count, bufferB.mDataByteSize / sizeof(float));
    if (bufferA.mData == nullptr || bufferB.mData == nullptr) {
        return;
    }
    Block& block = mBlocks.Back();
    std::memcpy(block.a.data(), bufferA.mData, count * sizeof(float));
    std::memcpy(block.b.data(), bufferB.mData, count * sizeof(float));
    block.frames = count;
    mBlocks.Publish();
    SetNewData(true);
    CountAnalysed(frames);
}

bool KOGoniometerInstrument::Collect(Block& out) {
    std::lock_guard lock(InstrumentMutex());
    SetNewData(false);
    if (!mBlocks.TakeNewest()) {
        return false;
    }
    out = mBlocks.Front();
    return true;
}

float KOGoniometerInstrument::Correlation(const float* a, const float* b, std::uint32_t count) {
    double ab = 0.0;
    double aa = 0.0;
    double bb = 0.0;
    for (std::uint32_t i = 0; i < count; ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    // Silence on either side gives a zero sum of squares, and NaN input fails the test as well;
    // both return NaN instead of dividing by zero.
    if (!(aa > 0.0) || !(bb > 0.0) || !std::isfinite(ab)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    return float(std::clamp(ab / std::sqrt(aa * bb), -1.0, 1.0));
}

float KOGoniometerInstrument::NextGain(float previous, float maxMagnitude) {
    const float m = std::max(maxMagnitude, 1e-4f);
    // For example, previous 1 and a peak of 0.5 give an attack cap of 1/0.6 ≈ 1.67 and a release
    // of 1.02 × 1.05 ≈ 1.071, so the gain rises slowly. A peak of 1 caps it at 0.833 at once. The
    // 1e-4 floor keeps the cap finite, about 8333, for silence.
    return std::min(1.0f / (1.2f * m), (previous + 0.02f) * 1.05f);
}

float KOGoniometerInstrument::DrawnGain(float gain) {
    // This rounds down to a multiple of 0.5, so 1.7 is drawn as 1.5. Any gain below 0.5 steps to
    // 0, and the raw gain is drawn instead.
    const float stepped = std::floor(2.0f * gain) * 0.5f;
    return stepped > 0.0f ? stepped : gain;
}

float KOGoniometerInstrument::MaxMagnitude(const float* x, std::uint32_t count) {
    float largest = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i) {
        largest = std::max(largest, std::fabs(x[i]));
    }
    return largest;
}

KOGoniometerInstrument::~KOGoniometerInstrument() {
    // Leave the engine before anything of ours goes, so no Process runs into a half-destroyed
    // instrument.
    if (ZOAudioInput* host = Host()) {
        host->RemoveClient(this);
        ZOInputClient::SetHost(nullptr);
    }
}
