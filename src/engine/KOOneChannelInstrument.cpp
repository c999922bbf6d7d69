/*
 * Keeps a single channel choice in step with the host's channel count and its layout changes.
 */
#include "engine/KOOneChannelInstrument.h"

void KOOneChannelInstrument::SetNumberOfChannels(std::uint32_t count) {
    m_numberOfChannels.store(count, std::memory_order_relaxed);
    m_channel.Clamp(count);
}

void KOOneChannelInstrument::ChannelsChanged(std::uint32_t position, std::uint32_t delta) {
    // An empty prefix makes the shared warning read "its channel".
    FollowChoice(m_channel, position, delta, "");
}

void KOOneChannelInstrument::ResolveAwaitedChoices(
    const KOChannelChoice::AwaitedResolver& resolve) {
    m_channel.Resolve(resolve);
}

void KOOneChannelInstrument::SetChannel(std::uint32_t ch) {
    m_channel.Set(ch, NumberOfChannels());
}
