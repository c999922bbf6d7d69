#include "spl/KOSPLLogStore.h"

#include "platform/dispatch/SerialQueue.h"
#include "platform/files/KeepAside.h"
#include "platform/files/RegularFile.h"
#include "platform/log/Log.h"
#include "platform/log/RepeatLimiter.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "spl/KOSPLLog.h"
#include "utility/TextLiteral.h"
#include "utility/VEString.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

#include <algorithm>
#include <iterator>

#include <unistd.h>

using koru::platform::PlistFormat;
using koru::platform::PropertyList;

using koru::utility::utf8;

namespace {

// A logged second takes 24 bytes, about 32 in the XML store: a year of logging comes to about
// 1 GB. A larger store or running log was not written by KORU and is refused unread.
constexpr qint64 kMaxStoreFileBytes = qint64(1) << 30;

// The entries of a damaged XML store up to the damage. The entry the damage falls in is kept when
// it stops inside its records (its codes and name come first in the file): the records written
// whole before the damage are what a crash mid-write or a cut copy leaves worth having.
QVariantList salvageEntries(const QByteArray& bytes) {
    // Read through a device, a piece at a time: handed the whole store at once the reader decodes
    // all of it first, several times its size in memory.
    QByteArray shared = bytes;
    QBuffer device(&shared);
    device.open(QIODevice::ReadOnly);
    QXmlStreamReader xml(&device);
    QVariantList entries;
    QVariantMap entry;
    QString key;
    bool inLogs = false;
    bool inEntry = false;
    bool inData = false;
    int depth = 0;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::EndElement) {
            if (inLogs && depth == 4 && inEntry) {
                entries.append(entry);
                inEntry = false;
            } else if (inLogs && depth == 3) {
                break;
            }
            --depth;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        ++depth;
        const QStringView name = xml.name();
        if (name == u"key") {
            key = xml.readElementText();
            --depth;
            continue;
        }
        if (!inLogs) {
            inLogs =
                depth == 3 && name == u"array" && key == QLatin1String(KOSPLLogStore::kLogsKey);
            continue;
        }
        if (depth == 4) {
            inEntry = name == u"dict";
            entry.clear();
            key.clear();
            continue;
        }
        if (depth != 5 || !inEntry)
            continue;
        inData = name == u"data";
        const QString text = xml.readElementText(QXmlStreamReader::SkipChildElements);
        if (xml.hasError())
            break;
        inData = false;
        --depth;
        if (name == u"data")
            entry.insert(key, QByteArray::fromBase64(text.toLatin1()));
        else if (name == u"integer")
            entry.insert(key, text.trimmed().toULongLong());
        else if (name == u"string")
            entry.insert(key, text);
    }
    if (xml.hasError() && inEntry && inData) {
        // Whatever base64 made it to the file before the damage.
        const qsizetype start = bytes.lastIndexOf("<data>");
        QByteArray text = start < 0 ? QByteArray() : bytes.mid(start + 6);
        text.truncate(text.indexOf('<') < 0 ? text.size() : text.indexOf('<'));
        text.replace('\n', "").replace('\t', "").replace(' ', "").replace('\r', "");
        text.truncate(text.size() - text.size() % 4);
        entry.insert(key, QByteArray::fromBase64(text));
        entries.append(entry);
    }
    return entries;
}

// Whether the file starts as an XML document does (after a byte-order mark and blanks).
bool mayBeXml(const QString& path) {
    const int fd = koru::platform::openRegularFile(path, nullptr);
    if (fd < 0)
        return false;
    char head[4096];
    const ssize_t got = ::read(fd, head, sizeof head);
    ::close(fd);
    if (got <= 0)
        return false;
    qsizetype at = 0;
    const QByteArray start = QByteArray::fromRawData(head, qsizetype(got));
    if (start.startsWith("\xEF\xBB\xBF"))
        at = 3;
    while (at < start.size() && QChar::isSpace(static_cast<unsigned char>(start[at])))
        ++at;
    return at == start.size() || start[at] == '<';
}

} // namespace

