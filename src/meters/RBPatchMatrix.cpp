/*
 * Holds the 256-entry channel selection and turns it to and from a settings dictionary: the bare
 * numbers under one key, and per-entry source descriptions under another that, given a resolver,
 * move each entry to where its source sits now. Each item reports its own changes through its
 * delegate, set to this matrix at construction, and the matrix passes every report on to its own
 * delegate. The bulk updates (followChannels, resolveAwaited) use setFollowed, which reports
 * nothing, and report once at the end. Gone entries keep their number but give the recorder
 * kRemovedChannel; awaited entries are also gone until resolveAwaited settles their ticket.
 */
#include "meters/RBPatchMatrix.h"

#include "engine/KOChannelChoice.h"
#include "platform/log/Log.h"

#include <QVariantList>

#include <algorithm>

namespace {

QString text(const char* latin1) {
    return QString::fromLatin1(latin1);
}

using Keys = koru::AudioSettingsDictionary;

// A damaged or empty entry says nothing: the bare number stands.
std::optional<RBPatchMatrix::Source> readSource(const QVariant& value) {
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap entry = value.toMap();
    const QVariant kind = entry.value(text(Keys::kSourceKindKey));
    // Only a non-empty string kind is taken; anything else leaves the bare number in charge.
    if (kind.typeId() != QMetaType::QString || kind.toString().isEmpty())
        return std::nullopt;
    bool ok = false;
    const qlonglong channel = entry.value(text(Keys::kSourceChannelKey)).toLongLong(&ok);
    // A channel that does not convert, is negative or does not fit uint32_t (4294967296, say)
    // rejects the entry rather than wrapping.
    if (!ok || channel < 0 || channel > qlonglong(UINT32_MAX))
        return std::nullopt;
    return RBPatchMatrix::Source{kind.toString(), std::uint32_t(channel)};
}

} // namespace

RBPatchMatrix::RBPatchMatrix(const QStringList& channelNames, NameSource currentNames)
    : mChannelNames(channelNames), mCurrentNames(std::move(currentNames)) {
    // Each item starts as the identity (entry 5 records channel 5); the delegate is set after the
    // assignment, which would otherwise leave it null.
    for (std::uint32_t k = 0; k < kEntries; ++k) {
        mPatchMatrix[k] = RBPatchItem(std::int32_t(k));
        mPatchMatrix[k].setDelegate(this);
    }
}

RBPatchMatrix::RBPatchMatrix(const QStringList& channelNames, const QVariantMap& dictionary,
                             NameSource currentNames, const ResolveSource& resolve,
                             const AwaitSource& await)
    : RBPatchMatrix(channelNames, std::move(currentNames)) {
    // Anything but an array (a string would convert to its characters) leaves the identity.
    const QVariant value = dictionary.value(QString::fromLatin1(kArrayKey));
    if (value.typeId() != QMetaType::QVariantList)
        return;
    const QVariantList saved = value.toList();
    for (qsizetype k = 0; k < saved.size() && k < qsizetype(kEntries); ++k) {
        bool ok = false;
        const qlonglong channel = saved.at(k).toLongLong(&ok);
        if (!ok)
            continue;
        // Example: 300 or -5 become -1, while 255 and -1 stand. The matrix's own delegate is still
        // null here, so these changes reach no one.
        const bool possible = channel >= -1 && channel < qlonglong(kEntries);
        mPatchMatrix[std::size_t(k)].setChannelNumber(possible ? std::int32_t(channel) : -1);
    }
    const QVariant described = dictionary.value(text(kSourcesKey));
    // Without a resolver the saved sources are ignored and the bare numbers stand.
    if (!resolve || described.typeId() != QMetaType::QVariantList)
        return;
    const QVariantList sources = described.toList();
    for (qsizetype k = 0; k < sources.size() && k < qsizetype(kEntries); ++k) {
        const std::optional<Source> source = readSource(sources.at(k));
        if (!source)
            continue;
        RBPatchItem& item = mPatchMatrix[std::size_t(k)];
        // A source saved as removed skips resolving and falls through to gone.
        if (source->kind != text(Keys::kRemovedSourceKind)) {
            if (const std::optional<std::uint32_t> found = resolve(*source)) {
                item.setFollowed(std::int32_t(*found), false);
                continue;
            }
            // Only tried when resolving fails; with no await callback there is no ticket.
            if (const std::optional<std::uint32_t> ticket = await ? await(*source) : std::nullopt) {
                koru::log::info("Recorder: the source of file channel {} (channel {} of \"{}\") "
                                "waits with its device; the channel records silence meanwhile",
                                k + 1, source->channel + 1, source->kind.toStdString());
                item.setAwaited(*ticket);
                continue;
            }
            koru::log::warn("Recorder: the source of file channel {} (channel {} of \"{}\") is "
                            "not there; the channel records silence, shown as away, until "
                            "another is chosen",
                            k + 1, source->channel + 1, source->kind.toStdString());
        }
        // The entry keeps the number read from the array but records silence.
        item.setFollowed(item.channelNumber(), true);
    }
}

