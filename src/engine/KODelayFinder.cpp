#include "engine/KODelayFinder.h"

#include "engine/KOComplexBuffer.h"
#include "engine/KOFFTBox.h"
#include "engine/KOFloatBuffer.h"
#include "platform/fourcc/FourCC.h"
#include "zotools/ZOAudioInput.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// The share of a peak's height above which its samples make its top.
constexpr double kPeakTop = 0.9;

float largestValue(const float* samples, std::uint32_t count) {
    float largest = -INFINITY;
    for (std::uint32_t i = 0; i < count; ++i)
        largest = std::max(largest, samples[i]);
    return largest;
}

// One channel's samples of this buffer, or null when the list has no usable buffer there.
const float* channelSamples(const AudioBufferList* buffers, std::uint32_t channel,
                            std::uint32_t frames) {
    if (buffers == nullptr || channel >= buffers->mNumberBuffers)
        return nullptr;
    const AudioBuffer& buffer = buffers->mBuffers[channel];
    if (buffer.mData == nullptr || buffer.mDataByteSize / sizeof(float) < frames)
        return nullptr;
    return static_cast<const float*>(buffer.mData);
}

// conj(a)·b / |a|² of one bin, |a|² taken as at least `least`; 0 where the source holds no
// energy there (no ratio exists) or the ratio is no finite number, so the impulse response stays
// finite for any input.
void binRatio(double ar, double ai, double br, double bi, float& hr, float& hi,
              double least = 0.0) {
    const double power = std::max(ar * ar + ai * ai, least);
    const double re = (ar * br + ai * bi) / power;
    const double im = (ar * bi - ai * br) / power;
    if (!(power > 0.0) || !std::isfinite(re) || !std::isfinite(im)) {
        hr = 0.0f;
        hi = 0.0f;
        return;
    }
    hr = float(re);
    hi = float(im);
}

} // namespace

KODelayFinder::KODelayFinder(std::uint32_t fftSize) : mSize(fftSize) {
    if (fftSize < 2 || !std::has_single_bit(fftSize))
        throw std::invalid_argument("KODelayFinder: FFT size must be a power of two");
    mBox = std::make_unique<KOFFTBox>(fftSize, koru::platform::fourCC("rect"));
    mSourceFrame = std::make_unique<KOFloatBuffer>(fftSize);
    mResponseFrame = std::make_unique<KOFloatBuffer>(fftSize);
    SetChannelA(0);
    SetChannelB(1);
}

KODelayFinder::~KODelayFinder() {
    // Out of the engine before anything Process uses goes away.
    if (ZOAudioInput* host = Host())
        host->RemoveClient(this);
}

void KODelayFinder::Process(const AudioBufferList* buffers, std::uint32_t frames) {
    CountReceived(frames);
    std::uint32_t state = mState.load(std::memory_order_relaxed);
    if (state != Waiting && state != Recording)
        return;
    const KOChannelChoice::Value sourceChoice = ChoiceA();
    const KOChannelChoice::Value responseChoice = ChoiceB();
    const float* source = channelSamples(buffers, sourceChoice.index, frames);
    const float* response = channelSamples(buffers, responseChoice.index, frames);
    if (NoteAway(OutageOf(sourceChoice) | OutageOf(responseChoice)))
        source = response = nullptr; // a stretch of made-up silence is a hole too
    if (source == nullptr || response == nullptr) {
        // A frame with a hole in it would give a wrong delay: start again from the next signal.
        mRecorded = 0;
        mState.store(Waiting, std::memory_order_relaxed);
        return;
    }
    // Nor may a frame join two streams (another device, rate or layout): this block is judged
    // afresh, as the start of a recording.
    if (StartsAfresh() && state == Recording) {
        mRecorded = 0;
        mState.store(Waiting, std::memory_order_relaxed);
        state = Waiting;
    }
    if (state == Waiting) {
        if (!(largestValue(source, frames) > kTriggerLevel &&
              largestValue(response, frames) > kTriggerLevel))
            return;
        mState.store(Recording, std::memory_order_relaxed);
    }
    Record(source, response, frames);
}