KOSPLLogStore& KOSPLLogStore::sharedStore() {
    static auto* store = [] {
        auto* made =
            new KOSPLLogStore(koru::platform::applicationSupportDirectory(), Loading::InBackground);
        // The store outlives the event loop; what it still has to write must reach the disk.
        if (auto* application = QCoreApplication::instance())
            QObject::connect(application, &QCoreApplication::aboutToQuit, made,
                             [made] { made->waitUntilSaved(); });
        return made;
    }();
    return *store;
}

KOSPLLogStore::FileAccess KOSPLLogStore::defaultFileAccess() {
    return {[](const QString& path) { return PropertyList::read(path, kMaxStoreFileBytes); },
            [](const QString& path, const QVariant& value, PlistFormat format, QString* error) {
                return PropertyList::write(path, value, format, error);
            }};
}

KOSPLLogStore::KOSPLLogStore(const QString& folder, Loading loading, FileAccess access)
    : mFolder(folder), mAccess(std::move(access)),
      mWriter(std::make_unique<koru::platform::SerialQueue>("spl-log-store")) {
    mRetryTimer.setSingleShot(true);
    mRetryTimer.setInterval(kRetrySeconds * 1000);
    connect(&mRetryTimer, &QTimer::timeout, this, [this] { retryFailedWrites(); });
    // The timer lives on the thread that made the store; the writer asks it from there.
    connect(
        this, &KOSPLLogStore::saveProblemChanged, this,
        [this] {
            if (saveProblem().isEmpty())
                mRetryTimer.stop();
            else if (!mRetryTimer.isActive())
                mRetryTimer.start();
        },
        Qt::QueuedConnection);
    if (loading == Loading::Now) {
        takeStoredLogs(loadStoredLogs());
        recoverCheckpoints();
        mLoaded = true;
        mWriter->waitUntilIdle();
        return;
    }
    // First on the writer queue: every rewrite runs after it, from the whole list.
    mWriter->async([this] {
        takeStoredLogs(loadStoredLogs());
        // Loaded only with the logs an earlier run left recording: whoever waits for the store
        // meets them too.
        recoverCheckpoints();
        mLoaded = true;
        emit logsChanged();
    });
}

void KOSPLLogStore::takeStoredLogs(std::vector<Log> stored) {
    const std::lock_guard lock(mLock);
    // Logs added while loading are the newest.
    stored.insert(stored.end(), std::make_move_iterator(mLogs.begin()),
                  std::make_move_iterator(mLogs.end()));
    mLogs = std::move(stored);
}

void KOSPLLogStore::waitUntilLoaded() {
    if (mLoaded.load())
        return;
    mWriter->waitUntilIdle();
}

KOSPLLogStore::~KOSPLLogStore() {
    mWriter.reset(); // runs the queued writes first
}

QString KOSPLLogStore::path() const {
    return QDir(mFolder).filePath(QString::fromLatin1(kFileName));
}

std::vector<KOSPLLogStore::Log> KOSPLLogStore::loadStoredLogs() {
    try {
        return readStoredLogs();
    } catch (const std::exception& error) {
        const QString file = path();
        // What was read so far is dropped with the rest: the file keeps every log, aside, and
        // the store starts from an empty list that may be written without losing any of them.
        const QString aside = koru::platform::keepUnreadableAside(file);
        mSkippedEntries.clear();
        if (aside.isEmpty() && QFileInfo::exists(file)) {
            mRewriteBlocked = true;
            koru::log::error("the SPL log store {} could not be read ({}) nor moved aside; it is "
                             "not rewritten in this run",
                             utf8(file), error.what());
            noteWrite(file, false, QStringLiteral("it could not be read, and it is left as it is"));
        } else {
            koru::log::error("the SPL log store {} could not be read ({}); it is kept as {}",
                             utf8(file), error.what(), utf8(aside));
        }
        return {};
    }
}

