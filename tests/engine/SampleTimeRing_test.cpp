#include "EngineTestSupport.h"

#include "engine/SampleTimeRing.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

using koru::SampleTimeRing;
using koru::test::BufferListStorage;

namespace {

// A distinct value for every (channel, time): shows which frame landed where.
float sampleAt(std::uint32_t channel, std::int64_t time) {
    return float(channel * 100000 + (time % 50000)) + 0.25f;
}

void fillFrom(BufferListStorage& buffers, std::int64_t time) {
    for (std::uint32_t c = 0; c < buffers.channelCount(); ++c) {
        std::vector<float>& samples = buffers.channel(c);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = sampleAt(c, time + std::int64_t(i));
        }
    }
}

void storeFrom(SampleTimeRing& ring, std::int64_t time, std::uint32_t frames) {
    BufferListStorage buffers(ring.channels(), frames);
    fillFrom(buffers, time);
    ring.store(*buffers.list(), frames, time);
}

void expectBounds(const SampleTimeRing& ring, std::int64_t start, std::int64_t end) {
    const auto bounds = ring.timeBounds();
    ASSERT_TRUE(bounds.has_value());
    EXPECT_EQ(bounds->start, start);
    EXPECT_EQ(bounds->end, end);
}

} // namespace

TEST(SampleTimeRing, CapacityRoundsUpToAPowerOfTwo) {
    EXPECT_EQ(SampleTimeRing(2, 7639).capacity(), 8192u);
    EXPECT_EQ(SampleTimeRing(2, 65536).capacity(), 65536u);
    EXPECT_EQ(SampleTimeRing(1, 0).capacity(), 1u);
}

TEST(SampleTimeRing, UnknownUntilTheFirstStoreAndFetchFailsWithZeros) {
    SampleTimeRing ring(2, 64);
    EXPECT_FALSE(ring.timeBounds().has_value());
    BufferListStorage out(2, 16);
    out.channel(0).assign(16, 7.0f);
    EXPECT_FALSE(ring.fetch(*out.list(), 16, 0));
    EXPECT_EQ(out.channel(0), std::vector<float>(16, 0.0f));

    storeFrom(ring, 10, 16);
    ring.reset();
    EXPECT_FALSE(ring.timeBounds().has_value());
}

// How the stored range moves for each kind of store.
TEST(SampleTimeRing, BoundsFollowTheStores) {
    struct Step {
        std::int64_t time;
        std::uint32_t frames;
        std::int64_t start;
        std::int64_t end;
    };
    const std::vector<Step> steps = {
        {100, 16, 100, 116}, // first store
        {116, 32, 100, 148}, // continues
        {148, 40, 124, 188}, // capacity 64 exceeded: oldest frames drop
        {300, 8, 300, 308},  // gap: starts afresh
        {290, 8, 290, 298},  // back in time: starts afresh
        {298, 0, 290, 298},  // nothing stored
        {-50, 10, -50, -40}, // negative times work like any other
        {0, 200, 136, 200},  // longer than the capacity keeps the newest 64
    };
    SampleTimeRing ring(1, 64);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.time);
        storeFrom(ring, step.time, step.frames);
        expectBounds(ring, step.start, step.end);
    }
}

TEST(SampleTimeRing, FetchZeroFillsWhatLiesOutsideTheStoredRange) {
    SampleTimeRing ring(2, 64);
    storeFrom(ring, 1000, 32); // [1000, 1032)
    BufferListStorage out(2, 48);
    for (std::uint32_t c = 0; c < 2; ++c) {
        out.channel(c).assign(48, -9.0f);
    }
    EXPECT_TRUE(ring.fetch(*out.list(), 48, 990)); // [990, 1038)
    for (std::uint32_t c = 0; c < 2; ++c) {
        for (std::int64_t i = 0; i < 48; ++i) {
            const std::int64_t t = 990 + i;
            const float expected = (t >= 1000 && t < 1032) ? sampleAt(c, t) : 0.0f;
            EXPECT_EQ(out.channel(c)[i], expected) << "channel " << c << " time " << t;
        }
    }
    EXPECT_TRUE(ring.fetch(*out.list(), 48, 5000));
    EXPECT_EQ(out.channel(1), std::vector<float>(48, 0.0f));
}

