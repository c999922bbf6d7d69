/*
 * Keeps channels A and B as two KOChannelChoice values and forwards each change of the input's
 * channels to both, A then B: a new count clamps them, an inserted or removed range moves them,
 * and restored choices are resolved.
 */
#include "engine/KOTwoChannelInstrument.h"

void KOTwoChannelInstrument::SetNumberOfChannels(std::uint32_t count) {
    m_numberOfChannels.store(count, std::memory_order_relaxed);
    m_channelA.Clamp(count);
    m_channelB.Clamp(count);
}

void KOTwoChannelInstrument::ChannelsChanged(std::uint32_t position, std::uint32_t delta) {
    FollowChoice(m_channelA, position, delta, "A ");
    FollowChoice(m_channelB, position, delta, "B ");
}

void KOTwoChannelInstrument::ResolveAwaitedChoices(
    const KOChannelChoice::AwaitedResolver& resolve) {
    m_channelA.Resolve(resolve);
    m_channelB.Resolve(resolve);
}

void KOTwoChannelInstrument::SetChannelA(std::uint32_t ch) {
    m_channelA.Set(ch, NumberOfChannels());
}

void KOTwoChannelInstrument::SetChannelB(std::uint32_t ch) {
    m_channelB.Set(ch, NumberOfChannels());
}
