#pragma once

#include <cstdint>
#include <vector>

// Where a linear spectrum's bins fall on a log axis: what smoothLogXScale needs besides the
// values themselves.
struct SpectrumReductionLayout {
    std::int32_t inputSize = 0;
    std::uint32_t outputSize = 0;
    double lastBinFrequency = 0.0;
    double lowFrequency = 0.0;
    double highFrequency = 0.0;
    double smoothingOctaves = 0.0;
    bool operator==(const SpectrumReductionLayout&) const = default;
};

// smoothLogXScale for a caller that reduces spectrum after spectrum on the same axis: the band
// edges (a pow per point, two logs per point with smoothing) depend on the layout alone, so they
// are worked out when the layout changes and reused, and the smoothing's scratch row is kept.
// Gives the bits smoothLogXScale gives. Allocates only when the layout grows; one user at a time.
class SpectrumReductionPlan {
public:
    void reduce(const float* input, double* output, std::uint32_t mode,
                const SpectrumReductionLayout& layout);

    // The edges of [a, b] on a grid of samples, weighted by how much of them the band covers;
    // every sample in between weighs 1.
    struct Span {
        std::int64_t lo = 0;
        std::int64_t hi = 0;
        double bottomWeight = 0.0;
        double topWeight = 0.0;
    };

private:
    void rebuild(const SpectrumReductionLayout& layout);

    SpectrumReductionLayout mLayout;
    bool mBuilt = false;
    std::vector<Span> mBands;     // each output point's bins
    std::vector<Span> mSmoothing; // each output point's neighbours; empty without smoothing
    std::vector<double> mSmoothed;
};
