#pragma once

#include "platform/plist/PropertyList.h"

#include <QLockFile>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class KOSPLLog;
namespace koru::platform {
class SerialQueue;
}

// Every finished SPL log of the user, kept in "spllogs.plist" ({"SplLogs": [entry, ...]} in list
// order). Headless, so a meter can hand over its log whether or not the logging window was ever
// shown.
//
// Loading: a missing file is an empty list; an unreadable one is renamed aside with
// ".unreadable" (and a log line) so that the next save cannot destroy it. An entry with a bad
// speed or weighting code is skipped with a log line; an entry whose records end in a part
// record keeps every whole record before it, with a log line. Before the first rewrite that
// leaves out what could not be read, those entries as read (and only they) are written aside
// once, as a store of their own (".skipped-entries").
//
// Loading a day-long log takes tens of milliseconds, so the program's store loads on its own
// writer thread (Loading::InBackground): the list starts empty and logsChanged() announces the
// stored logs, which go before any log added meanwhile. Until then the stored file is never
// rewritten from the partial list.
//
// Every change (adding or removing logs) rewrites the whole store through a temporary file and a
// rename, so a deleted log stays deleted after a restart. The rewrite (encoding the records and
// the file) happens on the store's writer thread, in order, from the list as it is when the
// rewrite runs (a rewrite that a later one will supersede is skipped), so the interface never
// waits for it. A failed write (a full disk, a read-only folder) is logged, kept in saveProblem()
// for the user to see (what failed and where; saveProblemChanged() announces it) and tried again
// after kRetrySeconds and with every later write, until it succeeds. waitUntilSaved() answers
// whether everything is on disk. The shared store finishes its writes when the application quits.
//
// A load that throws (memory running out on a hostile file, say) leaves the store file renamed
// aside before anything is written: the next rewrite never replaces the older logs with the
// empty or partial list. Should the rename fail too, the store is not rewritten in this run.
//
// A log still being recorded is kept on disk by checkpointRunningLog: a file of its own in the
// folder "spllogs-running" (one store entry, marked as ended by a crash, written through a
// temporary file and a rename on the writer thread) with a lock file held while this program
// records it. Once a rewrite of the store holding the finished log is on disk, its checkpoint
// goes. A store that loads finds the checkpoints whose lock is free (their program ended without
// finishing them: killed, crashed, a power cut) and lists those logs after the stored ones,
// marked as ended by a crash; their files go once the store holding them is written.
//
// Threads: any. mLock guards the list; taken before a log's own lock (a log's lock is the leaf).
// Files are written only on the writer queue.
class KOSPLLogStore : public QObject {
    Q_OBJECT
public:
    using Log = std::shared_ptr<KOSPLLog>;

    static constexpr const char* kFileName = "spllogs.plist";
    static constexpr const char* kLogsKey = "SplLogs";
    static constexpr const char* kRunningFolderName = "spllogs-running";
    static constexpr const char* kSkippedEntriesEnding = ".skipped-entries";

    enum class Loading { Now, InBackground };

    // How the store reads and writes its property lists; the defaults are the platform's.
    struct FileAccess {
        std::function<koru::platform::PlistReadResult(const QString& path)> read;
        std::function<bool(const QString& path, const QVariant& value,
                           koru::platform::PlistFormat format, QString* error)>
            write;
    };
    static FileAccess defaultFileAccess();
    // A failed write is tried again this long after it failed (sooner with the next write).
    static constexpr int kRetrySeconds = 30;

    // The program's store in the application-support folder, made on first use (main thread);
    // it loads in the background.
    static KOSPLLogStore& sharedStore();

    explicit KOSPLLogStore(const QString& folder, Loading loading = Loading::Now,
                           FileAccess access = defaultFileAccess());
    ~KOSPLLogStore() override;

    QString path() const;

    std::vector<Log> logs() const;
    qsizetype countOfLogs() const;

    // Each of these queues a rewrite of the store. A null log is ignored; indices out of range
    // are ignored.
    void addLog(Log log);
    void removeLogsAtIndexes(std::vector<qsizetype> indexes);
    void removeLog(const Log& log);
    // By identity: indices may have moved under a list that was still loading.
    void removeLogs(const std::vector<Log>& logs);

    bool isLoaded() const { return mLoaded.load(); }
    // Waits until the stored logs are in the list (at once for Loading::Now).
    void waitUntilLoaded();

    // Queues a write of the checkpoint of a log being recorded (not in the list). Its checkpoint
    // goes when a rewrite holding the log (after addLog) is on disk.
    void checkpointRunningLog(const Log& log);
    QString runningFolder() const;

    // Queues a rewrite of the whole store.
    void save();
    // Waits until every queued write has run; true when the store and the checkpoint of every
    // log being recorded are on disk, false while any of them failed and was not yet written
    // since (each failure is logged).
    bool waitUntilSaved();
    // What could not be written and where, worded for the user; empty while everything is on
    // disk.
    QString saveProblem() const;
    // Writes again what failed (the retry timer calls it).
    void retryFailedWrites();

signals:
    // Emitted on the thread that changed the list.
    void logsChanged();
    // saveProblem() changed; emitted on the writer thread.
    void saveProblemChanged();

private:
    // The stored logs; files are touched only here and in write().
    std::vector<Log> readStoredLogs();
    // readStoredLogs, with a load that throws leaving the file aside.
    std::vector<Log> loadStoredLogs();
    // Writer thread: records the outcome of one write of `what` (a checkpoint's path or the
    // store's) and announces a change of saveProblem().
    void noteWrite(const QString& what, bool written, const QString& error);
    void takeStoredLogs(std::vector<Log> stored);
    bool write(const QVariantList& entries);
    // Writer thread: the store from the list as it is now; a checkpoint of a running log.
    void rewrite();
    void writeCheckpoint(const Log& log);
    // Writer thread: the checkpoints of crashed runs join the list.
    void recoverCheckpoints();
    // Writer thread: drops the checkpoints of logs now in the written store.
    void removeCheckpointsOf(const std::vector<Log>& written);

    struct Checkpoint {
        Log log;
        QString path;
        std::unique_ptr<QLockFile> lock;
        bool failed = false;
    };

    QString mFolder;
    mutable std::recursive_mutex mLock; // before any KOSPLLog lock
    std::vector<Log> mLogs;
    std::atomic<bool> mLoaded{false};
    std::atomic<int> mPendingSaves{0};
    FileAccess mAccess;
    // The store's file may not be rewritten: it could be neither read nor moved aside.
    std::atomic<bool> mRewriteBlocked{false};
    // Failed writes not yet written since: the path and error of each (guarded by mProblemLock,
    // a leaf).
    mutable std::mutex mProblemLock;
    std::vector<std::pair<QString, QString>> mFailedWrites;
    QTimer mRetryTimer; // main thread
    // The entries as read that the list leaves out, until the first rewrite keeps them aside.
    // Set while reading, before the writer's first job; then used on the writer queue only.
    QVariantList mSkippedEntries;
    std::vector<Checkpoint> mCheckpoints;                 // writer queue only
    std::unique_ptr<koru::platform::SerialQueue> mWriter; // last: its thread uses the rest
};
