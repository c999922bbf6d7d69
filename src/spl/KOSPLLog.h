#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// One second of an SPL meter's log: the time it was written and the maxima of the current
// level, AVG and LEQ over that second.
//
// A second without a measured level (the input device was away, or no level came for it) is a
// gap: its three levels are quiet NaNs, stored as such in the record's three float32 fields (the
// 24-byte layout is unchanged, so any reader of the format reads it; a NaN level is no measured
// level), never a level of another second or 0.0.
//
// A second that was measured but whose level stayed below the range the log records (digital
// silence, or under the logging threshold) is marked below range: the SPL holds the second's
// highest reading, at least the statistics' floor of 0 dB, so the stored value stays finite, and
// AVG and LEQ hold what they were. The mark lives in the record's four bytes at offset 12, which
// older stores hold as zeros: their records read as plain levels, as they were written.
//
// A second measured by a meter without a calibration for its device is a gap marked uncalibrated:
// its levels are relative to full scale and say nothing of the room, so none is stored (NaN, as
// any gap) and the mark says why, in the same four bytes. A reader that knows no marks reads it
// as a gap.
struct KOSPLRecord {
    static constexpr std::uint32_t kBelowRange = 1u;   // in `flags`
    static constexpr std::uint32_t kUncalibrated = 2u; // in `flags`, of a gap

    double time = 0.0; // seconds since 2001-01-01 UTC
    float spl = 0.0f;
    float avg = 0.0f;
    float leq = 0.0f;
    std::uint32_t flags = 0;

    static KOSPLRecord gap(double time);
    static KOSPLRecord belowRange(double time, float spl, float avg, float leq);
    static KOSPLRecord uncalibrated(double time);
    bool isGap() const { return std::isnan(spl); }
    bool isBelowRange() const { return !isGap() && (flags & kBelowRange) != 0; }
    bool isUncalibrated() const { return isGap() && (flags & kUncalibrated) != 0; }
    // Joins a later record into this group: its time, and the maxima of the levels measured;
    // a group is a gap only when all its records are, below the range only when all its
    // measured ones are, uncalibrated only when all its records are.
    void merge(const KOSPLRecord& later);
};

// The levels an SPL meter records while logging, one record a second, with the log's name and
// the weighting and speed it was recorded with.
//
// Threads: the meter appends on main; the history view and exports read from main or a
// background queue. mMutex (a leaf lock) guards every member; every accessor takes it, since an
// append may move the records.
class KOSPLLog {
public:
    // One log's entry in the log store.
    static constexpr const char* kNameKey = "SplLog.name";
    static constexpr const char* kStartDateKey = "SplLog.startDate";
    static constexpr const char* kDataKey = "SplLog.splData";
    static constexpr const char* kSpeedKey = "SplLog.Speed";
    static constexpr const char* kWeightKey = "SplLog.Weight";
    // True for a log whose recording ended with the program's crash (written only then).
    static constexpr const char* kEndedByCrashKey = "SplLog.EndedByCrash";
    // A stored record: float32 SPL, AVG, LEQ at 0, 4, 8; uint32 flags at 12 (zero in older
    // stores); float64 time at 16; little-endian.
    static constexpr int kRecordSize = 24;

    KOSPLLog();

    // A log from its store entry, or null (with *reason) when the speed or weighting code is
    // missing or not one a meter records with. Data that ends in a part record keeps every
    // whole record before it; *warning then says what was dropped.
    static std::shared_ptr<KOSPLLog> fromDictionary(const QVariantMap& entry, QString* reason,
                                                    QString* warning = nullptr);
    // The store entry; a log without records has no start date.
    QVariantMap dictionaryRepresentation() const;
    // Every record in the stored layout.
    QByteArray splData() const;
    static QByteArray encodeRecords(const std::vector<KOSPLRecord>& records);
    // Whole records of `bytes`; a trailing part record is ignored.
    static std::vector<KOSPLRecord> decodeRecords(const QByteArray& bytes);

    static bool isValidSpeed(std::uint32_t speed);
    static bool isValidWeight(std::uint32_t weighting);

    void addSPL(float spl, float avg, float leq, const QDateTime& time = QDateTime());
    // A second without a measurement: the input device was away, or no level came for it.
    void addGap(const QDateTime& time);
    // A measured second whose level stayed below the range the log records.
    void addBelowRange(float spl, float avg, float leq, const QDateTime& time);
    // A second measured without a calibration for the device: a gap, marked as such.
    void addUncalibrated(const QDateTime& time);
    std::uint64_t length() const;
    // The time of the first record; invalid while the log is empty.
    QDateTime startDate() const;
    KOSPLRecord recordAtIndex(std::uint64_t index) const;
    // `length` records from `start`, clamped to the log: one copy under the lock.
    std::vector<KOSPLRecord> copyRecords(std::uint64_t start, std::uint64_t length) const;

    QString name() const;
    void setName(const QString& name);
    std::uint32_t weight() const;
    // The setters take only the codes a meter records with ('a_wt', 'b_wt', 'c_wt'; 'slow',
    // 'fast'); any other leaves the field as it was and answers false.
    bool setWeight(std::uint32_t weighting);
    std::uint32_t speed() const;
    bool setSpeed(std::uint32_t speed);
    // The recording stopped because the program ended without finishing it; the log holds what
    // was kept on disk until then.
    bool endedByCrash() const;
    void setEndedByCrash(bool ended);

    // The part of the log an export covers: (start, length), clamped to the records.
    void setSelectionRange(std::uint64_t start, std::uint64_t length);
    std::pair<std::uint64_t, std::uint64_t> selectionRange() const;

    // Walks `length` records from `start` (clamped to the log) in groups of `resolution`
    // (at least 1); each group is handed over as one record: its latest time and the maxima of
    // its measured levels (a gap when none of it was measured). Called under the log's lock: the
    // block must not call back into the log.
    void enumerateDataInRange(std::uint64_t start, std::uint64_t length, std::uint64_t resolution,
                              const std::function<void(const KOSPLRecord&)>& block) const;

private:
    mutable std::mutex mMutex;
    std::vector<KOSPLRecord> mRecords;
    QString mName;
    std::uint32_t mWeight = 0;
    std::uint32_t mSpeed = 0;
    bool mEndedByCrash = false;
    std::uint64_t mSelectionStart = 0;
    std::uint64_t mSelectionLength = 0;
};
