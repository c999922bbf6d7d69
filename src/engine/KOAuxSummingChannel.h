#pragma once

#include "KOAuxInput.h"

#include <atomic>
#include <cstdint>

// Two channels computed from two channels already in the engine's buffer list: the half-sum
// and the half-difference of A and B. Sources are engine channel indices; the engine tells the
// channel count on every reconfiguration and the indices are clamped to it. When channels come
// or go the engine renumbers the sources (Remap); a source whose channel went is "gone" until a
// new one is set: the pair then renders silence and the engine flags it away, so it never reads
// the neighbour that slid into the old index. Setters run on the main thread beside Render,
// hence the atomics.
class KOAuxSummingChannel : public KOAuxInput {
public:
    std::uint32_t NumberOfChannels() const override { return 2; }
    void Start() override {}
    void Render(AudioBufferList* buffers, std::uint32_t first, std::uint32_t frames) override;
    QString Name(int channel) const override;

    // A source set anew is no longer gone.
    void setChannelA(std::uint32_t index) { set(mChannelA, mGoneA, index); }
    void setChannelB(std::uint32_t index) { set(mChannelB, mGoneB, index); }
    void markChannelAGone() { mGoneA.store(true); }
    void markChannelBGone() { mGoneB.store(true); }
    bool channelAGone() const { return mGoneA.load(); }
    bool channelBGone() const { return mGoneB.load(); }
    bool anySourceGone() const { return mGoneA.load() || mGoneB.load(); }

    struct Lost {
        bool a = false;
        bool b = false;
    };
    // Channels from `position` on moved by `delta`: a source at or past it moves along, one
    // among the -delta channels that left is gone. Answers which sources this change lost.
    Lost Remap(std::uint32_t position, std::int32_t delta);
    // 0 means "not known yet": the indices are then kept as given.
    void setChannelCount(std::uint32_t count);
    std::uint32_t channelA() const { return mChannelA.load(); }
    std::uint32_t channelB() const { return mChannelB.load(); }
    std::uint32_t channelCount() const { return mChannelCount.load(); }

private:
    std::uint32_t clamped(std::uint32_t index) const;
    void set(std::atomic<std::uint32_t>& channel, std::atomic<bool>& gone, std::uint32_t index);
    static bool follow(std::atomic<std::uint32_t>& channel, std::atomic<bool>& gone,
                       std::uint32_t position, std::int32_t delta);

    std::atomic<std::uint32_t> mChannelA{0};
    std::atomic<std::uint32_t> mChannelB{1};
    std::atomic<std::uint32_t> mChannelCount{0};
    std::atomic<bool> mGoneA{false};
    std::atomic<bool> mGoneB{false};
};