// Missing and short source buffers store silence; destinations are never written past their size.
TEST(SampleTimeRing, ChecksEveryBufferAgainstTheList) {
    SampleTimeRing ring(3, 64);
    BufferListStorage in(2, 16); // one buffer fewer than the ring has channels
    fillFrom(in, 0);
    in.entry(1).mDataByteSize = 8 * 4; // only half a buffer on channel 1
    ring.store(*in.list(), 16, 0);

    std::vector<float> channel(16, -1.0f);
    ASSERT_TRUE(ring.fetchChannel(1, channel.data(), 16, 0));
    for (std::uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(channel[i], i < 8 ? sampleAt(1, i) : 0.0f) << i;
    }
    ASSERT_TRUE(ring.fetchChannel(2, channel.data(), 16, 0));
    EXPECT_EQ(channel, std::vector<float>(16, 0.0f));
    EXPECT_FALSE(ring.fetchChannel(3, channel.data(), 16, 0));

    BufferListStorage out(4, 20);
    out.channel(0).assign(20, 5.0f);
    out.entry(0).mDataByteSize = 10 * 4; // a destination smaller than the request
    out.channel(3).assign(20, 5.0f);     // beyond the ring's channels: untouched
    ring.fetch(*out.list(), 16, 0);
    EXPECT_EQ(out.channel(0)[9], sampleAt(0, 9));
    EXPECT_EQ(out.channel(0)[10], 5.0f);
    EXPECT_EQ(out.channel(3), std::vector<float>(20, 5.0f));
}

TEST(SampleTimeRing, PointerFormStoresAndFetchesLikeTheListForm) {
    SampleTimeRing ring(2, 16);
    std::vector<float> left(12), right(12);
    for (int i = 0; i < 12; ++i) {
        left[i] = sampleAt(0, 40 + i);
        right[i] = sampleAt(1, 40 + i);
    }
    const float* sources[] = {left.data(), right.data()};
    ring.store(sources, 12, 40);
    ring.store(sources, 12, 52); // wraps in a 16-frame ring
    std::vector<float> a(16), b(16);
    float* destinations[] = {a.data(), b.data()};
    ASSERT_TRUE(ring.fetch(destinations, 16, 48));
    for (int i = 0; i < 16; ++i) {
        const int source = (48 + i < 52) ? 48 + i - 40 : 48 + i - 52;
        EXPECT_EQ(a[i], left[source]);
        EXPECT_EQ(b[i], right[source]);
    }
}

// A weighted fetch gives the bits of a plain fetch multiplied afterwards, weight by place, also
// across the ring's wrap, in the zeros around the stored range (negative weights give -0) and for
// a channel the ring does not have.
TEST(SampleTimeRing, WeightedFetchEqualsAFetchMultipliedAfterwards) {
    SampleTimeRing ring(2, 64);
    storeFrom(ring, 1000, 40);
    storeFrom(ring, 1040, 40); // [1016, 1080), wrapping in the 64-frame ring
    struct Case {
        const char* what;
        std::uint32_t channel;
        std::int64_t time;
    };
    const Case cases[] = {{"across the wrap", 0, 1016},
                          {"zeros before and after", 1, 1000},
                          {"wholly outside", 0, 5000},
                          {"a channel beyond the ring", 2, 1016}};
    constexpr std::uint32_t kFrames = 64 + 24;
    std::vector<float> weights(kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        weights[i] = (i % 3 == 0 ? -0.5f : 0.75f) + 0.01f * float(i);
    }
    for (const Case& c : cases) {
        std::vector<float> plain(kFrames, -7.0f), weighted(kFrames, -7.0f);
        const bool known = ring.fetchChannel(c.channel, plain.data(), kFrames, c.time);
        EXPECT_EQ(
            ring.fetchChannelWeighted(c.channel, weighted.data(), weights.data(), kFrames, c.time),
            known)
            << c.what;
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            const float expected = plain[i] * weights[i];
            EXPECT_EQ(std::bit_cast<std::uint32_t>(weighted[i]),
                      std::bit_cast<std::uint32_t>(expected))
                << c.what << ", frame " << i;
        }
    }
}

