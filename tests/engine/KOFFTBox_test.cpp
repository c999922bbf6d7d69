/*
 * Unit tests for KOFFTBox and KOComplexBuffer. The KOFFTBox tests check that setup derives size,
 * log2 size, half size, scale and window length, and that sizes that are not powers of two are
 * refused. Forward is shown to window the caller's input in place and to return a packed
 * half-length spectrum, and Inverse to return samples and repack the spectrum. ForwardMagnitudes
 * and ForwardWindowedMagnitudes are shown to agree bit for bit with magnitudes computed from
 * Forward's packed result. The KOComplexBuffer tests cover magnitudes, phases, counted fills and
 * the decibel flag.
 */
#include "engine/KOComplexBuffer.h"
#include "engine/KOFFTBox.h"
#include "platform/fourcc/FourCC.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace {

using koru::platform::fourCC;

// Builds a sawtooth of period 17 running from -8 to 8, so sample 20 is 3 - 8 = -5. Every value is
// a small exact integer, so the rect-window check can compare with exact equality.
KOFloatBuffer ramp(std::uint32_t n) {
    KOFloatBuffer buffer(n);
    for (std::uint32_t i = 0; i < n; ++i)
        buffer.Data()[i] = float(i % 17) - 8.0f;
    return buffer;
}

// Scale is expected to be 2/N, so 1024 points give 2/1024. Log2Size is checked by shifting 1 back
// up to N.
TEST(KOFFTBoxTest, SetupDerivesSizesAndScale) {
    for (std::uint32_t n : {2u, 8u, 1024u, 8192u, 16384u, 32768u, 65536u}) {
        const KOFFTBox box(n, fourCC("hann"));
        EXPECT_EQ(box.Size(), n);
        EXPECT_EQ(1u << box.Log2Size(), n);
        EXPECT_EQ(box.HalfSize(), n / 2);
        EXPECT_FLOAT_EQ(box.Scale(), 2.0f / float(n));
        EXPECT_EQ(box.Window().Length(), n);
    }
    const KOFFTBox box(8192, fourCC("hann"));
    EXPECT_EQ(box.Log2Size(), 13u);
    EXPECT_EQ(box.HalfSize(), 4096u);
}

// Size 1 is rejected as well as 1000. The failed Setup(96) must leave the box at its earlier size
// of 64.
TEST(KOFFTBoxTest, RefusesSizesThatAreNotPowersOfTwo) {
    EXPECT_THROW(KOFFTBox(1000, fourCC("hann")), std::invalid_argument);
    EXPECT_THROW(KOFFTBox(1, fourCC("hann")), std::invalid_argument);
    KOFFTBox box(64, fourCC("hamm"));
    EXPECT_THROW(box.Setup(96, fourCC("hamm")), std::invalid_argument);
    EXPECT_EQ(box.Size(), 64u);
}

// Setup's window argument does not replace a window type already set; only the window length
// follows the new size. An unrecognised code passed to SetWindowType ends up as hann.
TEST(KOFFTBoxTest, SetupKeepsTheWindowTypeItAlreadyHas) {
    KOFFTBox box(64, fourCC("blkm"));
    box.Setup(128, fourCC("hann"));
    EXPECT_EQ(box.WindowType(), fourCC("blkm"));
    EXPECT_EQ(box.Window().Length(), 128u);

    box.SetWindowType(fourCC("what"));
    EXPECT_EQ(box.WindowType(), fourCC("hann"));
}

// Forward overwrites its argument with the windowed samples. The rect window leaves each sample
// bit-identical.
TEST(KOFFTBoxTest, ForwardLeavesTheInputWindowed) {
    const std::uint32_t n = 256;
    KOFFTBox hann(n, fourCC("hann"));
    auto input = ramp(n);
    const auto original = input;
    hann.Forward(input);
    for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_FLOAT_EQ(input.Data()[i], original.Data()[i] * hann.Window().Data()[i]);

    KOFFTBox rect(n, fourCC("rect"));
    auto untouched = ramp(n);
    rect.Forward(untouched);
    for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(untouched.Data()[i], original.Data()[i]);
}

// The buffer has length N, but the packed result of N real samples occupies only the first N/2
// complex slots, and every slot above that must be exactly zero.
TEST(KOFFTBoxTest, WorkBufferUpperHalfStaysZero) {
    const std::uint32_t n = 512;
    KOFFTBox box(n, fourCC("rect"));
    auto input = ramp(n);
    const KOComplexBuffer& spectrum = box.Forward(input);
    EXPECT_EQ(spectrum.Length(), n);
    for (std::uint32_t k = n / 2; k < n; ++k) {
        ASSERT_EQ(spectrum.Real().Data()[k], 0.0f);
        ASSERT_EQ(spectrum.Imag().Data()[k], 0.0f);
    }
}