std::vector<KOSPLLogStore::Log> KOSPLLogStore::readStoredLogs() {
    std::vector<Log> stored;
    const QString file = path();
    if (!QFileInfo::exists(file))
        return stored;
    const auto read = mAccess.read(file);
    QString why = read.error;
    const QVariant logs = read.value.toMap().value(QString::fromLatin1(kLogsKey));
    if (read.ok() &&
        (read.value.typeId() != QMetaType::QVariantMap || logs.typeId() != QMetaType::QVariantList))
        why = QStringLiteral("it holds no \"SplLogs\" array");
    QVariantList entries = logs.toList();
    if (!why.isEmpty()) {
        // Only an ordinary file is salvaged: a named pipe in its place would never answer.
        QByteArray bytes;
        entries.clear();
        // Only what may be XML is worth reading again: a binary store or zeros hold nothing the
        // salvage could find.
        if (mayBeXml(file) &&
            koru::platform::readRegularFile(file, &bytes, nullptr, kMaxStoreFileBytes, true))
            entries = salvageEntries(bytes);
        const QString aside = koru::platform::keepUnreadableAsideText(file);
        koru::log::warn("the SPL log store {} is unreadable ({}); {} logs read before the "
                        "damage; {}",
                        utf8(file), utf8(why), entries.size(), utf8(aside));
    }
    koru::log::FirstFew skipped;
    koru::log::FirstFew warned;
    int index = 0;
    for (const QVariant& element : entries) {
        QString reason;
        QString warning;
        Log log;
        if (element.typeId() == QMetaType::QVariantMap)
            log = KOSPLLog::fromDictionary(element.toMap(), &reason, &warning);
        else
            reason = QStringLiteral("not a dictionary");
        if (!log) {
            if (skipped.tell())
                koru::log::warn("stored SPL log {} was skipped: {}", index, utf8(reason));
            if (why.isEmpty())
                mSkippedEntries.append(element);
        } else {
            if (!warning.isEmpty()) {
                if (warned.tell())
                    koru::log::warn("stored SPL log {} (\"{}\"): {}", index, utf8(log->name()),
                                    utf8(warning));
                if (why.isEmpty())
                    mSkippedEntries.append(element);
            }
            stored.push_back(std::move(log));
        }
        ++index;
    }
    if (skipped.untold() > 0)
        koru::log::warn("{} more stored SPL logs were skipped ({} in all)", skipped.untold(),
                        skipped.count());
    if (warned.untold() > 0)
        koru::log::warn("{} more stored SPL logs were read with a warning ({} in all)",
                        warned.untold(), warned.count());
    return stored;
}

std::vector<KOSPLLogStore::Log> KOSPLLogStore::logs() const {
    const std::lock_guard lock(mLock);
    return mLogs;
}

qsizetype KOSPLLogStore::countOfLogs() const {
    const std::lock_guard lock(mLock);
    return qsizetype(mLogs.size());
}

void KOSPLLogStore::addLog(Log log) {
    if (!log)
        return;
    {
        const std::lock_guard lock(mLock);
        mLogs.push_back(std::move(log));
        save();
    }
    emit logsChanged();
}

void KOSPLLogStore::removeLogsAtIndexes(std::vector<qsizetype> indexes) {
    std::sort(indexes.begin(), indexes.end(), std::greater<>());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    {
        const std::lock_guard lock(mLock);
        for (qsizetype index : indexes) {
            if (index >= 0 && index < qsizetype(mLogs.size()))
                mLogs.erase(mLogs.begin() + index);
        }
        save();
    }
    emit logsChanged();
}

void KOSPLLogStore::removeLog(const Log& log) {
    qsizetype index = -1;
    {
        const std::lock_guard lock(mLock);
        const auto found = std::find(mLogs.begin(), mLogs.end(), log);
        if (found == mLogs.end())
            return;
        index = found - mLogs.begin();
    }
    removeLogsAtIndexes({index});
}

void KOSPLLogStore::removeLogs(const std::vector<Log>& logs) {
    {
        const std::lock_guard lock(mLock);
        const auto removed = std::remove_if(mLogs.begin(), mLogs.end(), [&logs](const Log& log) {
            return std::find(logs.begin(), logs.end(), log) != logs.end();
        });
        if (removed == mLogs.end())
            return;
        mLogs.erase(removed, mLogs.end());
        save();
    }
    emit logsChanged();
}

void KOSPLLogStore::save() {
    ++mPendingSaves;
    mWriter->async([this] {
        // A later rewrite writes a list at least as new.
        if (--mPendingSaves > 0)
            return;
        rewrite();
    });
}

void KOSPLLogStore::rewrite() {
    // Encoded outside the list's lock: an add on main never waits for it.
    const std::vector<Log> written = logs();
    QVariantList entries;
    for (const Log& log : written)
        entries.append(log->dictionaryRepresentation());
    if (!write(entries))
        return;
    removeCheckpointsOf(written);
}

