#pragma once

#include "platform/audio/AudioTypes.h"
#include "zotools/ChannelOutage.h"

#include <atomic>
#include <cstdint>

class ZOAudioInput;

// What the input engine calls once per buffer on the audio thread. The engine guarantees the
// order: SetHost then SetNumberOfChannels when a client is added; on every reconfiguration
// SetNumberOfChannels for every client, then SetHost for every client; Process once per buffer
// for every unpaused client, in registration order. An engine that changes the channels it adds
// while the stream runs tells every client in one step between two buffers: ChannelsChanged for
// channels that go, SetNumberOfChannels, ChannelsChanged for channels that come, then SetHost;
// the next Process gets the new layout.
class ZOInputClient {
public:
    ZOInputClient() = default;
    // Concrete clients remove themselves from their host before they release anything.
    virtual ~ZOInputClient() = default;
    ZOInputClient(const ZOInputClient&) = delete;
    ZOInputClient& operator=(const ZOInputClient&) = delete;

    // Audio thread; may throw ZOInputClientException only. Channel indices must be checked
    // against buffers->mNumberBuffers: the buffer list may be shorter than a stale selection.
    virtual void Process(const AudioBufferList* buffers, std::uint32_t frames) = 0;
    virtual void SetNumberOfChannels(std::uint32_t count) = 0;
    // Channels were inserted (delta > 0) or removed (delta as a signed 32-bit value < 0) at
    // `position`.
    virtual void ChannelsChanged(std::uint32_t position, std::uint32_t delta) = 0;
    virtual void SetHost(ZOAudioInput* host) { m_host.store(host); }
    virtual bool IsPauseable() const { return false; }
    // Whether each block must reach Process as soon as it is whole (audio passed on, a live
    // picture): while such a client is registered, the engine runs at every block. Others may
    // get a few blocks at a time, each still in order and in its place. Fixed for the client's
    // life.
    virtual bool NeedsPromptBlocks() const { return false; }
    // A client whose results are only drawn, at most once in this many seconds, lets its blocks
    // wait that long for the engine while every other client lets them too. 0, the default:
    // the engine's usual grouping. Fixed for the client's life.
    virtual double DrawnEverySeconds() const { return 0.0; }

    double HostSampleRate() const;          // 44100 without a host
    std::uint32_t HostBufferFrames() const; // 1024 without a host; the host's requested size
    void SetPaused(bool paused);            // throws std::logic_error unless pauseable
    bool IsPaused() const { return m_paused.load(std::memory_order_relaxed); }
    std::uint32_t NumberOfChannels() const {
        return m_numberOfChannels.load(std::memory_order_relaxed);
    }
    ZOAudioInput* Host() const { return m_host.load(); }
    // Inside Process: whether the channel carries no audio of its source in this block (the input
    // device is away; its channels are silence that only keeps the time line). False without a
    // host. Elsewhere it answers for the latest block.
    bool ChannelAway(std::uint32_t channel) const { return OutageOf(channel).any(); }
    // Why it is away (see ZOAudioInput::OutageOf); no outage without a host.
    ChannelOutage OutageOf(std::uint32_t channel) const;
    // The host's stream and device epochs (see ZOAudioInput); 0 without a host.
    std::uint64_t HostStreamEpoch() const;
    std::uint64_t HostDeviceEpoch() const;
    // Blocks the engine skipped while this client was registered, because a list edit held the
    // engine: this client never saw them. Readable from any thread.
    std::uint64_t SkippedBlocks() const { return m_skippedBlocks.load(std::memory_order_relaxed); }
    // The frames of those blocks: the stream's time this client lost. Readable from any thread;
    // inside Process it counts every skip before the block in hand.
    std::uint64_t SkippedFrames() const { return m_skippedFrames.load(std::memory_order_relaxed); }
    // The engine credits skips at its next pass, under its mutex, before that pass's Process.
    void AddSkippedBlocks(std::uint64_t blocks, std::uint64_t frames) noexcept {
        m_skippedBlocks.fetch_add(blocks, std::memory_order_relaxed);
        m_skippedFrames.fetch_add(frames, std::memory_order_relaxed);
    }

    static constexpr const char* kNotPauseableMessage = "Called setPaused on non-pauseable client.";

protected:
    std::atomic<std::uint32_t> m_numberOfChannels{0};

private:
    std::atomic<ZOAudioInput*> m_host{nullptr};
    std::atomic<bool> m_paused{false};
    std::atomic<std::uint64_t> m_skippedBlocks{0};
    std::atomic<std::uint64_t> m_skippedFrames{0};
};