void KODelayFinder::Record(const float* source, const float* response, std::uint32_t frames) {
    const std::uint32_t count = std::min(frames, mSize - mRecorded);
    std::memcpy(mSourceFrame->Data() + mRecorded, source, count * sizeof(float));
    std::memcpy(mResponseFrame->Data() + mRecorded, response, count * sizeof(float));
    mRecorded += count;
    CountAnalysed(count);
    if (mRecorded == mSize)
        mState.store(Complete, std::memory_order_release);
}

std::uint32_t KODelayFinder::ComputeDelay() {
    std::uint32_t expected = Complete;
    if (!mState.compare_exchange_strong(expected, Computing, std::memory_order_acq_rel))
        return 0;
    const std::uint32_t bins = mSize / 2;
    KOComplexBuffer source(bins);
    {
        const KOComplexBuffer& spectrum = mBox->Forward(*mSourceFrame);
        std::memcpy(source.Real().Data(), spectrum.Real().Data(), bins * sizeof(float));
        std::memcpy(source.Imag().Data(), spectrum.Imag().Data(), bins * sizeof(float));
    }
    mQuietChannel = IsQuiet(mSourceFrame->Data(), mSize) || IsQuiet(mResponseFrame->Data(), mSize);
    std::vector<bool> quiet;
    mSourceOccupancy = JudgeSource(quiet);
    KOComplexBuffer& response = mBox->Forward(*mResponseFrame);
    const float* ar = source.Real().Data();
    const float* ai = source.Imag().Data();
    float* br = response.Real().Data();
    float* bi = response.Imag().Data();
    // H goes into the response spectrum in place. The plain source power round each bin bounds
    // the power it divides by: a bin the source's own randomness leaves nearly empty would blow
    // up whatever else the response holds there.
    std::vector<double> running(bins + 1, 0.0);
    for (std::uint32_t k = 1; k < bins; ++k) {
        const double power = double(ar[k]) * double(ar[k]) + double(ai[k]) * double(ai[k]);
        running[k + 1] = running[k] + (std::isfinite(power) ? power : 0.0);
    }
    const auto least = [&](std::uint32_t k) {
        const std::uint32_t from = k > kLocalSpan ? k - kLocalSpan : 1;
        const std::uint32_t to = std::min(bins, k + kLocalSpan + 1);
        return double(kEmptyBinShare) * (running[to] - running[from]) / double(to - from);
    };
    // Where the source is quiet the ratio is leakage over leakage or noise over noise: it says
    // nothing of the path, and a sine's leakage would even draw a clean false peak. Element 0
    // packs two real bins, DC in the real part and Nyquist in the imaginary part: each is its
    // own ratio, judged with its neighbour.
    float ignored = 0.0f;
    if (bins >= 2 && !quiet[1])
        binRatio(ar[0], 0.0, br[0], 0.0, br[0], ignored, least(1));
    else
        br[0] = 0.0f;
    if (bins >= 2 && !quiet[bins - 1])
        binRatio(ai[0], 0.0, bi[0], 0.0, bi[0], ignored, least(bins - 1));
    else
        bi[0] = 0.0f;
    for (std::uint32_t k = 1; k < bins; ++k) {
        if (quiet[k]) {
            br[k] = 0.0f;
            bi[k] = 0.0f;
            continue;
        }
        binRatio(ar[k], ai[k], br[k], bi[k], br[k], bi[k], least(k));
    }
    mImpulseResponse = mBox->Inverse(response);

    mShape = JudgeResponse(mImpulseResponse->Data(), mSize);
    mFoundDelay = SignedDelay(mShape.centre, mSize);
    mState.store(Done, std::memory_order_release);
    return mShape.peak;
}

