/*
 * Reduces a linear spectrum to points spaced evenly on a log frequency axis. rebuild works out,
 * once per layout, which span of input bins each output point covers and, with smoothing, which
 * span of neighbouring output points it averages. reduce rebuilds when the layout differs, applies
 * each bin span with the chosen mode, and then, when smoothing spans exist, averages the reduced
 * row through the scratch row mSmoothed before copying it back.
 */
#include "SpectrumReductionPlan.h"

#include "platform/fourcc/FourCC.h"

#include <algorithm>
#include <cmath>

namespace {

using koru::platform::fourCC;
using Span = SpectrumReductionPlan::Span;

// Adding 0.5 and truncating rounds a non-negative position to nearest, ties upward: 2.5 becomes 3.
std::int64_t roundedIndex(double position) {
    return std::int64_t(position + 0.5);
}

Span spanOf(double a, double b, std::int64_t size) {
    Span span;
    span.hi = std::min(roundedIndex(b), size - 1);
    span.lo = std::clamp(roundedIndex(a), std::int64_t(0), span.hi);
    if (span.lo != span.hi) {
        span.topWeight = std::fabs(b - double(span.hi) + 0.5);
        span.bottomWeight = double(span.lo) + 0.5 - a;
    } else {
        span.topWeight = span.bottomWeight = std::fabs(b - a) / 2.0;
    }
    return span;
}

// The edge bins count by their covered fraction and every bin between counts fully. For the 2.3 to
// 5.8 span the weight is 3.5: "whit" divides the sum by 3.5, any other mode except "peak" by √3.5.
// "peak" ignores the weights.
template <typename T> double reduceSpan(const T* values, const Span& span, std::uint32_t mode) {
    double sum =
        double(values[span.lo]) * span.bottomWeight + double(values[span.hi]) * span.topWeight;
    double weight = span.bottomWeight + span.topWeight;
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
    return sum / std::sqrt(weight);
}

} // namespace

// Centres run geometrically from low to high, with halfStep = √ratio so neighbouring bands meet.
// With low 20, high 20000 and 4 points: ratio 10, centres 20, 200, 2000, 20000. Edges are clipped
// to [0, last] and divided by binWidth to give bin positions.
void SpectrumReductionPlan::rebuild(const SpectrumReductionLayout& layout) {
    mLayout = layout;
    mBuilt = true;
    const std::uint32_t size = layout.outputSize;
    mBands.resize(size);
    mSmoothing.clear();
    const double low = layout.lowFrequency;
    const double high = layout.highFrequency;
    const double last = layout.lastBinFrequency;
    const double span = high / low;
    const bool single = size == 1;
    const double ratio = single ? span : std::pow(span, 1.0 / double(size - 1));
    const double halfStep = single ? std::sqrt(span) : std::pow(span, 0.5 / double(size - 1));
    const double binWidth = last / double(layout.inputSize - 1);
    double centre = low;
    for (std::uint32_t j = 0; j < size; ++j, centre *= ratio) {
        const double a = std::max(0.0, centre / halfStep) / binWidth;
        const double b = std::min(last, centre * halfStep) / binWidth;
        mBands[j] = spanOf(a, b, layout.inputSize);
    }
    // Smoothing needs a positive octave count and more than one point; otherwise mSmoothing stays
    // empty and reduce skips it.
    if (!(layout.smoothingOctaves > 0.0) || single) {
        return;
    }
    mSmoothing.resize(size);
    mSmoothed.resize(size);
    // The window reaches 2^(octaves / 2) each side, so 1 octave spans centre / 1.414 to centre ·
    // 1.414. Its edges are clamped to [low, high], and log(f / low) / log(ratio) turns them into
    // fractional output indices; in the example above, 200 becomes 1.
    const double halfWindow = std::sqrt(std::pow(2.0, layout.smoothingOctaves));
    const double logRatio = std::log(ratio);
    centre = low;
    for (std::uint32_t j = 0; j < size; ++j, centre *= ratio) {
        const double lowEdge = std::max(low, centre / halfWindow);
        const double highEdge = std::min(high, centre * halfWindow);
        const double a = std::log(lowEdge / low) / logRatio;
        const double b = std::log(highEdge / low) / logRatio;
        mSmoothing[j] = spanOf(a, b, size);
    }
}

void SpectrumReductionPlan::reduce(const float* input, double* output, std::uint32_t mode,
                                   const SpectrumReductionLayout& layout) {
    // rebuild divides by inputSize − 1, so fewer than two bins, like an empty output, gives zeros
    // without building a plan.
    if (layout.outputSize == 0 || layout.inputSize < 2) {
        std::fill(output, output + layout.outputSize, 0.0);
        return;
    }
    // The defaulted == compares every layout field, so any change rebuilds.
    if (!mBuilt || !(layout == mLayout)) {
        rebuild(layout);
    }
    const std::uint32_t size = layout.outputSize;
    for (std::uint32_t j = 0; j < size; ++j) {
        output[j] = reduceSpan(input, mBands[j], mode);
    }
    if (mSmoothing.empty()) {
        return;
    }
    // The scratch row keeps every point averaging unsmoothed neighbours; writing into output in
    // place would feed smoothed values forward.
    for (std::uint32_t j = 0; j < size; ++j) {
        mSmoothed[j] = reduceSpan(output, mSmoothing[j], fourCC("whit"));
    }
    std::copy_n(mSmoothed.begin(), size, output);
}