QVariantMap RBPatchMatrix::dictionaryRepresentation(const DescribeSource& describe,
                                                    const DescribeSource& awaited) const {
    QVariantList channels;
    channels.reserve(kEntries);
    for (const RBPatchItem& item : mPatchMatrix) {
        // An awaited entry is gone too but keeps its number: a gone item numbered 3 is written as
        // -1, an awaited one as 3.
        const bool silent = item.sourceGone() && !item.awaitedTicket();
        channels.append(qint64(silent ? -1 : item.channelNumber()));
    }
    QVariantMap d{{text(kArrayKey), channels}};
    if (!describe)
        return d;
    QVariantList sources;
    sources.reserve(kEntries);
    for (const RBPatchItem& item : mPatchMatrix) {
        std::optional<Source> source;
        // When the ticket gives no source, the entry falls to the gone branch and is saved as
        // removed.
        if (item.awaitedTicket() && awaited)
            source = awaited(*item.awaitedTicket());
        // A waiting entry is saved as its source.
        if (!source && item.sourceGone())
            source = Source{text(Keys::kRemovedSourceKind), 0};
        else if (!source && item.channelNumber() >= 0)
            source = describe(std::uint32_t(item.channelNumber()));
        QVariantMap entry;
        // An unpatched entry, or one describe cannot tell, is saved as an empty map, which
        // readSource skips on reading.
        if (source) {
            entry.insert(text(Keys::kSourceKindKey), source->kind);
            entry.insert(text(Keys::kSourceChannelKey), qint64(source->channel));
        }
        sources.append(entry);
    }
    d.insert(text(kSourcesKey), sources);
    return d;
}

std::int32_t RBPatchMatrix::channelNumberAtIndex(std::uint32_t index) const {
    return index < kEntries ? mPatchMatrix[index].channelNumber() : -1;
}

QString RBPatchMatrix::channelNameAtIndex(std::uint32_t index) const {
    // The current-name source is asked with the index unchecked.
    if (mCurrentNames)
        return mCurrentNames(index);
    // Without a name source, a column past the names given at construction has an empty label.
    return index < std::uint32_t(mChannelNames.size()) ? mChannelNames.at(index) : QString();
}

RBPatchItem* RBPatchMatrix::patchItemAtIndex(std::uint32_t index) {
    return index < kEntries ? &mPatchMatrix[index] : nullptr;
}

std::vector<std::int32_t> RBPatchMatrix::channelMap(std::uint32_t count) const {
    std::vector<std::int32_t> map;
    // Example: count 300 yields 256 values; count 4 yields entries 0 to 3, a gone one as
    // kRemovedChannel whatever its number.
    map.reserve(std::min(count, kEntries));
    for (std::uint32_t k = 0; k < count && k < kEntries; ++k)
        map.push_back(mPatchMatrix[k].sourceGone() ? kRemovedChannel
                                                   : mPatchMatrix[k].channelNumber());
    return map;
}

std::vector<std::uint32_t> RBPatchMatrix::followChannels(std::uint32_t position,
                                                         std::int32_t delta) {
    std::vector<std::uint32_t> lost;
    bool changed = false;
    for (std::uint32_t k = 0; k < kEntries; ++k) {
        RBPatchItem& item = mPatchMatrix[k];
        // Unpatched entries have no channel to move.
        if (item.channelNumber() < 0)
            continue;
        const KOChannelChoice::Value before{std::uint32_t(item.channelNumber()), item.sourceGone()};
        const KOChannelChoice::Value after = KOChannelChoice::Followed(before, position, delta);
        // Unchanged entries are skipped, so a call that moves nothing reports nothing.
        if (after == before)
            continue;
        changed = true;
        item.setFollowed(std::int32_t(after.index), after.gone);
        // Only entries that became gone in this call are answered, not ones already gone.
        if (after.gone && !before.gone)
            lost.push_back(k);
    }
    // One report for the whole pass, since setFollowed reports nothing.
    if (changed)
        didChangePatching();
    return lost;
}

void RBPatchMatrix::resolveAwaited(const KOChannelChoice::AwaitedResolver& resolve) {
    bool changed = false;
    for (RBPatchItem& item : mPatchMatrix) {
        const std::optional<std::uint32_t> ticket = item.awaitedTicket();
        if (!ticket)
            continue;
        const KOChannelChoice::Value now =
            KOChannelChoice::Resolved({*ticket, true, true}, resolve);
        // Still waiting: the ticket stays and the entry keeps recording silence.
        if (now.waiting)
            continue;
        // A source that did not come back keeps its number but stays gone, now without a ticket,
        // so it is saved as -1 from then on.
        item.setFollowed(now.gone ? item.channelNumber() : std::int32_t(now.index), now.gone);
        changed = true;
    }
    if (changed)
        didChangePatching();
}

// Without a delegate the change goes unreported.
void RBPatchMatrix::didChangePatching() {
    if (mDelegate)
        mDelegate->didChangePatching();
}