// Random stores, fetches and sums of squares against a plain map of what should be there.
TEST(SampleTimeRing, AgreesWithAReferenceModelOverRandomTraffic) {
    constexpr std::uint32_t kCapacity = 256;
    SampleTimeRing ring(2, kCapacity);
    EXPECT_EQ(ring.sumOfSquares(0, 16, 0), 0.0) << "nothing stored yet";
    std::mt19937 random(7);
    std::map<std::int64_t, float> model; // channel 0 only; channel 1 follows the same rule
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool known = false;
    std::int64_t next = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::uint32_t frames = random() % 300 + 1;
        const bool jump = random() % 20 == 0;
        const std::int64_t time = jump ? next + std::int64_t(random() % 2000) - 1000 : next;
        BufferListStorage in(2, frames);
        fillFrom(in, time);
        ring.store(*in.list(), frames, time);
        if (!known || time != end) {
            model.clear();
            start = time;
        }
        for (std::uint32_t i = 0; i < frames; ++i) {
            model[time + i] = sampleAt(0, time + i);
        }
        end = time + frames;
        start = std::max(start, end - std::int64_t(kCapacity));
        known = true;
        next = end;
        expectBounds(ring, start, end);

        const std::uint32_t asked = random() % 400 + 1;
        const std::int64_t from = end - std::int64_t(random() % 600);
        std::vector<float> out(asked, -3.0f);
        ASSERT_TRUE(ring.fetchChannel(0, out.data(), asked, from));
        long double squares = 0.0L;
        for (std::uint32_t i = 0; i < asked; ++i) {
            const std::int64_t t = from + i;
            const float expected = (t >= start && t < end) ? model.at(t) : 0.0f;
            ASSERT_EQ(out[i], expected) << "round " << round << " time " << t;
            squares += (long double)expected * expected;
        }
        // Summed in double, each square exact: a few roundings per addition at most.
        const double sum = ring.sumOfSquares(0, asked, from);
        ASSERT_NEAR(sum, double(squares), 1e-13 * double(squares)) << "round " << round;
        ASSERT_EQ(ring.sumOfSquares(2, asked, from), 0.0) << "a channel beyond the ring";
    }
}

// A ring rebuilt for another channel layout keeps the time line and each kept channel's frames,
// wherever that channel moved; new channels read silence over the whole stored range.
TEST(SampleTimeRing, AdoptedChannelsKeepTheirFramesAndTheTimeLine) {
    SampleTimeRing old(3, 64);
    storeFrom(old, 1000, 100); // wrapped: holds [1036, 1100)
    SampleTimeRing adopted(4, 64);
    const std::int32_t former[] = {0, 2, 7}; // 7: no such channel; channel 3 lies past the map
    adopted.adoptChannels(old, former);
    expectBounds(adopted, 1036, 1100);

    BufferListStorage out(4, 64);
    ASSERT_TRUE(adopted.fetch(*out.list(), 64, 1036));
    for (std::uint32_t i = 0; i < 64; ++i) {
        ASSERT_EQ(out.channel(0)[i], sampleAt(0, 1036 + i)) << i;
        ASSERT_EQ(out.channel(1)[i], sampleAt(2, 1036 + i)) << i;
    }
    EXPECT_EQ(out.channel(2), std::vector<float>(64, 0.0f));
    EXPECT_EQ(out.channel(3), std::vector<float>(64, 0.0f));

    // The time line runs on: the next store continues the adopted range.
    BufferListStorage next(4, 8);
    adopted.store(*next.list(), 8, 1100);
    expectBounds(adopted, 1044, 1108);

    // Another capacity cannot be carried over: an empty ring.
    SampleTimeRing other(2, 128);
    other.adoptChannels(old, former);
    EXPECT_FALSE(other.timeBounds().has_value());
    BufferListStorage none(2, 4);
    EXPECT_FALSE(other.fetch(*none.list(), 4, 1036));
}
