#pragma once

#include "platform/audiofile/CutTakeRepair.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <vector>

// A stretch of a take in which the input device was away and silence was written instead:
// seconds from the start of the take (`to` excluded) and the wall-clock times they fell on.
struct KORecordingGap {
    double from = 0.0;
    double to = 0.0;
    QDateTime fromDate; // UTC; invalid when not known
    QDateTime toDate;
    friend bool operator==(const KORecordingGap&, const KORecordingGap&) = default;
};

// The list of recordings the recorder has written, kept in "recordings.plist" in the
// application-support folder as {"recordings": [{"path": ...}, ...]}.
//
// Entries keep every key they were read with. A listed file that is gone stays listed (shown as
// missing) until the user deletes it: a disk that is not mounted yet must not empty the list.
// The file is rewritten atomically, whole, after every change; a store that cannot be read is
// moved aside (never overwritten) and the list starts empty, with the reason in lastError().
// Entries that name no file are skipped; before the first save leaves them out, the file as read
// is copied aside once (".skipped-entries").
// The list only grows with the years (entries of deleted takes stay): entries are found by their
// path through an index kept in step with the list, so reading and every change take time in
// proportion to the list, never to its square.
// Main thread only.
class KORecordingsStore {
public:
    static constexpr const char* kFileName = "recordings.plist";
    static constexpr const char* kRecordingsKey = "recordings";
    static constexpr const char* kPathKey = "path";
    static constexpr const char* kDamagedKey = "damaged";
    // The take's file was removed or replaced by another file while it was being recorded: the
    // entry shows as missing even when some file is at its path.
    static constexpr const char* kLostKey = "lost";
    // The take's file was renamed or moved out of its folder while it was being recorded: it was
    // finished wherever it went, and the entry shows as moved while nothing is at its path.
    static constexpr const char* kMovedKey = "moved";
    // The take's gaps: [{"from": s, "to": s, "fromDate": date, "toDate": date}, ...]; absent
    // when the device never went away. The file keeps dates to the second (the times in the
    // take are exact), so they are stored cut to the second.
    static constexpr const char* kGapsKey = "gaps";
    static constexpr const char* kGapFromKey = "from";
    static constexpr const char* kGapToKey = "to";
    static constexpr const char* kGapFromDateKey = "fromDate";
    static constexpr const char* kGapToDateKey = "toDate";
    // More gaps than this in one entry are not read: the store is a file anyone can edit.
    static constexpr int kMaxGapsRead = 10000;
    // How often a read asks its stop predicate, in entries.
    static constexpr int kEntriesBetweenStopChecks = 4096;
    // A take being recorded: set (and the list synced to disk) before its first frame, removed
    // when it is listed at its end. Still there at the next start, the take was cut short.
    static constexpr const char* kInProgressKey = "recording";
    // Which process records it ("boot:pid:start"), so a second program running beside does not
    // take a live take for one cut short.
    static constexpr const char* kRecorderProcessKey = "recordingProcess";
    // The take was cut short by a crash and found at a later start.
    static constexpr const char* kEndedByCrashKey = "endedByCrash";
    // The device and inode of the take's file as it began (unsigned integers), so that only the
    // file the recorder wrote is mended after a crash; absent from entries of older versions
    // and when the file could not be asked.
    static constexpr const char* kFileDeviceKey = "recordingFileDevice";
    static constexpr const char* kFileInodeKey = "recordingFileInode";
    // Why the file of a take ended by a crash was left as it was (a sentence's end, as in "its
    // file was not mended: ..."); absent when it was mended or not there.
    static constexpr const char* kNotMendedKey = "notMended";

    // "recordings.plist" in the application-support folder.
    static QString defaultPath();

    // Asked every few thousand entries while the list is read; true stops the read (the program
    // is quitting).
    using ReadStop = std::function<bool()>;

    // Reads `path` at once; see lastError() for what went wrong.
    explicit KORecordingsStore(const QString& path = defaultPath(), ReadStop stop = {});

    const QString& storePath() const { return mPath; }

