#pragma once

#include <algorithm>
#include <cstdint>

namespace koru {

// The sum of squares over a sliding window, kept by adding the squares of the block that enters
// and taking off those of the block that leaves rather than summing the whole window again.
// Every step rounds, by a few units of the largest value the sum carried; after a loud stretch
// has left the window those roundings can dwarf what a quiet one adds up to. So the sum asks to
// be recounted from the samples every `period` steps, and as soon as it falls below
// kCancellation of the largest it has been since the last recount: between two recounts its
// error stays below period · (a few roundings) / kCancellation of its value, about 1e-10 at 47
// steps a second. Never negative. Allocates nothing: fit for the audio thread.
class RunningSquareSum {
public:
    static constexpr double kCancellation = 1e-4;

    // `exact` is the sum of the window now; the next periodic recount falls `stepsToRecount`
    // steps later (at least one).
    void recount(double exact, std::uint32_t stepsToRecount) {
        mSum = std::max(exact, 0.0);
        mLargest = mSum;
        mStepsLeft = std::max<std::uint32_t>(stepsToRecount, 1);
    }

    // One block in, one out; answers whether the sum must be recounted now.
    bool slide(double entering, double leaving) {
        mSum += entering - leaving;
        mLargest = std::max(mLargest, mSum);
        --mStepsLeft;
        return mStepsLeft == 0 || mSum < kCancellation * mLargest;
    }

    double value() const { return std::max(mSum, 0.0); }

private:
    double mSum = 0.0;
    double mLargest = 0.0;
    std::uint32_t mStepsLeft = 1;
};

} // namespace koru