TEST(KOFFTBoxTest, HannAtABinCentreReadsTheSpectrumAnalyserAmplitude) {
    // The analyser divides magnitudes by N/2: a bin-centre sine of amplitude A then reads
    // 2·0.8165·A through the normalised Hann window.
    const std::uint32_t n = 8192;
    // Bin 100 of 8192 puts the sine exactly on a bin centre. The magnitude there is divided by n/2
    // = 4096 before the comparison.
    const std::uint32_t bin = 100;
    const float amplitude = 0.5f;
    KOFFTBox box(n, fourCC("hann"));
    KOFloatBuffer input(n);
    for (std::uint32_t i = 0; i < n; ++i)
        input.Data()[i] = amplitude * float(std::sin(2 * std::numbers::pi * bin * i / n));
    const KOComplexBuffer& spectrum = box.Forward(input);
    KOFloatBuffer magnitudes(n);
    spectrum.Magnitudes(magnitudes);
    EXPECT_NEAR(magnitudes.Data()[bin] / (n / 2), 1.633f * amplitude, 1e-4f);
}

// With the rect window, the round trip scales samples by 2N, so 64 points come back 128 times the
// ramp. Inverse also leaves the spectrum holding the samples interleaved: real k is sample 2k and
// imag k is sample 2k+1.
TEST(KOFFTBoxTest, InverseReturnsCallerOwnedSamplesAndRepacksTheSpectrum) {
    const std::uint32_t n = 64;
    KOFFTBox box(n, fourCC("rect"));
    auto input = ramp(n);
    KOComplexBuffer& spectrum = box.Forward(input);
    const auto samples = box.Inverse(spectrum);
    ASSERT_EQ(samples->Length(), n);
    EXPECT_TRUE(samples->OwnsData());
    for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_NEAR(samples->Data()[i], 2.0f * n * input.Data()[i], 1e-3f);
    for (std::uint32_t k = 0; k < n / 2; ++k) {
        ASSERT_EQ(spectrum.Real().Data()[k], samples->Data()[2 * k]);
        ASSERT_EQ(spectrum.Imag().Data()[k], samples->Data()[2 * k + 1]);
    }
}

// The analyser's magnitudes come straight from the transform, in vector-wide passes with a
// scalar tail and the DC/Nyquist bin patched in: they must be the packed result's magnitudes to
// the bit, computed here one value at a time, whatever vector width the processor gets, and on
// both sides of the size from which transforms run in place.
TEST(KOFFTBoxTest, MagnitudesStraightFromTheTransformMatchThePackedResult) {
    struct Case {
        std::uint32_t size;
        std::uint32_t bins;
    };
    // Bin counts include 0, odd counts that leave a scalar tail (21, 31, 17) and counts past half
    // the size (500 of 64), which must be clamped.
    const Case cases[] = {{2, 1},       {4, 2},        {8, 4},         {64, 32},       {64, 0},
                          {64, 1},      {64, 21},      {64, 31},       {64, 500},      {8192, 4096},
                          {8192, 4095}, {16384, 8192}, {32768, 16384}, {65536, 32768}, {65536, 17}};
    for (const Case& c : cases) {
        for (const bool squared : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.size << " points, " << c.bins << " bins"
                                            << (squared ? ", squared" : ""));
            KOFFTBox box(c.size, fourCC("hann"));
            KOFloatBuffer input(c.size);
            for (std::uint32_t i = 0; i < c.size; ++i)
                input.Data()[i] = float(std::sin(0.37 * i) + 0.25 * std::cos(2.9 * i)) + 0.1f;
            const auto original = input;
            auto windowed = input;
            const KOComplexBuffer& packed = box.Forward(windowed);
            const std::vector<float> re(packed.Real().Data(), packed.Real().Data() + c.size / 2);
            const std::vector<float> im(packed.Imag().Data(), packed.Imag().Data() + c.size / 2);

            // Magnitudes are never negative, so any bin still at -1 was not written. The decibel
            // flag is set first so that the call can be seen to clear it.
            const float untouched = -1.0f;
            KOFloatBuffer magnitudes(c.size);
            for (std::uint32_t k = 0; k < c.size; ++k)
                magnitudes.Data()[k] = untouched;
            magnitudes.SetDecibel(true);
            // Unlike Forward, ForwardMagnitudes must leave the caller's input unwindowed, as the
            // loop below checks.
            box.ForwardMagnitudes(input, magnitudes, c.bins, squared);

            EXPECT_FALSE(magnitudes.IsDecibel());
            for (std::uint32_t i = 0; i < c.size; ++i)
                ASSERT_EQ(input.Data()[i], original.Data()[i]) << "input sample " << i;
            // The clamp gives, for 64 points and 500 bins, min(500, 32) = 32 filled bins; all the
            // rest must keep the sentinel.
            const std::uint32_t filled = std::min(c.bins, c.size / 2);
            for (std::uint32_t k = 0; k < filled; ++k) {
                const float power = re[k] * re[k] + im[k] * im[k];
                ASSERT_EQ(magnitudes.Data()[k], squared ? power : std::sqrt(power)) << "bin " << k;
            }
            for (std::uint32_t k = filled; k < c.size; ++k)
                ASSERT_EQ(magnitudes.Data()[k], untouched) << "bin " << k;
            // The packed result is left as Forward made it.
            EXPECT_EQ(packed.Real().Data()[c.size / 4], re[c.size / 4]);

            // A caller that windows its block into the transform's input itself gets the same.
            KOFloatBuffer fromInput(c.size);
            // WindowedInput is the transform's own input buffer. Copying already-windowed samples
            // into it lets ForwardWindowedMagnitudes skip the windowing step.
            for (std::uint32_t i = 0; i < c.size; ++i)
                box.WindowedInput()[i] = windowed.Data()[i];
            box.ForwardWindowedMagnitudes(fromInput, c.bins, squared);
            for (std::uint32_t k = 0; k < filled; ++k)
                ASSERT_EQ(fromInput.Data()[k], magnitudes.Data()[k]) << "bin " << k;
        }
    }
}

