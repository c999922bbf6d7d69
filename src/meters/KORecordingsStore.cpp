/*
 * Keeps the list of recordings in a property-list file. load reads it into a vector of entry maps
 * plus a path-to-index map, and each change (adding, moving, beginning a take, removing,
 * recovering cut takes) edits the entry in memory and then writes the whole list again. An entry
 * is keyed by its absolute path, and a later duplicate is dropped on load. beginTake marks an
 * entry in progress with a tag of this process and the file's identity; recoverCutTakes later
 * finds in-progress entries whose process no longer runs, has their files repaired and marks them
 * ended by a crash. A read that stopped early blocks every save, and a read that skipped entries
 * makes the next save keep a copy of the old file first.
 */
#include "meters/KORecordingsStore.h"

#include "platform/files/FileIdentity.h"
#include "platform/files/KeepAside.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTimeZone>
#include <QVariantList>

#include <algorithm>
#include <cmath>
#include <optional>

#include <unistd.h>

using koru::platform::PlistFormat;
using koru::platform::PropertyList;

namespace {

// Built once, so every lookup by path reuses the same string.
const QString& pathKey() {
    static const QString key = QString::fromLatin1(KORecordingsStore::kPathKey);
    return key;
}

QString key(const char* latin1) {
    return QString::fromLatin1(latin1);
}

// The kernel's boot id, or empty when it cannot be read; processRunning treats a tag with an empty
// boot part as not running.
QString bootId() {
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).trimmed();
}

// When the process started, in clock ticks since boot; empty when it is not running.
QString processStart(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray stat = file.read(4096);
    // The command name in brackets may hold spaces: the fields are counted after its end.
    const qsizetype end = stat.lastIndexOf(')');
    if (end < 0)
        return {};
    // After ')' comes a space and then the state as element 0, so element 19 is the start time,
    // field 22 of the whole line.
    const QList<QByteArray> fields = stat.mid(end + 2).split(' ');
    return fields.size() > 19 ? QString::fromLatin1(fields[19]) : QString();
}

// "boot:pid:start": a process id alone may have been handed to another program since.
QString thisProcessTag() {
    // Computed once per process, since none of its three parts change while it runs.
    static const QString tag = QStringLiteral("%1:%2:%3")
                                   .arg(bootId())
                                   .arg(qint64(::getpid()))
                                   .arg(processStart(::getpid()));
    return tag;
}

// A count stored as an integer of the property list; none for anything else.
std::optional<std::uint64_t> storedCount(const QVariant& value) {
    // Negative signed values are refused and unsigned ones are taken whole. Doubles, strings and
    // anything else give no count.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        if (value.toLongLong() < 0)
            return std::nullopt;
        return std::uint64_t(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return std::uint64_t(value.toULongLong());
    default:
        return std::nullopt;
    }
}

// The identity of the take's file noted as it began; none in an entry of an older version (or
// one edited beyond reading), whose file is then mended on the other checks alone.
std::optional<koru::platform::FileIdentity> recordedIdentity(const QVariantMap& entry) {
    const auto device = storedCount(entry.value(key(KORecordingsStore::kFileDeviceKey)));
    const auto inode = storedCount(entry.value(key(KORecordingsStore::kFileInodeKey)));
    if (!device || !inode)
        return std::nullopt;
    return koru::platform::FileIdentity{*device, *inode};
}

// A process counts as running only when the tag was written in this boot and a process with that
// id has the same start time. A malformed tag, another boot or a reused id all count as ended.
bool processRunning(const QString& tag) {
    const QStringList parts = tag.split(QLatin1Char(':'));
    if (parts.size() != 3 || parts[0].isEmpty() || parts[0] != bootId())
        return false;
    const QString start = processStart(parts[1].toLongLong());
    return !start.isEmpty() && start == parts[2];
}

} // namespace

QString KORecordingsStore::defaultPath() {
    return QDir(koru::platform::applicationSupportDirectory())
        .filePath(QString::fromLatin1(kFileName));
}

