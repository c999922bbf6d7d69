/*
 * Stores a sound-level recording as timestamped records, each holding a level, its average, its
 * LEQ and flags. All member access is serialised by mMutex. Records are encoded as fixed-size
 * little-endian blocks and kept in a dictionary together with name, speed, weighting and a crash
 * marker. fromDictionary rebuilds a log from such a dictionary, refusing only an invalid speed or
 * weighting. enumerateDataInRange merges runs of records into one per group for drawing at a lower
 * resolution.
 */
#include "spl/KOSPLLog.h"

#include "utility/VEDate.h"

#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace {

// Packs four characters big-end first, so the first character becomes the highest byte of the
// code.
constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) |
           (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

constexpr std::uint32_t kSlow = fourCC("slow");
constexpr std::uint32_t kFast = fourCC("fast");
constexpr std::uint32_t kA = fourCC("a_wt");
constexpr std::uint32_t kB = fourCC("b_wt");
constexpr std::uint32_t kC = fourCC("c_wt");

// The float's bit pattern is written little-endian, so the bytes are the same on any host.
void putFloat(char* at, float value) {
    qToLittleEndian(std::bit_cast<std::uint32_t>(value), at);
}

void putDouble(char* at, double value) {
    qToLittleEndian(std::bit_cast<std::uint64_t>(value), at);
}

float takeFloat(const char* at) {
    return std::bit_cast<float>(qFromLittleEndian<std::uint32_t>(at));
}

double takeDouble(const char* at) {
    return std::bit_cast<double>(qFromLittleEndian<std::uint64_t>(at));
}

// A store integer as an unsigned code; anything else (missing, text, negative) reads 0.
std::uint32_t codeFrom(const QVariant& value) {
    bool ok = false;
    const qulonglong code = value.toULongLong(&ok);
    // Only integer types are accepted. A double, bool or string holding a valid code still reads
    // 0, which the setters then reject as invalid.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        // A value that does not fit in 32 bits reads 0 rather than being truncated into some other
        // code.
        return ok && code <= 0xFFFFFFFFull ? std::uint32_t(code) : 0;
    default:
        return 0;
    }
}

} // namespace

KOSPLRecord KOSPLRecord::gap(double time) {
    const float none = std::numeric_limits<float>::quiet_NaN();
    // Gap levels are NaN with no flags; isGap distinguishes a gap from a real reading.
    return {time, none, none, none};
}

KOSPLRecord KOSPLRecord::belowRange(double time, float spl, float avg, float leq) {
    return {time, spl, avg, leq, kBelowRange};
}

KOSPLRecord KOSPLRecord::uncalibrated(double time) {
    KOSPLRecord record = gap(time);
    // An uncalibrated record is a gap that carries the uncalibrated flag.
    record.flags = kUncalibrated;
    return record;
}

void KOSPLRecord::merge(const KOSPLRecord& later) {
    time = later.time;
    // A later gap never overwrites real levels: only the time moves forward. Two gaps keep just
    // the flags both carry.
    if (later.isGap()) {
        if (isGap())
            flags &= later.flags;
        return;
    }
    // A real reading replaces a gap completely, flags included.
    if (isGap()) {
        spl = later.spl;
        avg = later.avg;
        leq = later.leq;
        flags = later.flags;
        return;
    }
    // Each level keeps the group's maximum, and a flag survives only if every record has it.
    // Example: 60 dB below range merged with 65 dB in range gives 65 dB with the below-range flag
    // cleared.
    spl = std::max(spl, later.spl);
    avg = std::max(avg, later.avg);
    leq = std::max(leq, later.leq);
    flags &= later.flags;
}

KOSPLLog::KOSPLLog() {
    mRecords.reserve(2400);
}

bool KOSPLLog::isValidSpeed(std::uint32_t speed) {
    return speed == kSlow || speed == kFast;
}

bool KOSPLLog::isValidWeight(std::uint32_t weighting) {
    return weighting == kA || weighting == kB || weighting == kC;
}

QByteArray KOSPLLog::encodeRecords(const std::vector<KOSPLRecord>& records) {
    // Each record occupies kRecordSize bytes: spl at 0, avg at 4, leq at 8, flags at 12 and time
    // at 16.
    QByteArray bytes(qsizetype(records.size()) * kRecordSize, '\0');
    char* at = bytes.data();
    for (const KOSPLRecord& record : records) {
        putFloat(at, record.spl);
        putFloat(at + 4, record.avg);
        putFloat(at + 8, record.leq);
        qToLittleEndian(record.flags, at + 12);
        putDouble(at + 16, record.time);
        at += kRecordSize;
    }
    return bytes;
}

