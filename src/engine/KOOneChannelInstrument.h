#pragma once

#include "engine/KOInstrument.h"

#include <atomic>

// An instrument that watches one input channel.
class KOOneChannelInstrument : public KOInstrument {
public:
    void SetNumberOfChannels(std::uint32_t count) override;
    void ChannelsChanged(std::uint32_t position, std::uint32_t delta) override;

    // Read on the audio thread: a stale selection may exceed the buffer list; check it there.
    std::uint32_t Channel() const { return m_channel.Index(); }
    // The channel with whether its source left; one read on the audio thread.
    KOChannelChoice::Value Choice() const { return m_channel.Load(); }
    // Clamped to the last channel while the count is known; a gone choice is chosen again.
    void SetChannel(std::uint32_t ch);
    // A restored choice whose source is not there: gone, or waiting for its device.
    void MarkChannelGone(KOChannelChoice::Value restored) { m_channel.MarkGone(restored); }
    void ResolveAwaitedChoices(const KOChannelChoice::AwaitedResolver& resolve) override;

private:
    KOChannelChoice m_channel;
};
