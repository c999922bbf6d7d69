#include "engine/RunningSquareSum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

using koru::RunningSquareSum;

namespace {

// The engine's shape: 47 blocks a second, a window of about seven blocks.
constexpr std::uint32_t kPeriod = 47;
constexpr std::size_t kWindowBlocks = 7;
constexpr std::int64_t kThreeHours = 3 * 3600 * 47;
// What the sum may be off by, relative to the exact sum of the window.
constexpr double kBound = 1e-9;

struct Story {
    const char* what;
    std::int64_t blocks;
    // The sum of squares of block n; random draws give every block a full mantissa to round.
    std::function<double(std::int64_t n, std::mt19937_64& random)> block;
};

double draw(std::mt19937_64& random, double scale) {
    return scale * std::uniform_real_distribution<double>(0.5, 1.5)(random);
}

} // namespace

// Block sums slide through a window for hours, the sum recounted from the window whenever it
// asks, as the engine recounts from its ring; after every block it must lie within the bound of
// the exact sum, and read exactly zero when the window holds silence.
TEST(RunningSquareSum, StaysWithinItsBoundOfTheExactSumForHours) {
    const Story stories[] = {
        {"steady noise", kThreeHours, [](std::int64_t, auto& r) { return draw(r, 300.0); }},
        {"full scale, then 120 dB lower", kThreeHours,
         [](std::int64_t n, auto& r) { return draw(r, n < kThreeHours / 2 ? 1e3 : 1e-9); }},
        // Repeating: the same roundings every cycle add up instead of cancelling.
        {"loud bursts between quieter stretches", kThreeHours,
         [](std::int64_t n, auto& r) { return draw(r, n % 29 < 3 ? 1e3 : 2e-2); }},
        {"loud, then silence", 20000,
         [](std::int64_t n, auto& r) { return n < 10000 ? draw(r, 1e3) : 0.0; }},
        {"a fade over 300 dB", 20000,
         [](std::int64_t n, auto& r) { return draw(r, 1e3 * std::pow(10.0, -0.0015 * n)); }},
    };
    for (const Story& story : stories) {
        SCOPED_TRACE(story.what);
        std::mt19937_64 random(11);
        std::vector<double> window(kWindowBlocks, 0.0);
        RunningSquareSum squares;
        squares.recount(0.0, 5);
        double worst = 0.0;
        for (std::int64_t n = 0; n < story.blocks; ++n) {
            const double entering = story.block(n, random);
            double& slot = window[std::size_t(n) % kWindowBlocks];
            const double leaving = slot;
            slot = entering;
            long double exact = 0.0L;
            for (double block : window) {
                exact += block;
            }
            if (squares.slide(entering, leaving)) {
                squares.recount(double(exact), kPeriod);
            }
            if (exact == 0.0L) {
                ASSERT_EQ(squares.value(), 0.0) << "block " << n;
                continue;
            }
            const double error = std::fabs(double((squares.value() - exact) / exact));
            worst = std::max(worst, error);
            ASSERT_LE(error, kBound) << "block " << n;
        }
        RecordProperty(story.what, (testing::Message() << worst).GetString());
    }
}

TEST(RunningSquareSum, AsksForARecountOncePerPeriodAndNeverReadsNegative) {
    RunningSquareSum squares;
    squares.recount(8.0, 3);
    EXPECT_FALSE(squares.slide(1.0, 1.0));
    EXPECT_FALSE(squares.slide(1.0, 1.0));
    EXPECT_TRUE(squares.slide(1.0, 1.0)) << "the third step since the recount";
    squares.recount(8.0, 3);
    EXPECT_TRUE(squares.slide(0.0, 8.0 + 1e-12)) << "all of it left: cancelled";
    EXPECT_EQ(squares.value(), 0.0);
    squares.recount(-1e-30, 3);
    EXPECT_EQ(squares.value(), 0.0);
}
