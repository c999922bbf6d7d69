/*
 * Keeps the delay-finder results in a vector, oldest first, and offers them as a flat Qt list
 * model. data gives each row's name for display and editing, and as a tooltip its time with either
 * its signed delay or the reason no delay was usable. Every change goes through the model's begin
 * and end calls for insertion, removal or reset, so attached views stay in step. add and decode
 * both end with dropOldest, which trims the front of the list to kMaximumResults. encode writes
 * every result but swaps all except the newest kResultsSavedWithImpulseResponse for sample-less
 * copies, and decode rebuilds the list entry by entry.
 */
#include "analysers/KODelayFinderResults.h"

#include "analysers/KODelayFinderData.h"
#include "platform/log/Log.h"

#include <algorithm>
#include <optional>

using koru::platform::KeyedArchiver;
using koru::platform::KeyedUnarchiver;

KODelayFinderResults::KODelayFinderResults(QObject* parent) : QAbstractListModel(parent) {
    // Registered in the constructor, before any decode, so that archived entries can become
    // KODelayFinderData objects again.
    KODelayFinderData::registerArchiveClasses();
}

KODelayFinderResults::~KODelayFinderResults() = default;

int KODelayFinderResults::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant KODelayFinderResults::data(const QModelIndex& index, int role) const {
    // at runs before the validity check; an invalid index has row -1, for which at answers null,
    // so this order is harmless.
    const std::shared_ptr<KODelayFinderData> result = at(index.row());
    if (!index.isValid() || result == nullptr)
        return {};
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        return result->name();
    if (role != Qt::ToolTipRole)
        return {};
    const QString time =
        QLocale().toString(result->timeStamp().toLocalTime(), QLocale::ShortFormat);
    // Empty for every verdict but Found, including a refused result kept without samples, so the
    // tooltip then shows the reason text instead of a number.
    const std::optional<std::int64_t> delay = result->foundDelay();
    if (!delay)
        return tr("%1\n%2").arg(time, result->noUsableDelayText());
    QString text = tr("%1\nDelay: %2 samples").arg(time, QLocale().toString(qlonglong(*delay)));
    // A negative delay comes from a peak in the upper half of the response, a response that leads
    // the source.
    if (*delay < 0)
        text += tr(" (response ahead of the source)");
    // An older result of a saved session has no samples to plot; its delay is still known.
    if (!result->hasImpulseResponse())
        text += tr(" (impulse response not kept)");
    return text;
}

std::shared_ptr<KODelayFinderData> KODelayFinderResults::at(int row) const {
    // Hands out a shared owner, so a caller may keep a result after it has left the list.
    return row >= 0 && row < count() ? mResults[std::size_t(row)] : nullptr;
}

int KODelayFinderResults::rowOf(const KODelayFinderData* data) const {
    const auto found = std::find_if(mResults.begin(), mResults.end(),
                                    [data](const auto& result) { return result.get() == data; });
    // Compares pointers, not contents: two results with the same name and time are still different
    // rows.
    return found == mResults.end() ? -1 : int(found - mResults.begin());
}

void KODelayFinderResults::add(std::shared_ptr<KODelayFinderData> data) {
    if (data == nullptr)
        return;
    // Appended at row count() before any trimming, so views see the insertion and the removal of
    // the oldest as two separate changes.
    beginInsertRows({}, count(), count());
    mResults.push_back(std::move(data));
    endInsertRows();
    dropOldest();
}

void KODelayFinderResults::dropOldest() {
    // Example: with 17 results excess is 1, so row 0, the oldest, is logged and removed; with 16
    // or fewer nothing happens.
    const int excess = count() - kMaximumResults;
    if (excess <= 0)
        return;
    for (int row = 0; row < excess; ++row)
        koru::log::info("the delay-finder result \"{}\" was dropped: only the newest {} are kept",
                        mResults[std::size_t(row)]->name().toStdString(), kMaximumResults);
    beginRemoveRows({}, 0, excess - 1);
    mResults.erase(mResults.begin(), mResults.begin() + excess);
    endRemoveRows();
}

void KODelayFinderResults::removeRows(std::vector<int> rows) {
    // From the last, so the earlier rows keep their numbers.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    // After the descending sort, unique removes repeated rows, so a row given twice does not also
    // take its neighbour when it is erased the second time.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (const int row : rows) {
        if (row < 0 || row >= count())
            continue;
        beginRemoveRows({}, row, row);
        mResults.erase(mResults.begin() + row);
        endRemoveRows();
    }
}

void KODelayFinderResults::clear() {
    beginResetModel();
    mResults.clear();
    endResetModel();
}

void KODelayFinderResults::encode(KeyedArchiver& coder, const QString& key) const {
    const std::size_t withSamples = std::size_t(kResultsSavedWithImpulseResponse);
    // Example: with 10 results and 3 kept with samples, firstWithSamples is 7, so rows 0 to 6 are
    // written without samples and rows 7 to 9 whole; with 3 or fewer it is 0 and every result
    // keeps its samples.
    const std::size_t firstWithSamples =
        mResults.size() > withSamples ? mResults.size() - withSamples : 0;
    // summaries owns the sample-less copies until encodeObjectArray has written them; objects only
    // points at them and at the results in mResults.
    std::vector<std::shared_ptr<KODelayFinderData>> summaries;
    std::vector<const koru::platform::Archivable*> objects;
    objects.reserve(mResults.size());
    for (std::size_t row = 0; row < mResults.size(); ++row) {
        if (row < firstWithSamples) {
            summaries.push_back(mResults[row]->withoutImpulseResponse());
            objects.push_back(summaries.back().get());
        } else {
            objects.push_back(mResults[row].get());
        }
    }
    coder.encodeObjectArray(key, objects);
}

void KODelayFinderResults::decode(KeyedUnarchiver& coder, const QString& key) {
    // Entry by entry, so that one damaged result costs only itself, not the measurement.
    std::vector<std::shared_ptr<KODelayFinderData>> decoded;
    const QVariant stored = coder.decodeValue(key);
    const QVariantList entries = stored.toList();
    // A missing key leaves the list empty without a warning; only a value that is present but not
    // a list is logged.
    if (stored.isValid() && stored.typeId() != QMetaType::QVariantList)
        koru::log::warn("Archive: \"{}\" holds no list of delay-finder results; none restored",
                        key.toStdString());
    for (const QVariant& entry : entries) {
        QString why;
        std::unique_ptr<koru::platform::Archivable> object =
            entry.typeId() == QMetaType::QVariantMap
                ? KeyedUnarchiver::decodeFromDictionary(entry.toMap(), &why)
                : nullptr;
        if (auto* typed = dynamic_cast<KODelayFinderData*>(object.get())) {
            // Ownership passes from the unique_ptr to the shared_ptr; releasing first keeps the
            // object from being deleted twice.
            object.release();
            decoded.emplace_back(typed);
        }
    }
    // Counts every entry that did not become a KODelayFinderData, whatever the cause; the text in
    // why is not logged.
    const auto skipped = entries.size() - qsizetype(decoded.size());
    if (skipped > 0)
        koru::log::warn("Archive: {} entries under \"{}\" are no delay-finder results; skipped",
                        skipped, key.toStdString());
    beginResetModel();
    mResults = std::move(decoded);
    endResetModel();
    // A saved list longer than kMaximumResults is trimmed only after the reset, its oldest results
    // logged as dropped.
    dropOldest();
}