std::vector<KOSPLRecord> KOSPLLog::decodeRecords(const QByteArray& bytes) {
    // Integer division drops any trailing partial record.
    const qsizetype count = bytes.size() / kRecordSize;
    std::vector<KOSPLRecord> records;
    records.reserve(std::size_t(count));
    const char* at = bytes.constData();
    for (qsizetype i = 0; i < count; ++i, at += kRecordSize)
        records.push_back({takeDouble(at + 16), takeFloat(at), takeFloat(at + 4), takeFloat(at + 8),
                           qFromLittleEndian<std::uint32_t>(at + 12)});
    return records;
}

std::shared_ptr<KOSPLLog> KOSPLLog::fromDictionary(const QVariantMap& entry, QString* reason,
                                                   QString* warning) {
    auto log = std::make_shared<KOSPLLog>();
    if (!log->setSpeed(codeFrom(entry.value(QString::fromLatin1(kSpeedKey))))) {
        if (reason)
            *reason = QStringLiteral("invalid SPL Speed given");
        // Speed is checked before weighting. A dictionary bad in both reports only the speed.
        return nullptr;
    }
    if (!log->setWeight(codeFrom(entry.value(QString::fromLatin1(kWeightKey))))) {
        if (reason)
            *reason = QStringLiteral("invalid SPL Weight given");
        return nullptr;
    }
    log->setName(entry.value(QString::fromLatin1(kNameKey)).toString());
    log->mEndedByCrash = entry.value(QString::fromLatin1(kEndedByCrashKey)).toBool();
    const QVariant data = entry.value(QString::fromLatin1(kDataKey));
    // Data of the wrong type decodes as no records instead of failing, and `warning` explains why.
    const QByteArray bytes =
        data.typeId() == QMetaType::QByteArray ? data.toByteArray() : QByteArray();
    if (warning) {
        if (data.isValid() && data.typeId() != QMetaType::QByteArray)
            *warning = QStringLiteral("its records are not data");
        else if (bytes.size() % kRecordSize != 0)
            *warning = QStringLiteral("its records end in a part record of %1 bytes (dropped)")
                           .arg(bytes.size() % kRecordSize);
    }
    log->mRecords = decodeRecords(bytes);
    return log;
}

QVariantMap KOSPLLog::dictionaryRepresentation() const {
    const std::lock_guard lock(mMutex);
    QVariantMap entry{{QString::fromLatin1(kNameKey), mName},
                      {QString::fromLatin1(kDataKey), encodeRecords(mRecords)},
                      {QString::fromLatin1(kSpeedKey), qulonglong(mSpeed)},
                      {QString::fromLatin1(kWeightKey), qulonglong(mWeight)}};
    // The start date is derived from the first record and written only when there is one.
    if (!mRecords.empty())
        entry.insert(QString::fromLatin1(kStartDateKey),
                     VEDate::dateWithTimeIntervalSinceReferenceDate(mRecords.front().time));
    // The crash key is written only when true. A missing key reads false through toBool in
    // fromDictionary.
    if (mEndedByCrash)
        entry.insert(QString::fromLatin1(kEndedByCrashKey), true);
    return entry;
}

bool KOSPLLog::endedByCrash() const {
    const std::lock_guard lock(mMutex);
    return mEndedByCrash;
}

void KOSPLLog::setEndedByCrash(bool ended) {
    const std::lock_guard lock(mMutex);
    mEndedByCrash = ended;
}

QByteArray KOSPLLog::splData() const {
    const std::lock_guard lock(mMutex);
    return encodeRecords(mRecords);
}

void KOSPLLog::addSPL(float spl, float avg, float leq, const QDateTime& time) {
    // An invalid time stands for "now". The timestamp is computed before the lock is taken, so the
    // lock covers only the push.
    const QDateTime when = time.isValid() ? time : QDateTime::currentDateTime();
    const KOSPLRecord record{VEDate::timeIntervalSinceReferenceDate(when), spl, avg, leq};
    const std::lock_guard lock(mMutex);
    mRecords.push_back(record);
}

void KOSPLLog::addGap(const QDateTime& time) {
    const QDateTime when = time.isValid() ? time : QDateTime::currentDateTime();
    const KOSPLRecord record = KOSPLRecord::gap(VEDate::timeIntervalSinceReferenceDate(when));
    const std::lock_guard lock(mMutex);
    mRecords.push_back(record);
}