KORecordingsStore::KORecordingsStore(const QString& path, ReadStop stop)
    : mPath(path), mStop(std::move(stop)) {
    // Any load error is left in mLastError; the store then stays usable but holds no entries.
    load();
}

// The keep-copy flag is cleared too, because load sets it afresh from what it skips.
void KORecordingsStore::reload() {
    mEntries.clear();
    mIndexOfPath.clear();
    mKeepCopyBeforeSave = false;
    load();
}

void KORecordingsStore::load() {
    mLastError.clear();
    mReadStopped = false;
    if (!QFileInfo::exists(mPath))
        return;
    const auto stopped = [this] {
        mReadStopped = true;
        mLastError = QStringLiteral("The list of recordings %1 was not read to the end: the "
                                    "program is quitting. It is left as it was.")
                         .arg(mPath);
        koru::log::info("{}", mLastError.toStdString());
    };
    // The read is capped in size and may be stopped. A stopped read leaves the file untouched and
    // sets mReadStopped, which makes save refuse.
    const auto read = PropertyList::read(mPath, PropertyList::kMaxFileBytes, mStop);
    if (read.stopped) {
        stopped();
        return;
    }
    QString why = read.error;
    const QVariant list = read.value.toMap().value(QString::fromLatin1(kRecordingsKey));
    // A file that parses but has no map at its root holding a list is treated like a parse error.
    if (read.ok() &&
        (read.value.typeId() != QMetaType::QVariantMap || list.typeId() != QMetaType::QVariantList))
        why = QStringLiteral("it holds no \"recordings\" list");
    // On any error the list stays empty, since nothing has been appended yet.
    if (!why.isEmpty()) {
        // Kept aside, so the next save cannot overwrite what the user may still want back.
        const QString aside = koru::platform::keepUnreadableAsideText(mPath);
        mLastError = QStringLiteral("The list of recordings %1 could not be read (%2); %3.")
                         .arg(mPath, why, aside);
        koru::log::warn("{}", mLastError.toStdString());
        return;
    }
    int skipped = 0;
    const QVariantList elements = list.toList();
    mEntries.reserve(std::size_t(elements.size()));
    mIndexOfPath.reserve(elements.size());
    for (qsizetype i = 0; i < elements.size(); ++i) {
        // The stop callback is polled once every kEntriesBetweenStopChecks entries. When it fires,
        // the half-built list is dropped, so no partial list can be used or saved.
        if (mStop && i % kEntriesBetweenStopChecks == kEntriesBetweenStopChecks - 1 && mStop()) {
            mEntries.clear();
            mIndexOfPath.clear();
            stopped();
            return;
        }
        const QVariant& element = elements.at(i);
        if (element.typeId() != QMetaType::QVariantMap) {
            ++skipped;
            continue;
        }
        QVariantMap entry = element.toMap();
        const QVariant path = entry.value(pathKey());
        if (path.typeId() != QMetaType::QString || path.toString().isEmpty()) {
            ++skipped;
            continue;
        }
        const QString text = path.toString();
        // A duplicate is not counted as skipped, so duplicates alone never make save keep a copy.
        if (mIndexOfPath.contains(text))
            continue; // listed twice: the first one stays
        append(std::move(entry), text);
    }
    // Entries that name no file would be lost at the next save; the flag makes save keep the file
    // as it was first.
    if (skipped > 0) {
        koru::log::warn("{} entries of the list of recordings {} name no file and were skipped",
                        skipped, mPath.toStdString());
        mKeepCopyBeforeSave = true;
    }
}

QVariantMap KORecordingsStore::entry(int index) const {
    // An out-of-range index gives an empty map, so every *At getter answers empty or false instead
    // of failing.
    if (index < 0 || index >= count())
        return {};
    return mEntries[std::size_t(index)];
}

QString KORecordingsStore::pathAt(int index) const {
    return entry(index).value(pathKey()).toString();
}

