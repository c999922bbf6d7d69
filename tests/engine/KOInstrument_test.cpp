#include "engine/KOOneChannelInstrument.h"
#include "engine/KOTwoChannelInstrument.h"
#include "zotools/CAException.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

class OneChannel : public KOOneChannelInstrument {
public:
    void Process(const AudioBufferList*, std::uint32_t) override {}
};

class TwoChannel : public KOTwoChannelInstrument {
public:
    void Process(const AudioBufferList*, std::uint32_t) override {}
};

class Pauseable : public OneChannel {
public:
    bool IsPauseable() const override { return true; }
};

} // namespace

TEST(KOInstrument, ClientWithoutHostAnswersDefaults) {
    OneChannel client;
    EXPECT_DOUBLE_EQ(client.HostSampleRate(), 44100.0);
    EXPECT_EQ(client.HostBufferFrames(), 1024u);
    EXPECT_EQ(client.Host(), nullptr);
    EXPECT_FALSE(client.HasNewData());
}

// A chosen channel follows inserted and removed channels; one among the removed ones is gone
// (it keeps its old number, which no longer names it) instead of sliding onto a neighbour.
TEST(KOInstrument, AChosenChannelFollowsTheLayoutAndIsGoneWhenItsChannelLeaves) {
    struct Case {
        std::uint32_t ch, position;
        std::int32_t delta;
        KOChannelChoice::Value expected;
    };
    const Case cases[] = {
        {5, 2, -2, {3, false}}, // after the removal: moves down
        {1, 2, -2, {1, false}}, // before the change: stays
        {3, 2, -6, {3, true}},  // among the removed ones
        {2, 2, -1, {2, true}},  // the first removed one
        {4, 2, -2, {2, false}}, // right behind the removed ones
        {4, 4, 2, {6, false}},  // at the insertion point: moves up
        {3, 4, 2, {3, false}},  // in front of it: stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "channel " << c.ch << " position " << c.position << " delta " << c.delta);
        OneChannel one;
        one.SetNumberOfChannels(16);
        one.SetChannel(c.ch);
        one.ChannelsChanged(c.position, std::uint32_t(c.delta));
        EXPECT_EQ(one.Choice(), c.expected);
        TwoChannel two;
        two.SetNumberOfChannels(16);
        two.SetChannelB(c.ch);
        two.ChannelsChanged(c.position, std::uint32_t(c.delta));
        EXPECT_EQ(two.ChoiceB(), c.expected);
        EXPECT_EQ(two.ChoiceA(), (KOChannelChoice::Value{0, c.position == 0 && c.delta < 0}));
    }

    // Gone stays gone through later changes and the count; choosing again ends it.
    OneChannel one;
    one.SetNumberOfChannels(8);
    one.SetChannel(6);
    one.ChannelsChanged(5, std::uint32_t(-3));
    one.SetNumberOfChannels(5);
    one.ChannelsChanged(5, 3);
    one.SetNumberOfChannels(8);
    EXPECT_EQ(one.Choice(), (KOChannelChoice::Value{6, true}));
    one.SetChannel(6);
    EXPECT_EQ(one.Choice(), (KOChannelChoice::Value{6, false}));
}

TEST(KOInstrument, SelectedChannelIsClampedOnlyWhileTheCountIsKnown) {
    OneChannel one;
    one.SetChannel(7);
    EXPECT_EQ(one.Channel(), 7u);
    one.SetNumberOfChannels(4);
    EXPECT_EQ(one.Channel(), 3u);
    one.SetNumberOfChannels(0);
    EXPECT_EQ(one.Channel(), 3u);
    one.SetChannel(7);
    EXPECT_EQ(one.Channel(), 7u);

    TwoChannel two;
    two.SetChannelA(5);
    two.SetChannelB(1);
    two.SetNumberOfChannels(3);
    EXPECT_EQ(two.ChannelA(), 2u);
    EXPECT_EQ(two.ChannelB(), 1u);
    two.SetNumberOfChannels(0);
    EXPECT_EQ(two.ChannelA(), 2u);
}

TEST(KOInstrument, ChannelsChangedMovesBothChannelsOfATwoChannelInstrument) {
    TwoChannel two;
    two.SetNumberOfChannels(8);
    two.SetChannelA(1);
    two.SetChannelB(6);
    two.SetNumberOfChannels(6);
    two.ChannelsChanged(2, std::uint32_t(-2)); // two hardware channels went away
    EXPECT_EQ(two.ChannelA(), 1u);
    EXPECT_EQ(two.ChannelB(), 3u);
}

TEST(KOInstrument, PausingANonPauseableClientThrowsAndKeepsItRunning) {
    OneChannel fixed;
    try {
        fixed.SetPaused(true);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Called setPaused on non-pauseable client.");
    }
    EXPECT_FALSE(fixed.IsPaused());

    Pauseable pauseable;
    pauseable.SetPaused(true);
    EXPECT_TRUE(pauseable.IsPaused());
}

TEST(KOInstrument, CheckStatusThrowsTheStatus) {
    OneChannel client;
    EXPECT_NO_THROW(client.CheckStatus(0));
    try {
        client.CheckStatus(-10879);
        FAIL() << "no exception";
    } catch (const CAException& e) {
        EXPECT_EQ(e.GetError(), -10879);
    }
}