void KOSPLLog::addBelowRange(float spl, float avg, float leq, const QDateTime& time) {
    const QDateTime when = time.isValid() ? time : QDateTime::currentDateTime();
    const KOSPLRecord record =
        KOSPLRecord::belowRange(VEDate::timeIntervalSinceReferenceDate(when), spl, avg, leq);
    const std::lock_guard lock(mMutex);
    mRecords.push_back(record);
}

void KOSPLLog::addUncalibrated(const QDateTime& time) {
    const QDateTime when = time.isValid() ? time : QDateTime::currentDateTime();
    const KOSPLRecord record =
        KOSPLRecord::uncalibrated(VEDate::timeIntervalSinceReferenceDate(when));
    const std::lock_guard lock(mMutex);
    mRecords.push_back(record);
}

std::uint64_t KOSPLLog::length() const {
    const std::lock_guard lock(mMutex);
    return mRecords.size();
}

QDateTime KOSPLLog::startDate() const {
    const std::lock_guard lock(mMutex);
    if (mRecords.empty())
        return {};
    return VEDate::dateWithTimeIntervalSinceReferenceDate(mRecords.front().time);
}

KOSPLRecord KOSPLLog::recordAtIndex(std::uint64_t index) const {
    const std::lock_guard lock(mMutex);
    // An out-of-range index yields a default record instead of failing.
    return index < mRecords.size() ? mRecords[index] : KOSPLRecord{};
}

std::vector<KOSPLRecord> KOSPLLog::copyRecords(std::uint64_t start, std::uint64_t length) const {
    const std::lock_guard lock(mMutex);
    const std::uint64_t count = mRecords.size();
    // Start and length are clamped to the records held. Example: with 10 records, start 12 returns
    // nothing, and start 8 with length 5 returns 2.
    start = std::min(start, count);
    length = std::min(length, count - start);
    return {mRecords.begin() + std::ptrdiff_t(start),
            mRecords.begin() + std::ptrdiff_t(start + length)};
}

QString KOSPLLog::name() const {
    const std::lock_guard lock(mMutex);
    return mName;
}

void KOSPLLog::setName(const QString& name) {
    const std::lock_guard lock(mMutex);
    mName = name;
}

std::uint32_t KOSPLLog::weight() const {
    const std::lock_guard lock(mMutex);
    return mWeight;
}

bool KOSPLLog::setWeight(std::uint32_t weighting) {
    if (!isValidWeight(weighting))
        return false;
    const std::lock_guard lock(mMutex);
    mWeight = weighting;
    return true;
}

std::uint32_t KOSPLLog::speed() const {
    const std::lock_guard lock(mMutex);
    return mSpeed;
}

bool KOSPLLog::setSpeed(std::uint32_t speed) {
    if (!isValidSpeed(speed))
        return false;
    const std::lock_guard lock(mMutex);
    mSpeed = speed;
    return true;
}

void KOSPLLog::setSelectionRange(std::uint64_t start, std::uint64_t length) {
    const std::lock_guard lock(mMutex);
    mSelectionStart = std::min<std::uint64_t>(start, mRecords.size());
    // The selection is clamped against the record count at the time of the call.
    mSelectionLength = std::min<std::uint64_t>(length, mRecords.size() - mSelectionStart);
}

std::pair<std::uint64_t, std::uint64_t> KOSPLLog::selectionRange() const {
    const std::lock_guard lock(mMutex);
    return {mSelectionStart, mSelectionLength};
}

void KOSPLLog::enumerateDataInRange(std::uint64_t start, std::uint64_t length,
                                    std::uint64_t resolution,
                                    const std::function<void(const KOSPLRecord&)>& block) const {
    const std::lock_guard lock(mMutex);
    const std::uint64_t count = mRecords.size();
    start = std::min(start, count);
    const std::uint64_t end = start + std::min(length, count - start);
    resolution = std::max<std::uint64_t>(resolution, 1);
    // Steps are measured against what is left, so a resolution near the top of its range can
    // neither wrap the index backwards nor past the end.
    for (std::uint64_t i = start; i < end;) {
        // Example: start 0, length 10, resolution 4 gives groups [0,4), [4,8) and [8,10). The
        // last, shorter group is still delivered.
        const std::uint64_t groupEnd = end - i <= resolution ? end : i + resolution;
        KOSPLRecord group = mRecords[i];
        for (std::uint64_t j = i + 1; j < groupEnd; ++j)
            group.merge(mRecords[j]);
        // The block is called with mMutex held.
        block(group);
        i = groupEnd;
    }
}
