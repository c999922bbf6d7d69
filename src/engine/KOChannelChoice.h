#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>

// A chosen engine channel that follows the engine's layout: when channels come or go in front
// of it the index moves along, and when its own channel leaves the choice is "gone" instead of
// sliding onto the neighbour that takes its index. A gone choice stays gone, even should an
// equal source come back later, until a channel is chosen again. Index and flag travel in one
// atomic word, so the audio thread never pairs a new index with an old flag.
//
// A restored choice whose source belongs to a device KORU still waits for is "waiting": it reads
// nothing meanwhile, as a gone one does, but its index is the ticket under which the audio
// settings keep its source, and it goes to that source once the device is there.
class KOChannelChoice {
public:
    struct Value {
        std::uint32_t index = 0;
        bool gone = false;
        // Implies gone; `index` is then the ticket of the kept source.
        bool waiting = false;
        bool operator==(const Value&) const = default;
    };
    // Where a waiting choice goes once its device is there (or the wait ended): a channel, gone,
    // or still waiting when the ticket is not the resolver's.
    using AwaitedResolver = std::function<Value(std::uint32_t ticket)>;

    explicit KOChannelChoice(std::uint32_t index = 0) : mWord(pack({index, false})) {}

    Value Load() const { return unpack(mWord.load(std::memory_order_acquire)); }
    std::uint32_t Index() const { return Load().index; }
    bool Gone() const { return Load().gone; }
    bool Waiting() const { return Load().waiting; }

    // A new choice; clamped to the last channel while the count is known (not 0).
    void Set(std::uint32_t index, std::uint32_t count) {
        mWord.store(pack({clamp(index, count), false}), std::memory_order_release);
    }
    // Marks the choice gone, keeping the index it had (a restored choice whose source is absent).
    void MarkGone() {
        Value v = Load();
        v.gone = true;
        v.waiting = false;
        mWord.store(pack(v), std::memory_order_release);
    }
    // A restored choice that is not there now: gone, or waiting under the ticket `restored`
    // carries.
    void MarkGone(Value restored) {
        if (restored.waiting) {
            mWord.store(pack({restored.index, true, true}), std::memory_order_release);
        } else {
            MarkGone();
        }
    }
    // A waiting choice takes what `resolve` says of its ticket. Answers whether it changed.
    bool Resolve(const AwaitedResolver& resolve) {
        const Value v = Load();
        if (!v.waiting) {
            return false;
        }
        const Value now = Resolved(v, resolve);
        mWord.store(pack(now), std::memory_order_release);
        return now != v;
    }
    static Value Resolved(Value v, const AwaitedResolver& resolve) {
        if (!v.waiting || !resolve) {
            return v;
        }
        Value now = resolve(v.index);
        if (now.waiting) {
            return v;
        }
        now.index &= kIndexMask;
        return now;
    }
    // The channel count changed: a choice past the end moves to the last channel. A gone choice
    // keeps its index, which names nothing.
    void Clamp(std::uint32_t count) {
        Value v = Load();
        if (!v.gone) {
            v.index = clamp(v.index, count);
            mWord.store(pack(v), std::memory_order_release);
        }
    }
    // `delta` channels (signed) were inserted or removed at `position`. Answers whether this
    // change took the chosen channel away.
    bool Follow(std::uint32_t position, std::int32_t delta) {
        Value v = Load();
        const Value moved = Followed(v, position, delta);
        mWord.store(pack(moved), std::memory_order_release);
        return moved.gone && !v.gone;
    }

    // The pure rule, for choices kept outside an atomic (the recorder's patch).
    static Value Followed(Value v, std::uint32_t position, std::int32_t delta) {
        if (v.gone || v.index < position || delta == 0) {
            return v;
        }
        if (delta < 0 && v.index - position < std::uint32_t(-std::int64_t(delta))) {
            v.gone = true;
            return v;
        }
        v.index = std::uint32_t(std::int64_t(v.index) + delta);
        return v;
    }

private:
    static constexpr std::uint32_t kGoneBit = 0x80000000u;
    static constexpr std::uint32_t kWaitingBit = 0x40000000u;
    static constexpr std::uint32_t kIndexMask = ~(kGoneBit | kWaitingBit);
    static std::uint32_t clamp(std::uint32_t index, std::uint32_t count) {
        return count == 0 ? index : std::min(index, count - 1);
    }
    static std::uint32_t pack(Value v) {
        const bool waiting = v.gone && v.waiting;
        return (v.index & kIndexMask) | (v.gone ? kGoneBit : 0u) | (waiting ? kWaitingBit : 0u);
    }
    static Value unpack(std::uint32_t word) {
        return {word & kIndexMask, (word & kGoneBit) != 0, (word & kWaitingBit) != 0};
    }

    std::atomic<std::uint32_t> mWord;
};