    // All entries in list order, missing files included.
    int count() const { return int(mEntries.size()); }
    // The entry's dictionary; empty for an index outside the list.
    QVariantMap entry(int index) const;
    QString pathAt(int index) const;
    // Whether the entry's file is there now (asked of the file system on every call).
    bool fileExistsAt(int index) const;
    // The number of entries whose file exists now.
    int numberOfRecordings() const;
    // Whether the recording did not finish cleanly when it was listed.
    bool damagedAt(int index) const;
    // Whether the take's file was removed or replaced during its recording.
    bool lostAt(int index) const;
    // Whether the take's file left its folder during its recording.
    bool movedAt(int index) const;
    // Whether the take is marked as being recorded.
    bool inProgressAt(int index) const;
    // Whether the take was cut short by a crash (found at a later start).
    bool endedByCrashAt(int index) const;
    // Why the file of a take ended by a crash was not mended; empty when it was, or when the
    // list does not say.
    QString notMendedAt(int index) const;
    // No file of this take to be had: none at the path, or not the one recorded.
    bool missingAt(int index) const { return lostAt(index) || !fileExistsAt(index); }
    // The gaps of the entry's take, in order; elements that are no gap (missing or negative
    // times, an end before the start) are left out.
    std::vector<KORecordingGap> gapsAt(int index) const;
    // "0:12.5–0:20.0 (14:03:07–14:03:15)", one gap per line: the times in the take, then the
    // local wall-clock times when known.
    static QString gapsText(const std::vector<KORecordingGap>& gaps);
    // Index of the entry with exactly this path, or -1.
    int indexOfPath(const QString& path) const;

    // Lists `path` (made absolute) unless it is listed already, marked damaged or not as this
    // recording of it ended and with the gaps of this take, lost when its file went during the
    // take; saves in either case. False when the path is empty or the store could not be
    // written (the entry stays listed in memory).
    bool addRecording(const QString& path, bool damaged = false,
                      const std::vector<KORecordingGap>& gaps = {}, bool lost = false);
    // A take begun at `from` whose file was renamed or moved while it was recorded, finished
    // where it went: listed at `to` in place of `from` (as addRecording() lists it; an entry
    // already at `to` named the file the move replaced, and goes), or, with `to` empty, at `from`
    // marked moved. Saves; false when a path is missing or the store could not be written.
    bool addMovedRecording(const QString& from, const QString& to, bool damaged = false,
                           const std::vector<KORecordingGap>& gaps = {});
    // Notes a take that starts now at `path` (listing it, or clearing the marks of an earlier
    // take under the same name) with the identity of the file there, and saves, so a crash
    // during the take finds it and mends that file only. False when the path is empty or the
    // store could not be written.
    bool beginTake(const QString& path);

    // A take found cut short: its file's header mended to the frames on disk where it could be.
    struct CutTake {
        QString path;
        bool fileThere = false;
        koru::platform::CutTakeRepair repair; // when the file is there
    };
    // Finds the takes still marked as being recorded by a process that is gone, mends their
    // headers, lists them as ended by a crash (damaged too when the file could not be mended;
    // with the reason when it was left as it was), saves, and logs one line naming them all and
    // one for each file left as it was. Nothing when there are none. Run at start.
    std::vector<CutTake> recoverCutTakes();
    // The log line naming the takes found cut short; empty for none.
    static QString cutTakesText(const std::vector<CutTake>& takes);

    // Removes the entry at `index` and saves; false for an index outside the list or a failed
    // write (the entry is gone from memory all the same).
    bool removeAt(int index);

    // Writes the whole list atomically; false (and lastError()) when that fails.
    bool save();
    // Reads the store again, replacing the list.
    void reload();

    // Why the last read or write failed; empty after a success.
    const QString& lastError() const { return mLastError; }
    // The last read was stopped before the end: the list is empty, and never written over the
    // file (every save fails, and crashed takes are not looked for) until a read goes through.
    bool readStopped() const { return mReadStopped; }

private:
    void load();
    // The entry listing `absolute`, added first when there is none.
    QVariantMap& entryFor(const QString& absolute);
    void append(QVariantMap entry, const QString& path);
    void eraseAt(int index);

    QString mPath;
    ReadStop mStop;
    std::vector<QVariantMap> mEntries;
    // The index of the entry of each path, in step with mEntries.
    QHash<QString, int> mIndexOfPath;
    QString mLastError;
    bool mKeepCopyBeforeSave = false;
    bool mReadStopped = false;
};
