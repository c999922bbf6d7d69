/*
 * Tests the A, B and C weighting-power functions against standard table values and known points.
 * It then tests the KOWeightingBuffer table built from them, whose entry i holds the chosen
 * curve's power at i·fs/N. An unknown weighting code is logged and replaced by A. The table is
 * refilled only when the sample rate or the weighting changes. Results are compared in decibels,
 * because the functions return power ratios.
 */
#include "platform/fourcc/FourCC.h"
#include "spl/KOWeightingBuffer.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using koru::platform::fourCC;

namespace {

// Power ratio to decibels, with 10·log10 because the values are power, not amplitude: 0.5 gives
// about -3.01 dB. Zero power would give minus infinity, so callers pass only nonzero powers.
double decibels(double power) {
    return 10.0 * std::log10(power);
}

} // namespace

// IEC 61672-1 Table 3 at the exact base-ten frequencies 1000·10^(n/10): the closed forms with
// their 12200 Hz pole stay within the table's rounding plus 0.01 dB.
TEST(WeightingPower, FollowsTheStandardTableForAAndC) {
    const double aTable[] = {-70.4, -63.4, -56.7, -50.5, -44.7, -39.4, -34.6, -30.2, -26.2,
                             -22.5, -19.1, -16.1, -13.4, -10.9, -8.6,  -6.6,  -4.8,  -3.2,
                             -1.9,  -0.8,  0.0,   0.6,   1.0,   1.2,   1.3,   1.2,   1.0,
                             0.5,   -0.1,  -1.1,  -2.5,  -4.3,  -6.6,  -9.3};
    const double cTable[] = {-14.3, -11.2, -8.5, -6.2, -4.4, -3.0, -2.0, -1.3, -0.8,
                             -0.5,  -0.3,  -0.2, -0.1, 0.0,  0.0,  0.0,  0.0,  0.0,
                             0.0,   0.0,   0.0,  0.0,  -0.1, -0.2, -0.3, -0.5, -0.8,
                             -1.3,  -2.0,  -3.0, -4.4, -6.2, -8.5, -11.2};
    // Runs 34 steps, and n+20 indexes both tables: n=-20 is 10 Hz at index 0, n=0 is 1000 Hz at
    // index 20 where both read 0.0, and n=13 is about 19953 Hz.
    for (int n = -20; n <= 13; ++n) {
        const double f = 1000.0 * std::pow(10.0, n / 10.0);
        // The 0.06 dB tolerance covers the table's rounding to 0.1 dB (±0.05) plus the 0.01 dB the
        // closed forms may stray.
        EXPECT_NEAR(decibels(a_weighting_power(f)), aTable[n + 20], 0.06) << f << " Hz";
        EXPECT_NEAR(decibels(c_weighting_power(f)), cTable[n + 20], 0.06) << f << " Hz";
    }
}

TEST(WeightingPower, UnityAtOneKilohertzAndKnownValuesAtOneHundred) {
    struct Case {
        const char* name;
        double (*power)(double);
        double at100Hz;
    };
    const Case cases[] = {{"A", &a_weighting_power, -19.145},
                          {"B", &b_weighting_power, -5.647},
                          {"C", &c_weighting_power, -0.302}};
    for (const Case& c : cases) {
        EXPECT_NEAR(decibels(c.power(1000.0)), 0.0, 0.002) << c.name;
        EXPECT_NEAR(decibels(c.power(100.0)), c.at100Hz, 0.001) << c.name;
        // Zero hertz must give exactly zero power, which the buffer's DC entry relies on.
        EXPECT_EQ(c.power(0.0), 0.0) << c.name;
        // Both ends fall off.
        EXPECT_LT(c.power(20.0), c.power(100.0)) << c.name;
        EXPECT_LT(c.power(20000.0), c.power(1000.0)) << c.name;
    }
}

// Entry i belongs to the frequency i·fs/N; the DC entry weighs nothing.
TEST(KOWeightingBuffer, EntriesFollowTheBinFrequencies) {
    struct Case {
        std::uint32_t weighting;
        double (*power)(double);
    };
    const Case cases[] = {{fourCC("a_wt"), &a_weighting_power},
                          {fourCC("b_wt"), &b_weighting_power},
                          {fourCC("c_wt"), &c_weighting_power}};
    for (const Case& c : cases) {
        const KOWeightingBuffer table(8192, c.weighting, 48000.0);
        EXPECT_EQ(table.Weighting(), c.weighting);
        EXPECT_EQ(table.Length(), 8192u);
        EXPECT_EQ(table.Data()[0], 0.0f);
        // Covers low bins, Nyquist (4096 is 24000 Hz) and bins above it up to 8191 (47994.14 Hz):
        // the upper half holds the curve at i·fs/N, not a mirror of the lower half.
        for (const std::uint32_t i : {1u, 17u, 1000u, 4095u, 4096u, 8191u})
            EXPECT_FLOAT_EQ(table.Data()[i], float(c.power(i * 48000.0 / 8192)))
                << c.weighting << " bin " << i;
    }
    // At 8192 points of 8192 Hz every bin is 1 Hz wide: bin 1000 is the 1 kHz entry.
    const KOWeightingBuffer table(8192, fourCC("a_wt"), 8192.0);
    EXPECT_NEAR(decibels(table.Data()[1000]), 0.0, 0.002);
}

// The report goes to the log, not to standard output.
TEST(KOWeightingBuffer, UnknownWeightingIsLoggedAndBecomesA) {
    // The rejected code is printed as a decimal number in quotes, not as its four characters.
    const std::string report =
        "Invalid weighting type \"2053076852\" specified - Using A-Weighting instead!";
    KOWeightingBuffer table(1024, fourCC("c_wt"), 48000.0);
    {
        // The inner block ends this capture before the later checks, so the second capture below
        // counts only the constructor's report.
        const koru::test::LogCapture log;
        testing::internal::CaptureStdout();
        table.SetWeighting(fourCC("z_wt"));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(log.lines(), std::vector<std::string>{report});
    }
    EXPECT_EQ(table.Weighting(), fourCC("a_wt"));
    // After the fallback the table is refilled with A at the kept rate: bin 100 of 1024 points at
    // 48 kHz is 4687.5 Hz.
    EXPECT_FLOAT_EQ(table.Data()[100], float(a_weighting_power(100 * 48000.0 / 1024)));

    const koru::test::LogCapture log;
    const KOWeightingBuffer created(1024, 0, 48000.0);
    EXPECT_EQ(log.count("Invalid weighting type \"0\""), 1);
    EXPECT_EQ(created.Weighting(), fourCC("a_wt"));
}

// The same rate leaves the table alone (a marked entry survives); another rate refills it.
TEST(KOWeightingBuffer, RefillsOnlyForAnotherRate) {
    KOWeightingBuffer table(1024, fourCC("a_wt"), 48000.0);
    // No weighting yields negative power, so -1 survives only if no refill happened.
    table.Data()[10] = -1.0f;
    table.SetSampleRate(48000.0);
    EXPECT_EQ(table.Data()[10], -1.0f);

    table.SetSampleRate(96000.0);
    EXPECT_EQ(table.SampleRate(), 96000.0);
    // At 96 kHz over 1024 points, bin 10 is 937.5 Hz.
    EXPECT_FLOAT_EQ(table.Data()[10], float(a_weighting_power(10 * 96000.0 / 1024)));

    // Changing the weighting refills under the stored rate.
    table.SetWeighting(fourCC("b_wt"));
    EXPECT_FLOAT_EQ(table.Data()[10], float(b_weighting_power(10 * 96000.0 / 1024)));
}