QString KOSPLLogStore::runningFolder() const {
    return QDir(mFolder).filePath(QString::fromLatin1(kRunningFolderName));
}

void KOSPLLogStore::checkpointRunningLog(const Log& log) {
    if (!log)
        return;
    mWriter->async([this, log] { writeCheckpoint(log); });
}

void KOSPLLogStore::writeCheckpoint(const Log& log) {
    {
        auto found = std::find_if(mCheckpoints.begin(), mCheckpoints.end(),
                                  [&log](const Checkpoint& each) { return each.log == log; });
        if (found == mCheckpoints.end()) {
            Checkpoint made{log, QDir(runningFolder()).filePath(VEString::uuidString() + ".plist"),
                            nullptr};
            mCheckpoints.push_back(std::move(made));
            found = mCheckpoints.end() - 1;
        }
        if (!QDir().mkpath(runningFolder())) {
            koru::log::error("the SPL log being recorded cannot be kept: {} cannot be made",
                             utf8(runningFolder()));
            found->failed = true;
            noteWrite(found->path, false, QStringLiteral("its folder cannot be made"));
            return;
        }
        if (!found->lock) {
            found->lock = std::make_unique<QLockFile>(found->path + ".lock");
            found->lock->setStaleLockTime(0);
            if (!found->lock->tryLock(0))
                koru::log::warn("the lock of the SPL log being recorded ({}) could not be taken",
                                utf8(found->path));
        }
        QVariantMap entry = log->dictionaryRepresentation();
        // Should this program end before the log is finished, that is how it ended.
        entry.insert(QString::fromLatin1(KOSPLLog::kEndedByCrashKey), true);
        QString error;
        const bool written = mAccess.write(found->path, entry, PlistFormat::Binary, &error);
        if (!written)
            koru::log::error("the SPL log being recorded could not be kept in {}: {}",
                             utf8(found->path), utf8(error));
        found->failed = !written;
        noteWrite(found->path, written, error);
    }
}

void KOSPLLogStore::removeCheckpointsOf(const std::vector<Log>& written) {
    const auto removed = std::remove_if(
        mCheckpoints.begin(), mCheckpoints.end(), [this, &written](Checkpoint& each) {
            if (std::find(written.begin(), written.end(), each.log) == written.end())
                return false;
            if (!QFile::remove(each.path) && QFileInfo::exists(each.path))
                koru::log::warn("the kept copy {} of a finished SPL log could not be removed",
                                utf8(each.path));
            each.lock.reset(); // unlocks and removes the lock file
            // The log is in the store now: a checkpoint that could not be written is no loss.
            if (each.failed)
                noteWrite(each.path, true, {});
            return true;
        });
    mCheckpoints.erase(removed, mCheckpoints.end());
}

void KOSPLLogStore::recoverCheckpoints() {
    const QDir folder(runningFolder());
    std::vector<Log> recovered;
    for (const QString& name : folder.entryList({QStringLiteral("*.plist")}, QDir::Files)) {
        const QString path = folder.filePath(name);
        auto lock = std::make_unique<QLockFile>(path + ".lock");
        // Held: another program records this log right now (a lock is stale only when its
        // program is gone, however old it is).
        lock->setStaleLockTime(0);
        if (!lock->tryLock(0))
            continue;
        QString reason;
        Log log;
        try {
            const auto read = mAccess.read(path);
            reason = read.error;
            if (read.ok() && read.value.typeId() == QMetaType::QVariantMap)
                log = KOSPLLog::fromDictionary(read.value.toMap(), &reason);
            else if (read.ok())
                reason = QStringLiteral("not a dictionary");
        } catch (const std::exception& error) {
            // Set aside below like any other copy that cannot be read.
            reason = QString::fromUtf8(error.what());
            log.reset();
        }
        if (!log) {
            koru::log::warn("the SPL log {} left by an earlier run could not be read ({}); {}",
                            utf8(path), utf8(reason),
                            utf8(koru::platform::keepUnreadableAsideText(path)));
            continue;
        }
        log->setEndedByCrash(true);
        koru::log::warn("the SPL log \"{}\" was being recorded when the program ended; {} "
                        "records were kept",
                        utf8(log->name()), log->length());
        recovered.push_back(log);
        mCheckpoints.push_back({log, path, std::move(lock)});
    }
    if (recovered.empty())
        return;
    {
        const std::lock_guard lock(mLock);
        mLogs.insert(mLogs.end(), recovered.begin(), recovered.end());
    }
    // The files go once the store holding the logs is written.
    save();
}

