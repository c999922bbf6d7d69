/*
 * A one-shot form of SpectrumReductionPlan: each call builds a new plan on the stack and reduces
 * the one spectrum through it.
 */
#include "KOSpectrumReduce.h"

#include "SpectrumReductionPlan.h"

void smoothLogXScale(const float* input, std::int32_t inputSize, double* output,
                     std::uint32_t outputSize, std::uint32_t mode, double lastBinFrequency,
                     double lowFrequency, double highFrequency, double smoothingOctaves) {
    SpectrumReductionPlan plan;
    plan.reduce(
        input, output, mode,
        {inputSize, outputSize, lastBinFrequency, lowFrequency, highFrequency, smoothingOctaves});
}