bool KORecordingsStore::fileExistsAt(int index) const {
    const QString path = pathAt(index);
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// Only entries whose file is a regular file right now are counted; the list may still name takes
// whose files are gone.
int KORecordingsStore::numberOfRecordings() const {
    int existing = 0;
    for (int i = 0; i < count(); ++i)
        if (fileExistsAt(i))
            ++existing;
    return existing;
}

int KORecordingsStore::indexOfPath(const QString& path) const {
    return mIndexOfPath.value(path, -1);
}

void KORecordingsStore::append(QVariantMap entry, const QString& path) {
    // count() before the push_back is the new entry's index.
    mIndexOfPath.insert(path, count());
    mEntries.push_back(std::move(entry));
}

// Every later entry shifts down by one, so its index is rewritten. Erasing entry 2 of 5 renumbers
// the old 3 and 4 as 2 and 3.
void KORecordingsStore::eraseAt(int index) {
    mIndexOfPath.remove(pathAt(index));
    mEntries.erase(mEntries.begin() + index);
    for (int i = index; i < count(); ++i)
        mIndexOfPath.insert(pathAt(i), i);
}

// When no entry has the path, an entry holding only the path is appended. The returned reference
// holds only until the next append or erase.
QVariantMap& KORecordingsStore::entryFor(const QString& absolute) {
    const int index = indexOfPath(absolute);
    if (index >= 0)
        return mEntries[std::size_t(index)];
    append(QVariantMap{{pathKey(), absolute}}, absolute);
    return mEntries.back();
}

// The marks are rewritten from the arguments. Damaged and lost are set or cleared, the in-progress
// and crash marks are removed, and the gaps are replaced. The save's result is returned.
bool KORecordingsStore::addRecording(const QString& path, bool damaged,
                                     const std::vector<KORecordingGap>& gaps, bool lost) {
    if (path.isEmpty())
        return false;
    // A new take under the same name replaces the old file, and with it the old mark.
    QVariantMap& entry = entryFor(QFileInfo(path).absoluteFilePath());
    if (damaged)
        entry.insert(QString::fromLatin1(kDamagedKey), true);
    else
        entry.remove(QString::fromLatin1(kDamagedKey));
    if (lost)
        entry.insert(QString::fromLatin1(kLostKey), true);
    else
        entry.remove(QString::fromLatin1(kLostKey));
    for (const char* mark : {kMovedKey, kInProgressKey, kRecorderProcessKey, kEndedByCrashKey,
                             kFileDeviceKey, kFileInodeKey, kNotMendedKey})
        entry.remove(key(mark));
    if (gaps.empty()) {
        entry.remove(QString::fromLatin1(kGapsKey));
    } else {
        QVariantList list;
        for (const KORecordingGap& gap : gaps) {
            QVariantMap element{{QString::fromLatin1(kGapFromKey), gap.from},
                                {QString::fromLatin1(kGapToKey), gap.to}};
            // Gap dates are cut to whole seconds in UTC before they are stored.
            const auto toTheSecond = [](const QDateTime& date) {
                return QDateTime::fromSecsSinceEpoch(date.toSecsSinceEpoch(), QTimeZone::utc());
            };
            if (gap.fromDate.isValid())
                element.insert(QString::fromLatin1(kGapFromDateKey), toTheSecond(gap.fromDate));
            if (gap.toDate.isValid())
                element.insert(QString::fromLatin1(kGapToDateKey), toTheSecond(gap.toDate));
            list.append(element);
        }
        entry.insert(QString::fromLatin1(kGapsKey), list);
    }
    return save();
}

bool KORecordingsStore::damagedAt(int index) const {
    return entry(index).value(QString::fromLatin1(kDamagedKey)).toBool();
}

bool KORecordingsStore::lostAt(int index) const {
    return entry(index).value(QString::fromLatin1(kLostKey)).toBool();
}

bool KORecordingsStore::movedAt(int index) const {
    return entry(index).value(key(kMovedKey)).toBool();
}

bool KORecordingsStore::addMovedRecording(const QString& from, const QString& to, bool damaged,
                                          const std::vector<KORecordingGap>& gaps) {
    if (from.isEmpty())
        return false;
    // With no destination, the take stays at its begun path and is marked moved. The mark is set
    // after addRecording because addRecording removes it, which is why the list is saved a second
    // time.
    const QString begun = QFileInfo(from).absoluteFilePath();
    if (to.isEmpty()) {
        if (!addRecording(begun, damaged, gaps))
            return false;
        entryFor(begun).insert(key(kMovedKey), true);
        return save();
    }
    const QString now = QFileInfo(to).absoluteFilePath();
    // Any entry already at the new path is erased first, because erasing shifts indices and begun
    // must be looked up afterwards. The begun entry is then renamed in place, keeping its
    // position, before addRecording rewrites its marks.
    if (now != begun) {
        if (const int replaced = indexOfPath(now); replaced >= 0)
            eraseAt(replaced);
        if (const int index = indexOfPath(begun); index >= 0) {
            mEntries[std::size_t(index)].insert(pathKey(), now);
            mIndexOfPath.remove(begun);
            mIndexOfPath.insert(now, index);
        }
    }
    return addRecording(now, damaged, gaps);
}

bool KORecordingsStore::inProgressAt(int index) const {
    return entry(index).value(key(kInProgressKey)).toBool();
}

bool KORecordingsStore::endedByCrashAt(int index) const {
    return entry(index).value(key(kEndedByCrashKey)).toBool();
}

QString KORecordingsStore::notMendedAt(int index) const {
    const QVariant why = entry(index).value(key(kNotMendedKey));
    // Only a string counts as a reason; any other stored type reads as none.
    return why.typeId() == QMetaType::QString ? why.toString() : QString();
}

// Every mark of an earlier take at the path is cleared. Then in-progress, the process tag and,
// when the file can be identified, its device and inode are recorded.
bool KORecordingsStore::beginTake(const QString& path) {
    if (path.isEmpty())
        return false;
    // The new take replaces the file of any earlier one, and with it the earlier marks.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QVariantMap& entry = entryFor(absolute);
    for (const char* mark : {kDamagedKey, kLostKey, kMovedKey, kGapsKey, kEndedByCrashKey,
                             kFileDeviceKey, kFileInodeKey, kNotMendedKey})
        entry.remove(key(mark));
    entry.insert(key(kInProgressKey), true);
    entry.insert(key(kRecorderProcessKey), thisProcessTag());
    // The recorder has made the file by now; the identity tells it from any file put in its
    // place before a crash is found.
    if (const auto identity =
            koru::platform::regularFileIdentityAt(QFile::encodeName(absolute).toStdString())) {
        entry.insert(key(kFileDeviceKey), quint64(identity->device));
        entry.insert(key(kFileInodeKey), quint64(identity->inode));
    }
    return save();
}

std::vector<KORecordingsStore::CutTake> KORecordingsStore::recoverCutTakes() {
    std::vector<CutTake> found;
    // Part of the list cannot say which takes were cut short, and must not be saved.
    if (mReadStopped)
        return found;
    // A take whose recorder is still running stays in progress. Every other in-progress entry is
    // treated as cut short.
    for (QVariantMap& entry : mEntries) {
        if (!entry.value(key(kInProgressKey)).toBool() ||
            processRunning(entry.value(key(kRecorderProcessKey)).toString()))
            continue;
        CutTake take;
        take.path = entry.value(pathKey()).toString();
        take.fileThere = QFileInfo(take.path).isFile();
        // A missing file gets only the crash mark. An existing file is handed to repairCutTake
        // together with the identity noted by beginTake, if there is one.
        if (take.fileThere) {
            using Outcome = koru::platform::CutTakeRepair::Outcome;
            take.repair = koru::platform::repairCutTake(QFile::encodeName(take.path).toStdString(),
                                                        recordedIdentity(entry));
            const Outcome outcome = take.repair.outcome;
            // A whole file plays as it is; any other left as it was may not.
            if (outcome != Outcome::Repaired && outcome != Outcome::Whole)
                entry.insert(key(kDamagedKey), true);
            // Any outcome other than Repaired, Whole included, records why the file was not
            // mended.
            if (outcome != Outcome::Repaired)
                entry.insert(key(kNotMendedKey), QString::fromStdString(take.repair.why));
        }
        // The in-progress marks are removed, so a later call does not find the same take again.
        for (const char* mark :
             {kInProgressKey, kRecorderProcessKey, kFileDeviceKey, kFileInodeKey})
            entry.remove(key(mark));
        entry.insert(key(kEndedByCrashKey), true);
        found.push_back(std::move(take));
    }
    if (found.empty())
        return found;
    koru::log::warn("{}", cutTakesText(found).toStdString());
    for (const CutTake& take : found)
        if (take.fileThere &&
            take.repair.outcome != koru::platform::CutTakeRepair::Outcome::Repaired)
            koru::log::warn("the recording {} was ended by a crash, and its file was left as it "
                            "was: {}",
                            take.path.toStdString(), take.repair.why);
    // One save covers all takes found, and the found list is returned whatever the save answers.
    save();
    return found;
}

// For example, two takes give "2 recordings were ended by a crash, listed as such: a.wav (12.50 s
// kept); b.wav (its file is not there)", where 600000 frames at 48000 Hz make the 12.50. A rate of
// zero shows "?".
QString KORecordingsStore::cutTakesText(const std::vector<CutTake>& takes) {
    if (takes.empty())
        return {};
    QStringList parts;
    for (const CutTake& take : takes) {
        using Outcome = koru::platform::CutTakeRepair::Outcome;
        const auto& repair = take.repair;
        if (!take.fileThere)
            parts << QStringLiteral("%1 (its file is not there)").arg(take.path);
        else if (repair.outcome == Outcome::Repaired)
            parts << QStringLiteral("%1 (%2 s kept)")
                         .arg(take.path)
                         .arg(repair.sampleRate > 0.0
                                  ? QString::number(double(repair.frames) / repair.sampleRate, 'f',
                                                    2)
                                  : QStringLiteral("?"));
        else
            parts << QStringLiteral("%1 (not mended: %2)")
                         .arg(take.path, QString::fromStdString(repair.why));
    }
    return QStringLiteral("%1 ended by a crash, listed as such: ")
               .arg(takes.size() == 1 ? QStringLiteral("1 recording was")
                                      : QStringLiteral("%1 recordings were").arg(takes.size())) +
           parts.join(QStringLiteral("; "));
}

std::vector<KORecordingGap> KORecordingsStore::gapsAt(int index) const {
    const QVariant stored = entry(index).value(QString::fromLatin1(kGapsKey));
    std::vector<KORecordingGap> gaps;
    if (stored.typeId() != QMetaType::QVariantList)
        return gaps;
    const auto seconds = [](const QVariant& value, double* out) {
        bool ok = false;
        const double s = value.toDouble(&ok);
        const bool number = value.typeId() == QMetaType::Double ||
                            value.typeId() == QMetaType::Int || value.typeId() == QMetaType::UInt ||
                            value.typeId() == QMetaType::LongLong ||
                            value.typeId() == QMetaType::ULongLong;
        // Only numeric types are accepted, so a string holding a number is refused; so are NaN,
        // infinite and negative seconds.
        if (!number || !ok || !std::isfinite(s) || s < 0.0)
            return false;
        *out = s;
        return true;
    };
    const auto date = [](const QVariant& value) {
        return value.typeId() == QMetaType::QDateTime ? value.toDateTime() : QDateTime();
    };
    const QVariantList list = stored.toList();
    // At most kMaxGapsRead elements are read. An element that is not a map reads as an empty map,
    // fails the seconds check and is skipped, like a gap that ends before it starts.
    for (qsizetype i = 0; i < std::min<qsizetype>(list.size(), kMaxGapsRead); ++i) {
        const QVariantMap element = list[i].toMap();
        KORecordingGap gap;
        if (!seconds(element.value(QString::fromLatin1(kGapFromKey)), &gap.from) ||
            !seconds(element.value(QString::fromLatin1(kGapToKey)), &gap.to) || gap.to < gap.from)
            continue;
        gap.fromDate = date(element.value(QString::fromLatin1(kGapFromDateKey)));
        gap.toDate = date(element.value(QString::fromLatin1(kGapToDateKey)));
        gaps.push_back(gap);
    }
    return gaps;
}

QString KORecordingsStore::gapsText(const std::vector<KORecordingGap>& gaps) {
    // Seconds are rounded to tenths. For example, 3725.46 gives 37255 tenths and 3725 whole
    // seconds, shown as "1:02:05.5", while 65.0 shows as "1:05.0".
    const auto takeTime = [](double seconds) {
        const auto tenths = std::int64_t(std::llround(seconds * 10.0));
        const std::int64_t whole = tenths / 10;
        const QString rest =
            QStringLiteral("%1.%2").arg(whole % 60, 2, 10, QLatin1Char('0')).arg(tenths % 10);
        if (whole < 3600)
            return QStringLiteral("%1:%2").arg(whole / 60).arg(rest);
        return QStringLiteral("%1:%2:%3")
            .arg(whole / 3600)
            .arg(whole / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(rest);
    };
    QStringList lines;
    for (const KORecordingGap& gap : gaps) {
        QString line = QStringLiteral("%1–%2").arg(takeTime(gap.from), takeTime(gap.to));
        // Clock times are added only when both dates are known, and they are shown in local time.
        if (gap.fromDate.isValid() && gap.toDate.isValid())
            line += QStringLiteral(" (%1–%2)")
                        .arg(gap.fromDate.toLocalTime().toString(QStringLiteral("HH:mm:ss")),
                             gap.toDate.toLocalTime().toString(QStringLiteral("HH:mm:ss")));
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

bool KORecordingsStore::removeAt(int index) {
    if (index < 0 || index >= count())
        return false;
    eraseAt(index);
    return save();
}

bool KORecordingsStore::save() {
    // A stopped read leaves mLastError set and writes nothing, whatever the caller changed in
    // memory.
    if (mReadStopped) {
        // What is in memory is part of the file: writing it would lose the rest.
        mLastError = QStringLiteral("The list of recordings %1 was not saved: it was not read to "
                                    "the end.")
                         .arg(mPath);
        koru::log::warn("{}", mLastError.toStdString());
        return false;
    }
    if (mKeepCopyBeforeSave && QFileInfo::exists(mPath)) {
        // This save leaves out the entries that could not be read: the file as it was stays
        // beside.
        const QString copy = koru::platform::keepCopyOfSkippedEntries(mPath);
        if (copy.isEmpty()) {
            mLastError = QStringLiteral("The list of recordings %1 was not saved: a copy of the "
                                        "entries it could not read could not be kept.")
                             .arg(mPath);
            koru::log::warn("{}", mLastError.toStdString());
            return false;
        }
        koru::log::warn("the list of recordings {} as it was, with the entries that could not be "
                        "read, is kept as {}",
                        mPath.toStdString(), copy.toStdString());
    }
    // The flag is cleared only after a copy was kept or no file existed. A failed copy returns
    // earlier with the flag still set, so the copy is tried again at the next save.
    mKeepCopyBeforeSave = false;
    QVariantList list;
    for (const QVariantMap& entry : mEntries)
        list.append(entry);
    const QVariantMap root{{QString::fromLatin1(kRecordingsKey), list}};
    QString error;
    // The whole list is written as XML. On failure the change stays in memory, and the next
    // successful save writes it.
    if (!PropertyList::write(mPath, root, PlistFormat::Xml, &error)) {
        mLastError =
            QStringLiteral("The list of recordings %1 could not be saved: %2.").arg(mPath, error);
        koru::log::warn("{}", mLastError.toStdString());
        return false;
    }
    mLastError.clear();
    return true;
}
