#include "platform/audio/StreamClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

using koru::platform::StreamClock;

namespace {

constexpr double kRate = 48000.0;

std::int64_t nanos(double seconds) {
    return std::int64_t(std::llround(seconds * 1e9));
}

} // namespace

// A server that hands over 1024 frames, then 2048 at once after a late wake-up, then 1024 early:
// the clock runs at the stream's rate through the bursts and tells each frame's time within a
// fraction of a burst.
TEST(StreamClock, BurstsEvenOutAndTheRateHolds) {
    StreamClock clock;
    clock.reset(kRate);
    EXPECT_FALSE(clock.positionAt(0));
    // The stream takes frame n at 100 s + n / rate; each hand-over ends at the frame due then,
    // the bursts a period late.
    std::int64_t position = 0;
    const std::uint32_t pattern[] = {1024, 2048, 1024, 1024};
    for (int round = 0; round < 200; ++round) {
        for (std::uint32_t frames : pattern) {
            position += frames;
            clock.note(position - frames, frames, nanos(100.0 + double(position) / kRate));
        }
    }
    const double now = 100.0 + double(position) / kRate;
    const auto here = clock.positionAt(nanos(now));
    const auto second = clock.positionAt(nanos(now + 1.0));
    ASSERT_TRUE(here && second);
    EXPECT_NEAR(*second - *here, kRate, 1e-3);
    EXPECT_NEAR(*here, double(position), 1.0);
    const auto time = clock.timeOf(*here);
    ASSERT_TRUE(time);
    EXPECT_NEAR(double(*time), double(nanos(now)), 1e3);
    EXPECT_EQ(clock.reanchors(), 0u);
}

// A device whose clock runs 200 ppm fast is followed; hand-overs kept back 50 ms now and then
// (a busy machine) do not move it; a stall of a second starts the estimate afresh at the
// stream's new place instead of averaging the two.
TEST(StreamClock, FollowsDriftAndStartsAfreshAfterAStall) {
    StreamClock clock;
    clock.reset(kRate);
    const double deviceRate = kRate * 1.0002;
    std::int64_t position = 0;
    double now = 5.0;
    for (int i = 0; i < 3000; ++i) { // a minute
        position += 1024;
        now += 1024 / deviceRate;
        clock.note(position - 1024, 1024, nanos(now + (i % 10 == 0 ? 0.05 : 0.0)));
    }
    EXPECT_NEAR(*clock.positionAt(nanos(now)), double(position), 48.0);
    EXPECT_EQ(clock.reanchors(), 0u);

    now += 1.0; // nothing handed over for a second; the stream goes on where it was
    for (int i = 0; i < 100; ++i) {
        position += 1024;
        now += 1024 / deviceRate;
        clock.note(position - 1024, 1024, nanos(now));
    }
    EXPECT_EQ(clock.reanchors(), 1u);
    EXPECT_NEAR(*clock.positionAt(nanos(now)), double(position), 48.0);
}