TEST(KOComplexBufferTest, MagnitudesPhasesAndTheDecibelFlag) {
    KOComplexBuffer z(2);
    z.Real().Data()[0] = 3.0f;
    z.Imag().Data()[0] = 4.0f;
    z.Real().Data()[1] = -1.0f;
    z.Imag().Data()[1] = 0.0f;
    // Split's pointers must alias the Real and Imag buffers, not copies of them.
    EXPECT_EQ(z.Split().realp, z.Real().Data());
    EXPECT_EQ(z.Split().imagp, z.Imag().Data());

    KOFloatBuffer out(2);
    // Value 0 is 3+4i, so the squared magnitude is 25 and the magnitude is 5.
    z.SquaredMagnitudes(out);
    EXPECT_FLOAT_EQ(out.Data()[0], 25.0f);
    out.ToDecibels(0, 1.0f);
    EXPECT_TRUE(out.IsDecibel());
    // Magnitudes resets the decibel flag that ToDecibels set.
    z.Magnitudes(out);
    EXPECT_FALSE(out.IsDecibel());
    EXPECT_FLOAT_EQ(out.Data()[0], 5.0f);
    // With mode 1 and reference 1, 5 becomes 20·log10(5).
    out.ToDecibels(1, 1.0f);
    EXPECT_NEAR(out.Data()[0], 20.0f * std::log10(5.0f), 1e-5f);

    z.Phases(out);
    EXPECT_FLOAT_EQ(out.Data()[0], std::atan2(4.0f, 3.0f));
    // -1+0i has phase pi.
    EXPECT_FLOAT_EQ(out.Data()[1], float(std::numbers::pi));
    // Phases does not touch the decibel flag, which is still set by the ToDecibels call above.
    EXPECT_TRUE(out.IsDecibel());

    // Clear zeroes both parts, so the squared magnitude drops to 0.
    z.Clear();
    z.SquaredMagnitudes(out);
    EXPECT_EQ(out.Data()[0], 0.0f);
}

// Counted magnitudes fill the first count values and leave the rest of the destination as it was;
// a count past the length stops at the length.
TEST(KOComplexBufferTest, CountedMagnitudesFillOnlyTheirValues) {
    // Value k is (3(k+1), 4(k+1)), so its magnitude is 5(k+1): value 2 gives 15, squared 225.
    KOComplexBuffer z(4);
    for (std::uint32_t k = 0; k < 4; ++k) {
        z.Real().Data()[k] = 3.0f * float(k + 1);
        z.Imag().Data()[k] = 4.0f * float(k + 1);
    }
    struct Case {
        std::uint32_t count;
        bool squared;
        std::uint32_t filled;
    };
    // A count of 9 against length 4 fills 4 values. The destination has length 5, so index 4
    // always keeps -7. A count of 0 writes nothing, yet the decibel flag must still be cleared.
    for (const Case c :
         {Case{2, false, 2}, Case{2, true, 2}, Case{9, false, 4}, Case{0, true, 0}}) {
        KOFloatBuffer out(5);
        out.Fill(-7.0f);
        out.SetDecibel(true);
        if (c.squared)
            z.SquaredMagnitudes(out, c.count);
        else
            z.Magnitudes(out, c.count);
        EXPECT_FALSE(out.IsDecibel());
        for (std::uint32_t k = 0; k < 5; ++k) {
            const float size = 5.0f * float(k + 1);
            const float expected = k >= c.filled ? -7.0f : c.squared ? size * size : size;
            EXPECT_FLOAT_EQ(out.Data()[k], expected) << "count " << c.count << ", value " << k;
        }
    }
}

} // namespace
