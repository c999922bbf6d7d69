/*
 * Tests KOAuxSummingChannel, which writes half the sum and half the difference of two source
 * channels into a pair of output channels, here 2 and 3, starting at the index given to Render.
 * The tests check which sources are chosen and how they are clamped to the channel count, and that
 * Render stays inside the buffer list. They also check how Remap moves sources when channels are
 * inserted or removed ahead of them, and that a removed source stays marked gone, keeping the pair
 * silent until a new source is set.
 */
#include "EngineTestSupport.h"
#include "engine/KOAuxSummingChannel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using koru::test::BufferListStorage;

namespace {

constexpr std::uint32_t kFrames = 64;

std::vector<float> sine(float amplitude) {
    std::vector<float> values(kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        // A period of 16 frames, so the 64 frames hold exactly four cycles.
        values[i] = amplitude * float(std::sin(2.0 * std::numbers::pi * i / 16.0));
    }
    return values;
}

std::vector<float> scaled(const std::vector<float>& values, float factor) {
    std::vector<float> out(values);
    for (float& v : out) {
        v *= factor;
    }
    return out;
}

} // namespace

// Channels 0 and 1 are the sources, 2 and 3 the summing pair.
TEST(KOAuxSummingChannel, RendersHalfSumAndHalfDifference) {
    // sum and difference expect (a + b) / 2 and (a - b) / 2; for "constants", (0.5 - 0.25) / 2 =
    // 0.125 and (0.5 + 0.25) / 2 = 0.375, and swapping A and B only flips the sign of the
    // difference.
    struct Case {
        const char* name;
        std::vector<float> a;
        std::vector<float> b;
        std::uint32_t channelA;
        std::uint32_t channelB;
        std::vector<float> sum;
        std::vector<float> difference;
    };
    const std::vector<float> wave = sine(0.8f);
    const std::vector<float> silence(kFrames, 0.0f);
    const std::vector<Case> cases = {
        {"same source", wave, silence, 0, 0, wave, silence},
        {"inverse on B", wave, scaled(wave, -1.0f), 0, 1, silence, wave},
        {"constants", std::vector<float>(kFrames, 0.5f), std::vector<float>(kFrames, -0.25f), 0, 1,
         std::vector<float>(kFrames, 0.125f), std::vector<float>(kFrames, 0.375f)},
        {"B before A", std::vector<float>(kFrames, 0.5f), std::vector<float>(kFrames, -0.25f), 1, 0,
         std::vector<float>(kFrames, 0.125f), std::vector<float>(kFrames, -0.375f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferListStorage buffers(4, kFrames);
        buffers.channel(0) = c.a;
        buffers.channel(1) = c.b;
        KOAuxSummingChannel summing;
        // A count of 2 lets channels 0 and 1 stand as sources without clamping.
        summing.setChannelCount(2);
        summing.setChannelA(c.channelA);
        summing.setChannelB(c.channelB);
        summing.Render(buffers.list(), 2, kFrames);
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            EXPECT_FLOAT_EQ(buffers.channel(2)[i], c.sum[i]) << i;
            // An absolute tolerance here, since a four-ULP comparison against a zero expectation
            // accepts only values within a few denormal steps of zero.
            EXPECT_NEAR(buffers.channel(3)[i], c.difference[i], 1e-7f) << i;
        }
    }
}

TEST(KOAuxSummingChannel, ClampsSourcesToTheChannelCount) {
    KOAuxSummingChannel summing;
    // By default A is channel 0 and B is channel 1.
    EXPECT_EQ(summing.channelA(), 0u);
    EXPECT_EQ(summing.channelB(), 1u);
    summing.setChannelA(40); // count unknown: kept as given
    EXPECT_EQ(summing.channelA(), 40u);
    summing.setChannelCount(6); // clamps what is already there
    // With six channels the highest valid index is 5, so 40 becomes 5.
    EXPECT_EQ(summing.channelA(), 5u);
    summing.setChannelB(9);
    EXPECT_EQ(summing.channelB(), 5u);
    summing.setChannelB(2);
    summing.setChannelCount(0); // no wrap-around to 0xFFFFFFFF
    // A count of zero is treated like an unknown count: nothing is clamped.
    EXPECT_EQ(summing.channelA(), 5u);
    EXPECT_EQ(summing.channelB(), 2u);
    summing.setChannelA(300);
    EXPECT_EQ(summing.channelA(), 300u);
}

TEST(KOAuxSummingChannel, NeverReadsOrWritesPastTheBufferList) {
    // The pair's second buffer is missing: nothing is written.
    BufferListStorage shortList(3, kFrames);
    shortList.fill(2, 7.0f);
    KOAuxSummingChannel summing;
    // Channel 2 keeps its 7.0 values, showing Render writes nothing when channel 3 is absent.
    summing.Render(shortList.list(), 2, kFrames);
    EXPECT_EQ(shortList.channel(2), std::vector<float>(kFrames, 7.0f));
    // With an index at the top of the 32-bit range, index + 1 wraps to 0; only that the call
    // returns is checked.
    summing.Render(shortList.list(), 0xFFFFFFFFu, kFrames);

    // Sources restored past the list before the engine told the count: silence.
    BufferListStorage buffers(4, kFrames);
    buffers.fill(0, 0.5f);
    buffers.fill(2, 7.0f);
    buffers.fill(3, 7.0f);
    summing.setChannelA(12);
    // Channel 12 lies past the four buffers, so the whole pair is written as silence rather than
    // left at 7.0.
    summing.Render(buffers.list(), 2, kFrames);
    EXPECT_EQ(buffers.channel(2), std::vector<float>(kFrames, 0.0f));
    EXPECT_EQ(buffers.channel(3), std::vector<float>(kFrames, 0.0f));
}

TEST(KOAuxSummingChannel, NamesTheOperatorBetweenItsSources) {
    KOAuxSummingChannel summing;
    EXPECT_EQ(summing.NumberOfChannels(), 2u);
    EXPECT_EQ(summing.Name(0), " + ");
    EXPECT_EQ(summing.Name(1), " - ");
    // An index past the pair gives a single space.
    EXPECT_EQ(summing.Name(2), " ");
}

// Sources at 2 and 5 of seven channels; `position` and `delta` as the engine tells a change.
TEST(KOAuxSummingChannel, FollowsChannelsThatMoveAndLosesOnesThatLeave) {
    struct Case {
        const char* name;
        std::uint32_t position;
        std::int32_t delta;
        std::uint32_t a;
        std::uint32_t b;
        bool lostA;
        bool lostB;
    };
    // Each case starts from A = 2 and B = 5; for example, removing two channels from 3 drops
    // channels 3 and 4, so B moves from 5 to 3 and A stays at 2.
    const Case cases[] = {
        {"channels added before both", 0, 3, 5, 8, false, false},
        {"channels added between them", 3, 2, 2, 7, false, false},
        {"channels added at a source move it", 2, 1, 3, 6, false, false},
        {"channels added after both", 6, 4, 2, 5, false, false},
        {"channels removed before both", 0, -2, 0, 3, false, false},
        {"channels removed between them", 3, -2, 2, 3, false, false},
        {"the channel of A removed", 2, -1, 2, 4, true, false},
        {"a range holding both removed", 1, -5, 2, 5, true, true},
        {"the range ends just before B", 3, -2, 2, 3, false, false},
        {"channels removed after both", 6, -1, 2, 5, false, false},
        {"nothing moved", 0, 0, 2, 5, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KOAuxSummingChannel summing;
        summing.setChannelCount(7);
        summing.setChannelA(2);
        summing.setChannelB(5);
        // Remap reports only sources lost by this change; channelAGone and channelBGone keep the
        // lasting state.
        const KOAuxSummingChannel::Lost lost = summing.Remap(c.position, c.delta);
        EXPECT_EQ(lost.a, c.lostA);
        EXPECT_EQ(lost.b, c.lostB);
        EXPECT_EQ(summing.channelAGone(), c.lostA);
        EXPECT_EQ(summing.channelBGone(), c.lostB);
        // A lost source keeps its old number: nothing slid into it.
        EXPECT_EQ(summing.channelA(), c.a);
        EXPECT_EQ(summing.channelB(), c.b);
        EXPECT_EQ(summing.anySourceGone(), c.lostA || c.lostB);
    }
}

TEST(KOAuxSummingChannel, AGoneSourceStaysGoneAndSilentUntilANewOneIsSet) {
    BufferListStorage buffers(4, kFrames);
    buffers.fill(0, 0.5f);
    buffers.fill(1, 0.25f);
    KOAuxSummingChannel summing;
    summing.setChannelCount(2);
    summing.setChannelA(1);
    summing.setChannelB(0);
    // Channel 1, where A sits, is removed, so A is lost.
    ASSERT_TRUE(summing.Remap(1, -1).a);
    // Channels later added in front do not bring it back, nor move it onto them.
    EXPECT_FALSE(summing.Remap(0, 1).a);
    EXPECT_TRUE(summing.channelAGone());
    // Inserting a channel at 0 moves B from 0 to 1 while the lost A stays at its old index.
    EXPECT_EQ(summing.channelB(), 1u);
    summing.setChannelCount(2);
    summing.Render(buffers.list(), 2, kFrames);
    EXPECT_EQ(buffers.channel(2), std::vector<float>(kFrames, 0.0f));
    EXPECT_EQ(buffers.channel(3), std::vector<float>(kFrames, 0.0f));

    summing.setChannelA(0);
    EXPECT_FALSE(summing.anySourceGone());
    summing.Render(buffers.list(), 2, kFrames);
    // Once A is set to 0, A reads 0.5 and B reads 0.25, giving 0.375 and 0.125.
    EXPECT_EQ(buffers.channel(2), std::vector<float>(kFrames, 0.375f));
    EXPECT_EQ(buffers.channel(3), std::vector<float>(kFrames, 0.125f));
}
