#pragma once

#include "engine/AudioSettingsDictionary.h"
#include "engine/KOChannelChoice.h"
#include "engine/KORecorder.h"
#include "meters/RBPatchItem.h"
#include "meters/RBPatchingProtocol.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// The recorder's channel selection: entry k names the engine channel recorded into file
// channel k (−1: none). Always 256 entries, the identity when new. The device channel names it
// was made with fix the number of grid columns; labels come from the current device when a name
// source is given, since names may change while the matrix lives. Main thread.
//
// Entries follow the engine's layout (followChannels): one whose channel left is gone, never
// moved onto the channel that took its index; it records silence flagged away until chosen
// again. Saved, each entry is also described by what its source is, so that a session reopened
// with another order of auxiliary inputs or another device finds the same sources.
class RBPatchMatrix {
public:
    static constexpr std::uint32_t kEntries = 256;
    static constexpr const char* kArrayKey = "Patching.Array";
    // Beside the bare numbers, which older readers take: one entry per patched or gone file
    // channel, {Kind, Channel} as the audio settings describe a summing source; an empty entry
    // for an unpatched one.
    static constexpr const char* kSourcesKey = "Patching.Sources";
    // What a gone entry gives the recorder: silence, flagged away.
    static constexpr std::int32_t kRemovedChannel = KORecorder::kRemovedSource;
    // The current device's name of a channel.
    using NameSource = std::function<QString(std::uint32_t)>;
    using Source = koru::AudioSettingsDictionary::SummingSource;
    // An engine channel's source, none when it cannot be told.
    using DescribeSource = std::function<std::optional<Source>(std::uint32_t)>;
    // Where a source is now, none when it is not there.
    using ResolveSource = std::function<std::optional<std::uint32_t>(const Source&)>;
    // The ticket a source not there waits under, none when no device is awaited.
    using AwaitSource = ResolveSource;

    explicit RBPatchMatrix(const QStringList& channelNames, NameSource currentNames = {});
    // Entries of the saved array are applied in order; beyond the 256th they are ignored, and
    // one that is no number leaves its entry as it was. A channel outside −1..255 names no
    // channel there can be, so it becomes −1 (silence).
    // With `resolve`, an entry saved with its source goes to where that source is now; one whose
    // source is not there waits with the awaited device when `await` gives it a ticket, else
    // (or when it was gone when saved) it is gone, and logged.
    RBPatchMatrix(const QStringList& channelNames, const QVariantMap& dictionary,
                  NameSource currentNames = {}, const ResolveSource& resolve = {},
                  const AwaitSource& await = {});
    RBPatchMatrix(const RBPatchMatrix&) = delete;
    RBPatchMatrix& operator=(const RBPatchMatrix&) = delete;

    // Gone entries are saved as −1 (silence for older readers); with `describe` the sources are
    // saved beside the numbers. A waiting entry keeps its saved number and, with `awaited` (the
    // source kept under a ticket), is saved as the source it waits for.
    QVariantMap dictionaryRepresentation(const DescribeSource& describe = {},
                                         const DescribeSource& awaited = {}) const;

    // −1 outside the 256 entries.
    std::int32_t channelNumberAtIndex(std::uint32_t index) const;
    QString channelNameAtIndex(std::uint32_t index) const;
    QStringList channelNames() const { return mChannelNames; }
    // Null outside the 256 entries.
    RBPatchItem* patchItemAtIndex(std::uint32_t index);
    bool sourceGoneAtIndex(std::uint32_t index) const {
        return index < kEntries && mPatchMatrix[index].sourceGone();
    }
    // Whether the entry waits for an awaited device (it is also gone meanwhile).
    bool sourceAwaitedAtIndex(std::uint32_t index) const {
        return index < kEntries && mPatchMatrix[index].awaitedTicket().has_value();
    }
    // The waiting entries take what `resolve` says of their tickets; tells the delegate of a
    // change.
    void resolveAwaited(const KOChannelChoice::AwaitedResolver& resolve);
    // The first `count` entries, as the recorder takes them; a gone one is kRemovedChannel.
    std::vector<std::int32_t> channelMap(std::uint32_t count) const;
    // `delta` engine channels (signed) came or went at `position`: entries move along, and the
    // ones whose channel left are gone. Answers those, in order; tells the delegate of a change.
    std::vector<std::uint32_t> followChannels(std::uint32_t position, std::int32_t delta);

    void didChangePatching();
    void setDelegate(RBPatchMatrixDelegate* delegate) { mDelegate = delegate; }

private:
    QStringList mChannelNames;
    NameSource mCurrentNames;
    std::array<RBPatchItem, kEntries> mPatchMatrix;
    RBPatchMatrixDelegate* mDelegate = nullptr;
};
