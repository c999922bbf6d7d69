/*
 * Adapts a shared SPL log to the exporter interface. prepareDataForExporting copies the log's
 * selected records into mCopy, enumerateRows folds each run of mExportRange records into one row,
 * and exportFinished frees the copy. Both exportRowCount and enumerateRows read mCopy, so their
 * results only mean something between preparation and finish. The group size comes from
 * setExportOptions and counts records per row.
 */
#include "spl/ui/KOSPLLogExportSource.h"

#include "shell/DateValueFormatter.h"
#include "spl/KOSPLLog.h"
#include "utility/KOString.h"
#include "utility/VEDate.h"
#include "utility/ZODictionary.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// These header names are also the keys set on each row, and the keys compared in
// formatterForHeader and unitForHeader.
const QString kTime = QStringLiteral("Time");
const QString kSPL = QStringLiteral("SPL");
const QString kAVG = QStringLiteral("AVG");
const QString kLEQ = QStringLiteral("LEQ");

} // namespace

KOSPLLogExportSource::KOSPLLogExportSource(std::shared_ptr<KOSPLLog> log) : mLog(std::move(log)) {}

KOSPLLogExportSource::~KOSPLLogExportSource() = default;

bool KOSPLLogExportSource::canExportData() const {
    // False for a null log as well as for an empty one.
    return mLog && mLog->length() > 0;
}

bool KOSPLLogExportSource::prepareDataForExporting(KODataExporter& /*exporter*/) {
    // Clearing first means a failed preparation leaves no rows from an earlier export behind.
    mCopy.clear();
    if (!mLog)
        return false;
    auto [start, length] = mLog->selectionRange();
    // An empty selection means the whole log: a selection of (120, 0) on a 3600-record log becomes
    // (0, 3600).
    if (length == 0) {
        start = 0;
        length = mLog->length();
    }
    // The records as they are, in one copy (a day-long log is 2 MB): the grouping waits for the
    // rows, so a preview that wants eight of them costs no more than the copy.
    try {
        mCopy = mLog->copyRecords(start, length);
    } catch (const std::bad_alloc&) {
        mCopy.clear();
        return false;
    }
    return true;
}

QStringList KOSPLLogExportSource::headers() const {
    return {kTime, kSPL, kAVG, kLEQ};
}

void KOSPLLogExportSource::enumerateRows(const RowVisitor& visitor) {
    koru::ExportRow row;
    // A range of zero is read as one, so the loop step is never zero.
    const std::size_t range = std::max<std::size_t>(1, mExportRange);
    for (std::size_t first = 0; first < mCopy.size(); first += range) {
        // Each row holds its group's latest time and the maxima of its levels.
        KOSPLRecord record = mCopy[first];
        // The last group may be short: 25 records with a range of 10 give groups 0–9, 10–19 and
        // 20–24.
        for (std::size_t i = first + 1; i < std::min(mCopy.size(), first + range); ++i)
            record.merge(mCopy[i]);
        row.clear();
        // The record's seconds are shifted by VEDate::kReferenceDateUnixSeconds and rounded to
        // whole milliseconds before being added to a default ExportTime.
        const auto ms =
            std::llround((record.time + double(VEDate::kReferenceDateUnixSeconds)) * 1000.0);
        row.set(kTime, koru::ExportTime{} + std::chrono::milliseconds(ms));
        // A gap (the input device was away, or no level came) keeps its time and leaves the
        // levels empty: no measurement to show.
        if (!record.isGap()) {
            row.set(kSPL, double(record.spl));
            row.set(kAVG, double(record.avg));
            row.set(kLEQ, double(record.leq));
        }
        // A visitor that returns false ends the enumeration early, as a short preview does.
        if (!visitor(row))
            return;
    }
}

void KOSPLLogExportSource::exportFinished(KODataExporter& /*exporter*/) {
    mCopy.clear();
    // clear alone keeps the capacity; shrink_to_fit gives the copy's memory back.
    mCopy.shrink_to_fit();
}

std::shared_ptr<koru::ValueFormatter> KOSPLLogExportSource::formatterForHeader(const QString& key) {
    if (key != kTime)
        return nullptr;
    return std::make_shared<koru::DateValueFormatter>(QLocale(), koru::DateValueFormatter::NoStyle,
                                                      koru::DateValueFormatter::LongStyle);
}

std::optional<QString> KOSPLLogExportSource::unitForHeader(const QString& key) const {
    // Time has no unit; each level column gets "dB(...)" with the log's weighting, and there is no
    // unit at all without a log.
    if (key == kTime || !mLog)
        return std::nullopt;
    return QStringLiteral("dB(%1)").arg(KOString::shortStringWithWeightingType(mLog->weight()));
}

std::optional<std::vector<koru::ExportRange>> KOSPLLogExportSource::availableExportRanges() const {
    // Each choice pairs a label with the group size that enumerateRows and exportRowCount use.
    return std::vector<koru::ExportRange>{{QStringLiteral("1sec"), 1},
                                          {QStringLiteral("10sec"), 10},
                                          {QStringLiteral("30sec"), 30},
                                          {QStringLiteral("1min"), 60},
                                          {QStringLiteral("10min"), 600}};
}

std::optional<QVariantMap> KOSPLLogExportSource::exportOptions() const {
    return QVariantMap{{kExportRangeKey, mExportRange}};
}

void KOSPLLogExportSource::setExportOptions(const QVariantMap& options) {
    const QVariant range = options.value(kExportRangeKey);
    // A value that is not a number, or is below 1, is ignored and the previous range stays.
    if (ZODictionary::isNumber(range) && range.toDouble() >= 1.0)
        mExportRange = range.toUInt();
}

std::optional<std::uint64_t> KOSPLLogExportSource::exportRowCount() const {
    const std::uint64_t range = std::max<std::uint64_t>(1, mExportRange);
    // Ceiling division matching enumerateRows: 25 records with a range of 10 give 3 rows.
    return (mCopy.size() + range - 1) / range;
}
