#pragma once

#include "engine/KOInstrument.h"

#include <atomic>

// An instrument that compares two input channels, A and B.
class KOTwoChannelInstrument : public KOInstrument {
public:
    void SetNumberOfChannels(std::uint32_t count) override;
    void ChannelsChanged(std::uint32_t position, std::uint32_t delta) override;

    // Read on the audio thread: a stale selection may exceed the buffer list; check it there.
    std::uint32_t ChannelA() const { return m_channelA.Index(); }
    std::uint32_t ChannelB() const { return m_channelB.Index(); }
    // Each channel with whether its source left; one read each on the audio thread.
    KOChannelChoice::Value ChoiceA() const { return m_channelA.Load(); }
    KOChannelChoice::Value ChoiceB() const { return m_channelB.Load(); }
    // Clamped to the last channel while the count is known; a gone choice is chosen again.
    void SetChannelA(std::uint32_t ch);
    void SetChannelB(std::uint32_t ch);
    // Restored choices whose sources are not there: gone, or waiting for their device.
    void MarkChannelAGone(KOChannelChoice::Value restored) { m_channelA.MarkGone(restored); }
    void MarkChannelBGone(KOChannelChoice::Value restored) { m_channelB.MarkGone(restored); }
    void ResolveAwaitedChoices(const KOChannelChoice::AwaitedResolver& resolve) override;

private:
    KOChannelChoice m_channelA;
    KOChannelChoice m_channelB;
};