KODelayFinder::Shape KODelayFinder::JudgeResponse(const float* samples, std::uint32_t count) {
    Shape shape;
    if (samples == nullptr || count == 0)
        return shape;
    float height = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Written so that no-number samples never win.
        if (std::fabs(samples[i]) > height) {
            height = std::fabs(samples[i]);
            shape.peak = i;
        }
    }
    shape.centre = shape.peak;
    if (!(height > 0.0f))
        return shape;
    shape.kind = Shape::NoStandingPeak;
    if (!std::isfinite(height))
        return shape;
    const std::int64_t n = count;
    const auto at = [&](std::int64_t offset) {
        return samples[std::size_t(((std::int64_t(shape.peak) + offset) % n + n) % n)];
    };
    // The main peak's lobe runs to the first sign change either side: a band-limited source
    // spreads its peak over many samples, which belong to it.
    const bool positive = samples[shape.peak] > 0.0f;
    const auto inLobe = [&](float value) { return positive ? value > 0.0f : value < 0.0f; };
    std::int64_t left = 0;
    while (left + 1 < n && inLobe(at(-(left + 1))))
        ++left;
    std::int64_t right = 0;
    while (left + right + 1 < n && inLobe(at(right + 1)))
        ++right;
    // The middle of the lobe's top: a broad peak's largest sample wanders with the noise on it,
    // its top as a whole does not.
    double moment = 0.0;
    double weight = 0.0;
    for (std::int64_t offset = -left; offset <= right; ++offset) {
        const double above = double(std::fabs(at(offset))) - kPeakTop * double(height);
        if (above > 0.0) {
            moment += above * double(offset);
            weight += above;
        }
    }
    const std::int64_t shift = weight > 0.0 ? std::llround(moment / weight) : 0;
    shape.centre = std::uint32_t(((std::int64_t(shape.peak) + shift) % n + n) % n);

    std::vector<float> magnitudes(samples, samples + count);
    for (float& value : magnitudes)
        value = std::isfinite(value) ? std::fabs(value) : 0.0f;
    auto middle = magnitudes.begin() + std::ptrdiff_t(count / 2);
    std::nth_element(magnitudes.begin(), middle, magnitudes.end());
    // A Gaussian's median magnitude is 0.6745 of its RMS.
    const double floor = double(*middle) / 0.6745;
    shape.peakToFloor = floor > 0.0 ? float(double(height) / floor) : INFINITY;

    // Separate peaks: local peaks of the magnitude outside the lobe. Those nearly as high as
    // the main one are rivals, kept as offsets from it either way round.
    float next = 0.0f;
    std::vector<std::int64_t> rivals;
    for (std::int64_t offset = right + 1; offset < n - left; ++offset) {
        const float here = std::fabs(at(offset));
        if (!(here >= std::fabs(at(offset - 1)) && here >= std::fabs(at(offset + 1))))
            continue;
        next = std::max(next, here);
        if (here >= kMaximumNextPeakRatio * height)
            rivals.push_back(offset <= n / 2 ? offset : offset - n);
    }
    shape.nextPeakRatio = next / height;
    // A repetition: rivals at the nearest one's distance on the other side too, and at twice it
    // on either side. A periodic response is one even where its repeats fill the response and
    // leave no floor; random rivals hardly ever fall on such a comb.
    if (!rivals.empty()) {
        const std::int64_t nearest =
            *std::min_element(rivals.begin(), rivals.end(), [](std::int64_t a, std::int64_t b) {
                return std::llabs(a) < std::llabs(b);
            });
        const auto rivalAt = [&](std::int64_t offset) {
            const double tolerance = 1.0 + double(kPeriodTolerance) * double(std::llabs(offset));
            return std::any_of(rivals.begin(), rivals.end(), [&](std::int64_t other) {
                return std::fabs(double(other - offset)) <= tolerance;
            });
        };
        if (rivalAt(-nearest) && (rivalAt(2 * nearest) || rivalAt(-2 * nearest))) {
            shape.kind = Shape::Repeats;
            shape.period = std::uint32_t(std::llabs(nearest));
            return shape;
        }
    }
    if (!IsStandingPeak(shape.peakToFloor))
        return shape;
    shape.kind = rivals.empty() ? Shape::OnePeak : Shape::Rivals;
    return shape;
}

KODelayFinder::Verdict KODelayFinder::Decide(const Shape& shape, bool quietChannel,
                                             bool narrowBand) {
    if (shape.kind == Shape::OnePeak)
        return Verdict::Found;
    // A quiet channel comes first: whatever shape the rest of the response takes (the other
    // channel's own sine repeats through a silent source), it says nothing of the path.
    if (quietChannel || shape.kind == Shape::Silent)
        return Verdict::LittleEnergy;
    switch (shape.kind) {
    case Shape::Repeats:
        return Verdict::Repeats;
    case Shape::Rivals:
        return Verdict::Rivals;
    case Shape::OnePeak:
    case Shape::Silent:
    case Shape::NoStandingPeak:
        break;
    }
    return narrowBand ? Verdict::NarrowBand : Verdict::Unrelated;
}

