#pragma once

#include "engine/KOChannelChoice.h"
#include "zotools/ZOInputClient.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// The base of every measuring instrument's signal processing: a client with a new-data flag, the
// instrument mutex and counts of the frames it was handed and analysed.
//
// Results reach their readers without the audio thread waiting or skipping a block: a concrete
// Process publishes them lock-free, and never takes the instrument mutex. The mutex serialises
// the readers (collector, main) and the rebuilds among themselves; the base classes never take it.
class KOInstrument : public ZOInputClient {
public:
    // Throws CAException carrying `status` when it is not 0.
    virtual void CheckStatus(OSStatus status);

    using ZOInputClient::OutageOf;
    // A chosen channel's outage: the host's for its channel, or "source removed" when the
    // channel it chose left the engine (whatever now sits at its old index is not it), or the
    // device away while the choice waits for it.
    ChannelOutage OutageOf(KOChannelChoice::Value choice) const {
        if (choice.waiting)
            return ChannelOutage{true, false};
        return choice.gone ? ChannelOutage{false, true} : OutageOf(choice.index);
    }

    // The device KORU waited for is there (or the wait ended): choices waiting for it take what
    // `resolve` says of their tickets. Main thread, under the engine's channel edits.
    virtual void ResolveAwaitedChoices(const KOChannelChoice::AwaitedResolver&) {}

    bool HasNewData() const { return m_newData.load(std::memory_order_acquire); }
    // Sequentially consistent, so it orders with the publication of the result it announces.
    void SetNewData(bool value) { m_newData.store(value); }
    std::mutex& InstrumentMutex() { return m_instrumentMutex; }

    // Frames Process was handed, and those that went into the analysis: they differ only where a
    // block could not be used at all (no such channel in the buffer list).
    std::uint64_t FramesReceived() const {
        return m_framesReceived.load(std::memory_order_relaxed);
    }
    std::uint64_t FramesAnalysed() const {
        return m_framesAnalysed.load(std::memory_order_relaxed);
    }
    // Whether the latest block found a channel this instrument measures away (the input device
    // is gone and the block is made-up silence, or a summing pair's source was removed), and how
    // many blocks were left out for that. Any thread.
    bool InputAway() const { return Outage().any(); }
    ChannelOutage Outage() const {
        return ChannelOutage::fromBits(m_inputAway.load(std::memory_order_relaxed));
    }
    std::uint64_t AwayBlocks() const { return m_awayBlocks.load(std::memory_order_relaxed); }

protected:
    // Moves `choice` with the engine's layout (see ZOInputClient::ChannelsChanged); a choice
    // whose channel left is logged once, on the main thread that changes the layout.
    void FollowChoice(KOChannelChoice& choice, std::uint32_t position, std::uint32_t delta,
                      const char* which);
    // Audio thread.
    void CountReceived(std::uint32_t frames) {
        m_framesReceived.fetch_add(frames, std::memory_order_relaxed);
    }
    void CountAnalysed(std::uint32_t frames) {
        m_framesAnalysed.fetch_add(frames, std::memory_order_relaxed);
    }
    // Audio thread: notes whether this block's measured channels are away and answers it. An
    // away block carries nothing of its source, so the caller leaves it out of every average.
    bool NoteAway(ChannelOutage outage) {
        const bool away = outage.any();
        m_inputAway.store(outage.bits(), std::memory_order_relaxed);
        if (away) {
            m_awayBlocks.fetch_add(1, std::memory_order_relaxed);
            m_brokenSinceLast = true;
        }
        return away;
    }
    // Audio thread, for a block NoteAway let through: whether it does not continue the last block
    // this instrument measured (an outage of its channels came between, the engine skipped
    // blocks while an edit held it, or it started a new stream). Anything kept from before the
    // break (an FFT's input history, a filter's state, a running average) must not join it.
    // True once per break.
    bool StartsAfresh() {
        const std::uint64_t epoch = HostStreamEpoch();
        const std::uint64_t skipped = SkippedBlocks();
        const bool broken =
            m_brokenSinceLast || epoch != m_seenStreamEpoch || skipped != m_seenSkippedBlocks;
        m_brokenSinceLast = false;
        m_seenStreamEpoch = epoch;
        m_seenSkippedBlocks = skipped;
        return broken;
    }

private:
    std::atomic<bool> m_newData{false};
    std::mutex m_instrumentMutex;
    std::atomic<std::uint64_t> m_framesReceived{0};
    std::atomic<std::uint64_t> m_framesAnalysed{0};
    std::atomic<std::uint8_t> m_inputAway{0}; // ChannelOutage::bits
    std::atomic<std::uint64_t> m_awayBlocks{0};
    // Audio thread only.
    bool m_brokenSinceLast = false;
    std::uint64_t m_seenStreamEpoch = 0;
    std::uint64_t m_seenSkippedBlocks = 0;
};
