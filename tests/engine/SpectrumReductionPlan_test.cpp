/*
 * These tests check a SpectrumReductionPlan against a reduction worked out afresh on every call.
 * The reduction maps a linear spectrum of FFT bins onto log-spaced output points between a low and
 * a high frequency. For each point it converts the band edges to fractional bin positions. It then
 * weights the bins partly covered at both ends, and reduces the band by weighted mean ("whit"),
 * maximum ("peak") or sum over the square root of the width ("pink"). Optional octave smoothing
 * then follows in the output domain. The plan must match bit for bit across changing layouts, and
 * must allocate nothing while a layout is reused.
 */
#include "engine/SpectrumReductionPlan.h"

#include "AllocationCounter.h"
#include "platform/fourcc/FourCC.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using koru::platform::fourCC;

// The reduction as it was computed afresh for every spectrum, band edges and all: the plan must
// give its bits.
std::int64_t roundedIndex(double position) {
    // This rounds half up for non-negative positions: 2.5 gives 3 and 2.4 gives 2.
    return std::int64_t(position + 0.5);
}

// The end points of [a, b] on a grid of `size` samples, weighted by how much of them the span
// covers, and every sample in between weighing 1.
struct Span {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    double bottomWeight = 0.0;
    double topWeight = 0.0;
};

Span spanOf(double a, double b, std::int64_t size) {
    Span span;
    // The top index is held to the last sample, and the bottom one to [0, hi], so a band whose
    // start rounds past its end shrinks to one sample.
    span.hi = std::min(roundedIndex(b), size - 1);
    span.lo = std::clamp(roundedIndex(a), std::int64_t(0), span.hi);
    if (span.lo != span.hi) {
        // Each end weight is the part of that sample's unit cell the span covers. For a = 2.3 and
        // b = 5.2: hi = 5, top = 5.2 - 4.5 = 0.7; lo = 2, bottom = 2.5 - 2.3 = 0.2; samples 3 and
        // 4 weigh 1 each.
        span.topWeight = std::fabs(b - double(span.hi) + 0.5);
        span.bottomWeight = double(span.lo) + 0.5 - a;
    } else {
        // Within one sample each end takes half the width, so the total weight is still b - a.
        span.topWeight = span.bottomWeight = std::fabs(b - a) / 2.0;
    }
    return span;
}

template <typename T> double reduceSpan(const T* values, const Span& span, std::uint32_t mode) {
    double sum =
        double(values[span.lo]) * span.bottomWeight + double(values[span.hi]) * span.topWeight;
    double weight = span.bottomWeight + span.topWeight;
    // The peak takes both end samples at full value, whatever their weights.
    double peak = std::max(double(values[span.lo]), double(values[span.hi]));
    for (std::int64_t i = span.lo + 1; i < span.hi; ++i) {
        sum += double(values[i]);
        weight += 1.0;
        peak = std::max(peak, double(values[i]));
    }
    if (mode == fourCC("peak")) {
        return peak;
    }
    // A band inside one bin (or of no width) is that bin, exactly.
    if (!(weight > 0.0) || (span.lo == span.hi && mode == fourCC("whit"))) {
        return double(values[span.lo]);
    }
    if (mode == fourCC("whit")) {
        return sum / weight;
    }
    // The pink mode divides by the square root of the width. For a flat value v over width w, it
    // gives v·w/√w = v·√w.
    return sum / std::sqrt(weight);
}

void smoothOverOctaves(double* output, std::uint32_t outputSize, double lowFrequency,
                       double highFrequency, double ratio, double smoothingOctaves) {
    // A window of 2^(octaves/2) either side spans the whole width in octaves. For a third of an
    // octave it is 2^(1/6), about 1.122.
    const double halfWindow = std::sqrt(std::pow(2.0, smoothingOctaves));
    const double logRatio = std::log(ratio);
    std::vector<double> smoothed(outputSize);
    double centre = lowFrequency;
    for (std::uint32_t j = 0; j < outputSize; ++j, centre *= ratio) {
        const double lowEdge = std::max(lowFrequency, centre / halfWindow);
        const double highEdge = std::min(highFrequency, centre * halfWindow);
        // Output point j lies at lowFrequency·ratio^j, so a frequency f sits at fractional index
        // log(f/low)/log(ratio).
        const double a = std::log(lowEdge / lowFrequency) / logRatio;
        const double b = std::log(highEdge / lowFrequency) / logRatio;
        // Smoothing always averages ("whit"), whatever mode made the values. It writes to a
        // separate vector so already smoothed points never feed later ones.
        smoothed[j] = reduceSpan(output, spanOf(a, b, outputSize), fourCC("whit"));
    }
    std::copy(smoothed.begin(), smoothed.end(), output);
}

