#include "platform/audio/StreamClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>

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

namespace {

// How a stream's thread is woken on a machine busy with other work: each hand-over comes as
// due, then this much later at random.
struct WakeUps {
    const char* name;
    std::uint32_t frames;   // handed over at a time
    double lateShare;       // of the hand-overs that are woken late at all
    double mostLateSeconds; // evenly spread up to this
    double drift = 0.0;     // of the device's clock from the system's
};

std::ostream& operator<<(std::ostream& out, const WakeUps& w) {
    return out << w.name;
}

class StreamClockOnABusyMachine : public ::testing::TestWithParam<WakeUps> {};

} // namespace

// Hand-overs woken up to a few milliseconds late (never early) leave the estimate where the
// stream stands, not where it stands on average after the wake-ups' delays: anything that lines
// two streams up on these clocks would otherwise land a loop through them milliseconds off, by
// how busy the machine was while the clocks learnt. Checked at every hand-over from the second
// second on, where a measurement may take its bearings, over several seeds.
TEST_P(StreamClockOnABusyMachine, TheEstimateFollowsTheTimelyHandOvers) {
    const WakeUps& w = GetParam();
    for (unsigned seed = 1; seed <= 5; ++seed) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        StreamClock clock;
        clock.reset(kRate);
        std::int64_t position = 0;
        double worst = 0.0;
        for (double due = 10.0; due < 20.0; due += w.frames / (kRate * (1.0 + w.drift))) {
            const double late = unit(random) < w.lateShare ? unit(random) * w.mostLateSeconds : 0.0;
            clock.note(position, w.frames, nanos(due + late));
            position += w.frames;
            // The stream took frame `position` at `due`.
            if (due >= 11.0)
                worst =
                    std::max(worst, std::fabs(*clock.positionAt(nanos(due)) - double(position)));
        }
        EXPECT_LE(worst, 0.0004 * kRate) << "seed " << seed;
        EXPECT_EQ(clock.reanchors(), 0u) << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    WakeUps, StreamClockOnABusyMachine,
    ::testing::Values(
        // A capture stream handing over a period at a time, every wake-up a little late.
        WakeUps{"CapturePeriodsAllLate", 1024, 1.0, 0.0025},
        // The same, a third of them late.
        WakeUps{"CapturePeriodsSomeLate", 1024, 0.33, 0.0025},
        // A playback stream refilled eight times a second, most refills late.
        WakeUps{"PlaybackRefillsMostLate", 6000, 0.75, 0.0028},
        // Small periods, late by up to a period and more.
        WakeUps{"SmallPeriodsLate", 256, 0.5, 0.006},
        // A device 100 ppm slower than the system's clock, which the estimate must still follow.
        WakeUps{"SlowDeviceSomeLate", 1024, 0.33, 0.0025, -100e-6}),
    [](const auto& info) { return std::string(info.param.name); });
