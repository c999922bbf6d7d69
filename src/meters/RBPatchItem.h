#pragma once

#include <cstdint>
#include <optional>

class RBPatchMatrix;

// One file channel of the recorder's patch: the device channel recorded into it, −1 for none.
// An item whose channel left the engine is "gone": it records silence flagged away until a
// channel is chosen again. Every change is reported to the matrix that holds the item.
class RBPatchItem {
public:
    explicit RBPatchItem(std::int32_t channelNumber = 0) : mChannelNumber(channelNumber) {}

    std::int32_t channelNumber() const { return mChannelNumber; }
    // A new choice; it is no longer gone.
    void setChannelNumber(std::int32_t channelNumber);
    // Gone, or waiting for a device: it records silence flagged away.
    bool sourceGone() const { return mGone; }
    // Moves along with the engine's channels, reporting nothing (the matrix reports once).
    void setFollowed(std::int32_t channelNumber, bool gone) {
        mChannelNumber = channelNumber;
        mGone = gone;
        mAwaited.reset();
    }
    // A restored entry whose source waits with an awaited device, kept under `ticket`; its
    // number stays the one saved.
    void setAwaited(std::uint32_t ticket) {
        mGone = true;
        mAwaited = ticket;
    }
    std::optional<std::uint32_t> awaitedTicket() const { return mAwaited; }
    void setDelegate(RBPatchMatrix* matrix) { mDelegate = matrix; }

private:
    std::int32_t mChannelNumber;
    bool mGone = false;
    std::optional<std::uint32_t> mAwaited;
    RBPatchMatrix* mDelegate = nullptr; // not owned: the matrix holds the item
};