void referenceReduction(const float* input, std::int32_t inputSize, double* output,
                        std::uint32_t outputSize, std::uint32_t mode, double lastBinFrequency,
                        double lowFrequency, double highFrequency, double smoothingOctaves) {
    // With fewer than two bins there is no bin width (it divides by inputSize - 1), so the output
    // is all zeros.
    if (outputSize == 0 || inputSize < 2) {
        std::fill(output, output + outputSize, 0.0);
        return;
    }
    const double span = highFrequency / lowFrequency;
    const bool single = outputSize == 1;
    // The ratio steps from lowFrequency at point 0 to highFrequency at the last point. For 20 to
    // 20000 Hz over 1000 points it is 1000^(1/999). Each band reaches halfway, in log terms, to
    // its neighbours.
    const double ratio = single ? span : std::pow(span, 1.0 / double(outputSize - 1));
    const double halfStep = single ? std::sqrt(span) : std::pow(span, 0.5 / double(outputSize - 1));
    // Bins run from 0 Hz to lastBinFrequency inclusive, so 32769 bins up to 24000 Hz are
    // 24000/32768 Hz apart.
    const double binWidth = lastBinFrequency / double(inputSize - 1);
    double centre = lowFrequency;
    for (std::uint32_t j = 0; j < outputSize; ++j, centre *= ratio) {
        // Band edges are held to 0 Hz and the last bin. Points above it, as in the 40000 Hz
        // layout, read a band cut at the spectrum's end.
        const double a = std::max(0.0, centre / halfStep) / binWidth;
        const double b = std::min(lastBinFrequency, centre * halfStep) / binWidth;
        output[j] = reduceSpan(input, spanOf(a, b, inputSize), mode);
    }
    // A single point has no neighbours to smooth over.
    if (smoothingOctaves > 0.0 && !single) {
        smoothOverOctaves(output, outputSize, lowFrequency, highFrequency, ratio, smoothingOctaves);
    }
}

} // namespace

namespace {

struct LayoutCase {
    const char* what;
    SpectrumReductionLayout layout;
};

// Noise falling with frequency, a few tones and a stretch of silence, as an analyser hands over.
std::vector<float> spectrumOf(std::int32_t bins, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(0.5f, 1.5f);
    std::vector<float> spectrum(std::size_t(std::max(bins, 0)));
    for (std::size_t i = 0; i < spectrum.size(); ++i) {
        spectrum[i] = 1e-3f * noise(random) / std::sqrt(float(i + 1));
    }
    for (std::size_t i = spectrum.size() / 3; i < spectrum.size() / 3 + 40 && i < spectrum.size();
         ++i) {
        spectrum[i] = 0.0f;
    }
    for (std::size_t tone : {std::size_t(7), spectrum.size() / 5, spectrum.size() - 2}) {
        if (tone < spectrum.size()) {
            spectrum[tone] = 0.5f;
        }
    }
    return spectrum;
}

// Going by the case names and by how the tests pass the fields, each row reads: input bins, output
// points, last bin frequency, low and high frequency, then smoothing octaves.
const LayoutCase kLayouts[] = {
    {"a wide trace, third-octave smoothing", {32769, 1000, 24000.0, 20.0, 20000.0, 1.0 / 3.0}},
    {"the same trace unsmoothed", {32769, 1000, 24000.0, 20.0, 20000.0, 0.0}},
    {"a larger FFT, sixth-octave smoothing", {65537, 1200, 24000.0, 10.0, 22000.0, 1.0 / 6.0}},
    {"more points than bins, up past the last bin", {64, 100, 6300.0, 20.0, 40000.0, 1.0}},
    {"two points, fine smoothing", {4097, 2, 4096.0, 50.0, 2000.0, 1.0 / 24.0}},
    {"one point", {4097, 1, 4096.0, 50.0, 2000.0, 1.0 / 3.0}},
    {"a single bin", {1, 10, 24000.0, 20.0, 20000.0, 0.0}},
    {"no points", {4097, 0, 4096.0, 50.0, 2000.0, 0.0}},
};

} // namespace

// One plan carried through every layout and mode, twice over (as a trace whose settings change
// back and forth), gives the bits of the reduction worked out afresh each time.
TEST(SpectrumReductionPlan, GivesTheBitsOfAFreshReductionAsTheLayoutChanges) {
    const std::uint32_t modes[] = {fourCC("whit"), fourCC("peak"), fourCC("pink")};
    SpectrumReductionPlan plan;
    // Two passes with seeds 3 and 4: a plan that kept data from an earlier layout would go wrong
    // when a layout comes back.
    for (int round = 0; round < 2; ++round) {
        for (const LayoutCase& c : kLayouts) {
            const SpectrumReductionLayout& layout = c.layout;
            const std::vector<float> input = spectrumOf(layout.inputSize, 3 + round);
            for (std::uint32_t mode : modes) {
                SCOPED_TRACE(testing::Message()
                             << c.what << ", mode " << mode << ", round " << round);
                // One extra slot holds -1 in both vectors, so the comparison also catches a write
                // past outputSize. With no points, only that slot is compared.
                std::vector<double> expected(layout.outputSize + 1, -1.0);
                std::vector<double> planned(layout.outputSize + 1, -1.0);
                referenceReduction(input.data(), layout.inputSize, expected.data(),
                                   layout.outputSize, mode, layout.lastBinFrequency,
                                   layout.lowFrequency, layout.highFrequency,
                                   layout.smoothingOctaves);
                plan.reduce(input.data(), planned.data(), mode, layout);
                // The comparison is bytewise: -0 against 0, or a last-bit rounding difference,
                // fails where a tolerance would pass.
                ASSERT_EQ(
                    std::memcmp(planned.data(), expected.data(), planned.size() * sizeof(double)),
                    0);
            }
        }
    }
}

// Frame after frame on an unchanged axis the plan reuses what it worked out: nothing allocated.
TEST(SpectrumReductionPlan, AllocatesNothingWhileTheLayoutHolds) {
    const SpectrumReductionLayout layout = kLayouts[0].layout;
    const std::vector<float> input = spectrumOf(layout.inputSize, 5);
    std::vector<double> output(layout.outputSize);
    SpectrumReductionPlan plan;
    // The first call may allocate while it builds the plan, so counting starts after it.
    plan.reduce(input.data(), output.data(), fourCC("pink"), layout);
    const koru::test::AllocationCounter allocations;
    for (int frame = 0; frame < 3; ++frame) {
        plan.reduce(input.data(), output.data(), fourCC("pink"), layout);
    }
    EXPECT_EQ(allocations.count(), 0u);
}