bool KODelayFinder::IsQuiet(const float* samples, std::uint32_t count) {
    std::vector<double> levels;
    for (std::uint32_t start = 0; start < count; start += kLevelBlock) {
        const std::uint32_t end = std::min(count, start + kLevelBlock);
        double energy = 0.0;
        for (std::uint32_t i = start; i < end; ++i)
            energy += std::isfinite(samples[i]) ? double(samples[i]) * double(samples[i]) : 0.0;
        levels.push_back(std::sqrt(energy / double(end - start)));
    }
    if (levels.empty())
        return true;
    auto middle = levels.begin() + std::ptrdiff_t(levels.size() / 2);
    std::nth_element(levels.begin(), middle, levels.end());
    return *middle < double(kQuietChannelLevel);
}

float KODelayFinder::JudgeSource(std::vector<bool>& quiet) const {
    const std::uint32_t bins = mSize / 2;
    quiet.assign(bins, true);
    if (bins < 2)
        return 0.0f;
    // Windowed, so that only bins near a tone count as the tone's; the rectangular transform the
    // ratio uses spreads a tone that does not sit on a bin over the whole spectrum.
    KOFFTBox hann(mSize, koru::platform::fourCC("hann"));
    KOFloatBuffer power(bins);
    hann.ForwardMagnitudes(*mSourceFrame, power, bins, true);
    const float* p = power.Data();
    // DC and Nyquist share element 0 and say nothing about the source's breadth.
    double total = 0.0;
    for (std::uint32_t k = 1; k < bins; ++k)
        total += std::isfinite(p[k]) ? double(p[k]) : 0.0;
    const double mean = total / double(bins - 1);
    if (!(mean > 0.0))
        return 0.0f;
    const double floor = mean * double(kQuietBinLevel);

    // The response frame is not the source frame shifted round: its first samples come from
    // before the source frame. That difference, a short stretch of the source, spreads the
    // source's strong bins over their neighbours, falling with the square of the distance. Bins
    // the spread of stronger ones outweighs (the steep slope of a low-passed source) give a
    // ratio of noise; they are left out, judged on the mean power of groups of bins.
    const std::uint32_t groups = (bins + kSpreadGroup - 1) / kSpreadGroup;
    std::vector<double> level(groups, 0.0);
    for (std::uint32_t g = 0; g < groups; ++g) {
        const std::uint32_t from = std::max<std::uint32_t>(1, g * kSpreadGroup);
        const std::uint32_t to = std::min(bins, (g + 1) * kSpreadGroup);
        double sum = 0.0;
        for (std::uint32_t k = from; k < to; ++k)
            sum += std::isfinite(p[k]) ? double(p[k]) : 0.0;
        level[g] = to > from ? sum / double(to - from) : 0.0;
    }
    std::vector<bool> spreadOver(groups, false);
    for (std::uint32_t g = 0; g < groups; ++g) {
        for (std::uint32_t other = 0; other < groups && !spreadOver[g]; ++other) {
            if (other == g || !(level[other] > level[g]))
                continue;
            const double distance =
                double(kSpreadGroup) * double(other > g ? other - g : g - other);
            const double reach = double(kSpreadWidth) / distance;
            spreadOver[g] =
                level[g] < level[other] * std::min(double(kSpreadCeiling), reach * reach);
        }
    }
    std::uint32_t occupied = 0;
    for (std::uint32_t k = 1; k < bins; ++k) {
        if (!std::isfinite(p[k]) || double(p[k]) < floor || spreadOver[k / kSpreadGroup])
            continue;
        quiet[k] = false;
        ++occupied;
    }
    return float(double(occupied) / double(bins - 1));
}

std::int64_t KODelayFinder::SignedDelay(std::uint32_t peak, std::uint32_t count) {
    return peak > count / 2 ? std::int64_t(peak) - std::int64_t(count) : std::int64_t(peak);
}

const KOFloatBuffer* KODelayFinder::ImpulseResponse() {
    if (GetState() == Complete)
        ComputeDelay();
    return GetState() == Done ? mImpulseResponse.get() : nullptr;
}