bool KOSPLLogStore::waitUntilSaved() {
    mWriter->waitUntilIdle();
    const std::lock_guard lock(mProblemLock);
    return mFailedWrites.empty();
}

void KOSPLLogStore::noteWrite(const QString& what, bool written, const QString& error) {
    bool changed = false;
    {
        const std::lock_guard lock(mProblemLock);
        const auto found =
            std::find_if(mFailedWrites.begin(), mFailedWrites.end(),
                         [&what](const auto& failed) { return failed.first == what; });
        if (written && found != mFailedWrites.end()) {
            mFailedWrites.erase(found);
            changed = true;
        } else if (!written && found == mFailedWrites.end()) {
            mFailedWrites.emplace_back(what, error);
            changed = true;
        } else if (!written && found->second != error) {
            found->second = error;
            changed = true;
        }
    }
    if (changed)
        emit saveProblemChanged();
}

QString KOSPLLogStore::saveProblem() const {
    const std::lock_guard lock(mProblemLock);
    if (mFailedWrites.empty())
        return {};
    const auto& [where, error] = mFailedWrites.front();
    QString text = QStringLiteral("SPL logs could not be saved to %1").arg(where);
    if (!error.isEmpty())
        text += QStringLiteral(": ") + error;
    if (mFailedWrites.size() > 1)
        text += QStringLiteral(" (and %1 more)").arg(mFailedWrites.size() - 1);
    return text;
}

void KOSPLLogStore::retryFailedWrites() {
    mWriter->async([this] {
        bool storeFailed = false;
        std::vector<Log> checkpoints;
        {
            const std::lock_guard lock(mProblemLock);
            storeFailed =
                std::any_of(mFailedWrites.begin(), mFailedWrites.end(),
                            [this](const auto& failed) { return failed.first == path(); });
        }
        for (const Checkpoint& each : mCheckpoints) {
            if (each.failed)
                checkpoints.push_back(each.log);
        }
        // Here, not queued again: whoever waits for the retry sees its outcome.
        if (storeFailed && !mRewriteBlocked.load() && mPendingSaves.load() == 0)
            rewrite();
        for (const Log& log : checkpoints)
            writeCheckpoint(log);
    });
}

bool KOSPLLogStore::write(const QVariantList& entries) {
    if (mRewriteBlocked.load()) {
        koru::log::error("the SPL log store {} is not rewritten: it could not be read nor moved "
                         "aside",
                         utf8(path()));
        noteWrite(path(), false, QStringLiteral("it could not be read, and it is left as it is"));
        return false;
    }
    if (!mSkippedEntries.isEmpty()) {
        // This rewrite leaves out what could not be read (or not whole): those entries, as read,
        // stay beside in the store's own form. Only they: a copy of the whole file would cost
        // its size again (every hole of a sparse one filled) and fail first on a fuller disk.
        const QString copy =
            koru::platform::freeAsideName(path(), QString::fromLatin1(kSkippedEntriesEnding));
        QString error;
        if (!mAccess.write(copy, QVariantMap{{QString::fromLatin1(kLogsKey), mSkippedEntries}},
                           PlistFormat::Xml, &error)) {
            koru::log::error("the SPL log store {} was not saved: the logs it could not read "
                             "could not be kept in {}: {}",
                             utf8(path()), utf8(copy), utf8(error));
            noteWrite(path(), false,
                      QStringLiteral("a copy of the logs it could not read could not be kept"));
            return false;
        }
        koru::log::warn("the {} logs of the SPL log store {} that could not be read are kept "
                        "as {}",
                        mSkippedEntries.size(), utf8(path()), utf8(copy));
        mSkippedEntries.clear();
    }
    QString error;
    const bool written = mAccess.write(
        path(), QVariantMap{{QString::fromLatin1(kLogsKey), entries}}, PlistFormat::Xml, &error);
    if (!written)
        koru::log::error("the SPL log store {} could not be saved: {}", utf8(path()), utf8(error));
    noteWrite(path(), written, error);
    return written;
}
