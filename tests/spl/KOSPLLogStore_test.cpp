#include "platform/plist/PropertyList.h"
#include "spl/KOSPLLog.h"
#include "spl/KOSPLLogStore.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "utility/VEDate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <cmath>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <sys/stat.h>

using koru::platform::PlistFormat;
using koru::platform::PlistReadResult;
using koru::platform::PropertyList;
using koru::test::LogCapture;
using koru::test::ScopedLocale;

namespace {

constexpr std::uint32_t kSlow = 1936486263;
constexpr std::uint32_t kFast = 1717662580;
constexpr std::uint32_t kA = 1633646452;
constexpr std::uint32_t kC = 1667200884;

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A log of `count` records one second apart, levels that differ per record.
std::shared_ptr<KOSPLLog> makeLog(const QString& name, int count, std::uint32_t weight = kA,
                                  std::uint32_t speed = kSlow) {
    auto log = std::make_shared<KOSPLLog>();
    log->setName(name);
    EXPECT_TRUE(log->setWeight(weight));
    EXPECT_TRUE(log->setSpeed(speed));
    const QDateTime start(QDate(2026, 7, 1), QTime(20, 0, 0, 250), Qt::UTC);
    for (int i = 0; i < count; ++i)
        log->addSPL(80.5f + float(i % 7), 75.25f + float(i % 3), 90.125f, start.addSecs(i));
    return log;
}

void expectSameRecords(const KOSPLLog& read, const KOSPLLog& written) {
    ASSERT_EQ(read.length(), written.length());
    for (std::uint64_t i = 0; i < written.length(); ++i) {
        const KOSPLRecord a = read.recordAtIndex(i);
        const KOSPLRecord b = written.recordAtIndex(i);
        EXPECT_EQ(a.time, b.time) << i;
        EXPECT_EQ(a.spl, b.spl) << i;
        EXPECT_EQ(a.avg, b.avg) << i;
        EXPECT_EQ(a.leq, b.leq) << i;
    }
}

class SplLogStore : public ::testing::Test {
protected:
    QString folder() const { return mFolder.path(); }
    QString storePath() const {
        return QDir(folder()).filePath(QString::fromLatin1(KOSPLLogStore::kFileName));
    }
    QString asidePath() const { return storePath() + QStringLiteral(".unreadable"); }

    QTemporaryDir mFolder;
};

} // namespace

// The stored layout, byte for byte: float32 SPL, AVG, LEQ, four zero bytes, float64 seconds since
// 2001, all little-endian.
TEST(SplLogRecords, AreStoredInTheTwentyFourByteLayout) {
    KOSPLLog log;
    log.addSPL(1.0f, -2.0f, 0.5f, VEDate::dateWithTimeIntervalSinceReferenceDate(1.5));
    const QByteArray expected = QByteArray::fromHex("0000803f"           // 1.0f
                                                    "000000c0"           // -2.0f
                                                    "0000003f"           // 0.5f
                                                    "00000000"           // pad
                                                    "000000000000f83f"); // 1.5
    EXPECT_EQ(log.splData().toHex(), expected.toHex());
    const auto back = KOSPLLog::decodeRecords(expected + QByteArray("\x01\x02\x03", 3));
    ASSERT_EQ(back.size(), 1u); // the part record at the end is not a record
    EXPECT_EQ(back[0].time, 1.5);
    EXPECT_EQ(back[0].avg, -2.0f);
    EXPECT_FALSE(back[0].isBelowRange()); // older stores hold zeros there: plain levels
}

// A second below the range keeps the layout: finite levels, its mark in the four bytes at 12.
// A group is below the range only when every measured second of it is.
TEST(SplLogRecords, SecondsBelowTheRangeAreMarkedInTheLayout) {
    KOSPLLog log;
    log.addBelowRange(0.0f, 40.0f, 80.5f, VEDate::dateWithTimeIntervalSinceReferenceDate(1.5));
    const QByteArray expected = QByteArray::fromHex("00000000"           // 0.0f, the floor
                                                    "00002042"           // 40.0f
                                                    "0000a142"           // 80.5f
                                                    "01000000"           // below the range
                                                    "000000000000f83f"); // 1.5
    EXPECT_EQ(log.splData().toHex(), expected.toHex());
    ASSERT_TRUE(log.recordAtIndex(0).isBelowRange());
    log.addGap(VEDate::dateWithTimeIntervalSinceReferenceDate(2.5));
    log.addBelowRange(5.0f, 39.0f, 80.0f, VEDate::dateWithTimeIntervalSinceReferenceDate(3.5));
    log.addSPL(60.0f, 45.0f, 81.0f, VEDate::dateWithTimeIntervalSinceReferenceDate(4.5));
    std::vector<KOSPLRecord> groups;
    log.enumerateDataInRange(0, 4, 3, [&](const KOSPLRecord& group) { groups.push_back(group); });
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_TRUE(groups[0].isBelowRange());
    EXPECT_EQ(groups[0].spl, 5.0f);
    EXPECT_EQ(groups[0].avg, 40.0f);
    EXPECT_FALSE(groups[1].isBelowRange());
}

// A second measured without a calibration is a gap (NaN levels, as any reader of the layout
// takes one) with its mark in the four bytes at 12. A group is uncalibrated only when all its
// seconds are; a measured second in it gives the group its levels.
TEST(SplLogRecords, UncalibratedSecondsAreGapsMarkedInTheLayout) {
    KOSPLLog log;
    log.addUncalibrated(VEDate::dateWithTimeIntervalSinceReferenceDate(1.5));
    const QByteArray expected = QByteArray::fromHex("0000c07f"           // NaN
                                                    "0000c07f"           // NaN
                                                    "0000c07f"           // NaN
                                                    "02000000"           // uncalibrated
                                                    "000000000000f83f"); // 1.5
    EXPECT_EQ(log.splData().toHex(), expected.toHex());
    const KOSPLRecord back = KOSPLLog::decodeRecords(expected)[0];
    EXPECT_TRUE(back.isGap());
    EXPECT_TRUE(back.isUncalibrated());
    EXPECT_FALSE(back.isBelowRange());
    // A gap of an older store (zeros there) is no uncalibrated one.
    log.addGap(VEDate::dateWithTimeIntervalSinceReferenceDate(2.5));
    EXPECT_FALSE(log.recordAtIndex(1).isUncalibrated());

    log.addUncalibrated(VEDate::dateWithTimeIntervalSinceReferenceDate(3.5));
    log.addUncalibrated(VEDate::dateWithTimeIntervalSinceReferenceDate(4.5));
    log.addSPL(60.0f, 45.0f, 81.0f, VEDate::dateWithTimeIntervalSinceReferenceDate(5.5));
    std::vector<KOSPLRecord> groups;
    log.enumerateDataInRange(0, 5, 2, [&](const KOSPLRecord& group) { groups.push_back(group); });
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_TRUE(groups[0].isGap());
    EXPECT_FALSE(groups[0].isUncalibrated()); // with a second of an outage
    EXPECT_TRUE(groups[1].isUncalibrated());
    EXPECT_EQ(groups[1].time, 4.5);
    EXPECT_FALSE(groups[2].isGap());
    EXPECT_EQ(groups[2].spl, 60.0f);
    groups.clear();
    log.enumerateDataInRange(2, 3, 3, [&](const KOSPLRecord& group) { groups.push_back(group); });
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_FALSE(groups[0].isGap());
    EXPECT_FALSE(groups[0].isUncalibrated());
}

// A gap second (the input device was away) is stored as NaN levels and reads back as a gap, a
// second below the range reads back marked with its finite levels, through the store in every
// locale, with the measured seconds around them as they were.
TEST_F(SplLogStore, GapsAndSecondsBelowTheRangeReadBackAsSuch) {
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(locale);
        ScopedLocale scoped(locale);
        if (!scoped.active())
            continue;
        QFile::remove(storePath());
        auto log = makeLog(QStringLiteral("outage"), 2);
        const QDateTime after = log->startDate().addSecs(2);
        log->addGap(after);
        log->addSPL(80.5f, 70.25f, 75.0f, after.addSecs(1));
        log->addBelowRange(0.0f, 69.5f, 74.25f, after.addSecs(2));
        log->addUncalibrated(after.addSecs(3));
        {
            KOSPLLogStore store(folder());
            store.addLog(log);
            ASSERT_TRUE(store.waitUntilSaved());
        }
        KOSPLLogStore store(folder());
        ASSERT_EQ(store.logs().size(), 1u);
        const auto& back = *store.logs()[0];
        ASSERT_EQ(back.length(), 6u);
        EXPECT_FALSE(back.recordAtIndex(1).isGap());
        const KOSPLRecord gap = back.recordAtIndex(2);
        EXPECT_TRUE(gap.isGap());
        EXPECT_FALSE(gap.isUncalibrated());
        EXPECT_TRUE(std::isnan(gap.avg) && std::isnan(gap.leq));
        EXPECT_EQ(gap.time, VEDate::timeIntervalSinceReferenceDate(after));
        EXPECT_EQ(back.recordAtIndex(3).spl, 80.5f);
        EXPECT_FALSE(back.recordAtIndex(3).isGap());
        EXPECT_FALSE(back.recordAtIndex(3).isBelowRange());
        const KOSPLRecord below = back.recordAtIndex(4);
        EXPECT_TRUE(below.isBelowRange());
        EXPECT_EQ(below.spl, 0.0f);
        EXPECT_EQ(below.avg, 69.5f);
        EXPECT_EQ(below.leq, 74.25f);
        const KOSPLRecord uncalibrated = back.recordAtIndex(5);
        EXPECT_TRUE(uncalibrated.isGap());
        EXPECT_TRUE(uncalibrated.isUncalibrated());
        EXPECT_TRUE(std::isnan(uncalibrated.avg) && std::isnan(uncalibrated.leq));
        EXPECT_EQ(uncalibrated.time, VEDate::timeIntervalSinceReferenceDate(after.addSecs(3)));
    }
}

TEST(SplLogRecords, CodesOutsideTheMetersOnesAreRefusedAndChangeNothing) {
    KOSPLLog log;
    ASSERT_TRUE(log.setSpeed(kFast));
    ASSERT_TRUE(log.setWeight(kC));
    for (std::uint32_t code : {0u, 1u, 0x6578706fu /* 'expo' */, kA + 1}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(log.setSpeed(code));
        EXPECT_FALSE(log.setWeight(code));
        EXPECT_EQ(log.speed(), kFast);
        EXPECT_EQ(log.weight(), kC);
    }
    EXPECT_FALSE(log.setSpeed(kA));
    EXPECT_FALSE(log.setWeight(kSlow));
}

// Logs read back as written in every locale, with the keys and types other readers expect; an
// empty log has no start date.
TEST_F(SplLogStore, LogsReadBackAsTheyWereWrittenInEveryLocale) {
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(locale);
        ScopedLocale scoped(locale);
        if (!scoped.active())
            GTEST_SKIP() << locale << " is not available";
        QFile::remove(storePath());
        const auto first = makeLog(QStringLiteral("Bühne 1, 20:00 <Probe> & \"Soundcheck\""), 125);
        const auto second = makeLog(QStringLiteral("empty"), 0, kC, kFast);
        {
            KOSPLLogStore store(folder());
            store.addLog(first);
            store.addLog(second);
            ASSERT_TRUE(store.waitUntilSaved());
        }
        KOSPLLogStore store(folder());
        const auto logs = store.logs();
        ASSERT_EQ(logs.size(), 2u);
        EXPECT_EQ(logs[0]->name(), first->name());
        EXPECT_EQ(logs[0]->weight(), kA);
        EXPECT_EQ(logs[0]->speed(), kSlow);
        expectSameRecords(*logs[0], *first);
        EXPECT_EQ(logs[1]->name(), QStringLiteral("empty"));
        EXPECT_EQ(logs[1]->weight(), kC);
        EXPECT_EQ(logs[1]->speed(), kFast);
        EXPECT_EQ(logs[1]->length(), 0u);

        const auto read = PropertyList::read(storePath());
        ASSERT_TRUE(read.ok()) << read.error.toStdString();
        const QVariantList entries = read.value.toMap().value(QStringLiteral("SplLogs")).toList();
        ASSERT_EQ(entries.size(), 2);
        const QVariantMap entry = entries[0].toMap();
        EXPECT_EQ(entry.value(QStringLiteral("SplLog.splData")).toByteArray(), first->splData());
        EXPECT_EQ(entry.value(QStringLiteral("SplLog.splData")).toByteArray().size(), 125 * 24);
        EXPECT_EQ(entry.value(QStringLiteral("SplLog.Speed")).toULongLong(), kSlow);
        EXPECT_EQ(entry.value(QStringLiteral("SplLog.Weight")).toULongLong(), kA);
        EXPECT_EQ(entry.value(QStringLiteral("SplLog.startDate")).toDateTime().toSecsSinceEpoch(),
                  first->startDate().toSecsSinceEpoch());
        EXPECT_FALSE(entries[1].toMap().contains(QStringLiteral("SplLog.startDate")));
    }
}

// Deleting rewrites the store: a deleted log stays deleted at the next start, even when no log
// was added after it.
TEST_F(SplLogStore, ADeletedLogStaysDeletedAfterARestart) {
    {
        KOSPLLogStore store(folder());
        for (const char* name : {"one", "two", "three"})
            store.addLog(makeLog(QString::fromLatin1(name), 3));
    }
    {
        KOSPLLogStore store(folder());
        ASSERT_EQ(store.countOfLogs(), 3);
        store.removeLog(store.logs()[1]);
        EXPECT_TRUE(store.waitUntilSaved());
    }
    {
        KOSPLLogStore store(folder());
        const auto logs = store.logs();
        ASSERT_EQ(logs.size(), 2u);
        EXPECT_EQ(logs[0]->name(), QStringLiteral("one"));
        EXPECT_EQ(logs[1]->name(), QStringLiteral("three"));
        store.removeLogsAtIndexes({0, 1, 7, -1});
        EXPECT_TRUE(store.waitUntilSaved());
    }
    EXPECT_EQ(KOSPLLogStore(folder()).countOfLogs(), 0);
}

// Entries with a missing or wrong code are skipped with a log line; the rest loads.
TEST_F(SplLogStore, EntriesWithBadCodesAreSkippedAndTheRestLoads) {
    const QVariantMap good = makeLog(QStringLiteral("good"), 2)->dictionaryRepresentation();
    struct Case {
        const char* what;
        const char* key;
        QVariant value;
    };
    const Case cases[] = {
        {"weight 0", "SplLog.Weight", 0},
        {"speed missing", "SplLog.Speed", QVariant()},
        {"speed 'expo'", "SplLog.Speed", qulonglong(0x6578706f)},
        {"weight as text", "SplLog.Weight", QStringLiteral("a_wt")},
        {"weight negative", "SplLog.Weight", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVariantMap bad = good;
        if (c.value.isValid())
            bad.insert(QString::fromLatin1(c.key), c.value);
        else
            bad.remove(QString::fromLatin1(c.key));
        ASSERT_TRUE(PropertyList::write(
            storePath(), QVariantMap{{QStringLiteral("SplLogs"), QVariantList{bad, good}}},
            PlistFormat::Xml));
        const QVariant asRead = PropertyList::read(storePath()).value;
        const QString copyPath = storePath() + QStringLiteral(".skipped-entries");
        QFile::remove(copyPath);
        LogCapture capture;
        KOSPLLogStore store(folder());
        ASSERT_EQ(store.countOfLogs(), 1);
        EXPECT_EQ(store.logs()[0]->name(), QStringLiteral("good"));
        EXPECT_EQ(capture.count("stored SPL log 0 was skipped"), 1);
        EXPECT_FALSE(QFileInfo::exists(asidePath()));

        // The first rewrite drops the skipped entry: it is kept aside first, as read, and only
        // once.
        store.addLog(makeLog(QStringLiteral("new"), 1));
        ASSERT_TRUE(store.waitUntilSaved());
        const PlistReadResult copy = PropertyList::read(copyPath);
        ASSERT_TRUE(copy.ok()) << copy.error.toStdString();
        EXPECT_EQ(copy.value.toMap().value("SplLogs"),
                  QVariantList{asRead.toMap().value("SplLogs").toList().value(0)});
        store.removeLogsAtIndexes({1});
        ASSERT_TRUE(store.waitUntilSaved());
        EXPECT_FALSE(QFileInfo::exists(copyPath + QStringLiteral(".2")));
        EXPECT_EQ(KOSPLLogStore(folder()).countOfLogs(), 1);
    }
}

// A store cut short keeps every whole record before the cut, says so, and is kept aside so the
// next save cannot destroy what was not read.
TEST_F(SplLogStore, ATruncatedStoreLoadsEveryWholeRecordBeforeTheDamage) {
    const auto first = makeLog(QStringLiteral("first"), 40);
    const auto second = makeLog(QStringLiteral("second"), 500, kC, kFast);
    {
        KOSPLLogStore store(folder());
        store.addLog(first);
        store.addLog(second);
    }
    const QByteArray whole = contents(storePath());
    // Cut inside the second log's records, at every offset in a few base64 quadruples so each
    // kind of partial record and partial quadruple is met.
    const qsizetype dataStart = whole.lastIndexOf("<data>") + 6;
    for (qsizetype cut = dataStart + 1000; cut < dataStart + 1040; ++cut) {
        SCOPED_TRACE(cut);
        QFile::remove(asidePath());
        writeBytes(storePath(), whole.left(cut));
        LogCapture capture;
        KOSPLLogStore store(folder());
        const auto logs = store.logs();
        ASSERT_EQ(logs.size(), 2u);
        expectSameRecords(*logs[0], *first);
        EXPECT_EQ(logs[1]->name(), QStringLiteral("second"));
        EXPECT_EQ(logs[1]->speed(), kFast);
        const std::uint64_t kept = logs[1]->length();
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, 500u);
        for (std::uint64_t i = 0; i < kept; ++i) {
            EXPECT_EQ(logs[1]->recordAtIndex(i).spl, second->recordAtIndex(i).spl);
            EXPECT_EQ(logs[1]->recordAtIndex(i).time, second->recordAtIndex(i).time);
        }
        EXPECT_EQ(capture.count("is unreadable"), 1);
        EXPECT_EQ(contents(asidePath()), whole.left(cut));
        EXPECT_FALSE(QFileInfo::exists(storePath()));
    }
}

// Stores that cannot be read at all are kept aside; the list starts empty and the next save
// leaves the kept file alone.
TEST_F(SplLogStore, AnUnreadableStoreIsKeptAside) {
    const QByteArray goodEntry = PropertyList::serialize(
        QVariantMap{
            {QStringLiteral("SplLogs"), QVariantList{makeLog("x", 3)->dictionaryRepresentation()}}},
        PlistFormat::Binary);
    const std::pair<const char*, QByteArray> cases[] = {
        {"not a property list", QByteArray("this is not a store\n")},
        {"an array at the root", PropertyList::serialize(QVariantList{1, 2}, PlistFormat::Xml)},
        {"no log array",
         PropertyList::serialize(QVariantMap{{QStringLiteral("SplLogs"), 3}}, PlistFormat::Xml)},
        {"a binary store cut short", goodEntry.left(goodEntry.size() - 10)},
        {"nested far too deep", "<plist>" + QByteArray("<array>").repeated(20000) +
                                    QByteArray("</array>").repeated(20000) + "</plist>"},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        QFile::remove(asidePath());
        writeBytes(storePath(), bytes);
        LogCapture capture;
        KOSPLLogStore store(folder());
        EXPECT_EQ(store.countOfLogs(), 0);
        EXPECT_EQ(capture.count("is unreadable"), 1);
        EXPECT_EQ(contents(asidePath()), bytes);
        store.addLog(makeLog(QStringLiteral("new"), 1));
        ASSERT_TRUE(store.waitUntilSaved());
        EXPECT_EQ(contents(asidePath()), bytes);
        EXPECT_EQ(KOSPLLogStore(folder()).countOfLogs(), 1);
        QFile::remove(storePath());
    }
}

// A named pipe in the store's place is set aside at once, never waited on, salvage included.
TEST_F(SplLogStore, ANamedPipeInItsPlaceIsKeptAside) {
    ASSERT_EQ(::mkfifo(QFile::encodeName(storePath()).constData(), 0600), 0);
    LogCapture capture;
    KOSPLLogStore store(folder());
    EXPECT_EQ(store.countOfLogs(), 0);
    EXPECT_EQ(capture.count("is a named pipe"), 1);
    struct stat status {};
    ASSERT_EQ(::lstat(QFile::encodeName(asidePath()).constData(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    store.addLog(makeLog(QStringLiteral("new"), 1));
    ASSERT_TRUE(store.waitUntilSaved());
    EXPECT_EQ(KOSPLLogStore(folder()).countOfLogs(), 1);
}

// A store that cannot be written says so, in the log, to the user and to whoever waits for it,
// for as long as it stays unwritten; the list keeps the log.
TEST_F(SplLogStore, AFailedWriteIsLoggedAndAnswered) {
    writeBytes(QDir(folder()).filePath(QStringLiteral("file")), "not a folder");
    KOSPLLogStore store(QDir(folder()).filePath(QStringLiteral("file/sub")));
    LogCapture capture;
    store.addLog(makeLog(QStringLiteral("kept in memory"), 2));
    EXPECT_FALSE(store.waitUntilSaved());
    EXPECT_EQ(capture.count("could not be saved"), 1);
    EXPECT_EQ(store.countOfLogs(), 1);
    EXPECT_TRUE(store.saveProblem().contains(store.path())) << store.saveProblem().toStdString();
    EXPECT_FALSE(store.waitUntilSaved()); // still not on disk
}

// The program's store loads on its writer thread: the list fills in with the stored logs,
// announced once, ahead of a log added meanwhile, and a rewrite asked for during the load never
// writes the partial list over the stored logs.
TEST_F(SplLogStore, ABackgroundLoadKeepsTheStoredLogsAheadOfLogsAddedMeanwhile) {
    {
        KOSPLLogStore store(folder());
        // Long enough that the add below comes while the load still runs.
        store.addLog(makeLog(QStringLiteral("stored long"), 20000));
        store.addLog(makeLog(QStringLiteral("stored short"), 3));
    }
    std::atomic<int> announced{0};
    {
        KOSPLLogStore store(folder(), KOSPLLogStore::Loading::InBackground);
        QObject::connect(&store, &KOSPLLogStore::logsChanged, [&announced] { ++announced; });
        store.addLog(makeLog(QStringLiteral("added"), 2));
        store.waitUntilLoaded();
        EXPECT_TRUE(store.isLoaded());
        const auto logs = store.logs();
        ASSERT_EQ(logs.size(), 3u);
        EXPECT_EQ(logs[0]->name(), QStringLiteral("stored long"));
        EXPECT_EQ(logs[0]->length(), 20000u);
        EXPECT_EQ(logs[1]->name(), QStringLiteral("stored short"));
        EXPECT_EQ(logs[2]->name(), QStringLiteral("added"));
        EXPECT_TRUE(store.waitUntilSaved());
        // One for the add, one for the load.
        EXPECT_EQ(announced.load(), 2);
    }
    const auto after = KOSPLLogStore(folder()).logs();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0]->length(), 20000u);
    EXPECT_EQ(after[2]->name(), QStringLiteral("added"));
}

// Removing by identity takes exactly the logs named, wherever the load put them.
TEST_F(SplLogStore, LogsAreRemovedByIdentity) {
    KOSPLLogStore store(folder());
    const auto a = makeLog(QStringLiteral("a"), 2);
    const auto b = makeLog(QStringLiteral("b"), 2);
    const auto c = makeLog(QStringLiteral("c"), 2);
    for (const auto& log : {a, b, c})
        store.addLog(log);
    store.removeLogs({c, a, makeLog(QStringLiteral("stranger"), 1)});
    ASSERT_EQ(store.logs(), std::vector<KOSPLLogStore::Log>{b});
    ASSERT_TRUE(store.waitUntilSaved());
    const auto after = KOSPLLogStore(folder()).logs();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]->name(), QStringLiteral("b"));
}

// A write that fails (a full disk part-way, a read-only folder) leaves the stored logs as they
// were, tells the user what failed and where, answers false until it is written, and is written
// by the retry once it can be; what it wrote reads back in every locale.
TEST_F(SplLogStore, AFailedWriteIsToldAndWrittenByTheRetry) {
    enum class Fault { FullDisk, ReadOnlyFolder };
    for (const Fault fault : {Fault::FullDisk, Fault::ReadOnlyFolder}) {
        for (const char* locale : {"C", "de_DE.UTF-8"}) {
            const char* what = fault == Fault::FullDisk ? "full disk" : "read-only folder";
            SCOPED_TRACE(std::string(what) + ", " + locale);
            ScopedLocale scoped(locale);
            if (!scoped.active())
                continue;
            QFile::remove(storePath());
            const auto old = makeLog(QStringLiteral("old"), 3);
            {
                KOSPLLogStore first(folder());
                first.addLog(old);
                ASSERT_TRUE(first.waitUntilSaved());
            }
            const QByteArray before = contents(storePath());
            KOSPLLogStore store(folder());
            std::atomic<int> announced{0};
            QObject::connect(&store, &KOSPLLogStore::saveProblemChanged,
                             [&announced] { ++announced; });
            const auto big = makeLog(QStringLiteral("Bühne, 21:00"), 2000);
            {
                std::unique_ptr<koru::test::ScopedFileSizeLimit> limit;
                std::unique_ptr<koru::test::ScopedReadOnlyFolder> readOnly;
                if (fault == Fault::FullDisk) {
                    limit = std::make_unique<koru::test::ScopedFileSizeLimit>(4096);
                    ASSERT_TRUE(limit->active());
                } else {
                    readOnly = std::make_unique<koru::test::ScopedReadOnlyFolder>(folder());
                    ASSERT_TRUE(readOnly->active());
                }
                LogCapture capture;
                store.addLog(big);
                EXPECT_FALSE(store.waitUntilSaved());
                EXPECT_EQ(capture.count("could not be saved"), 1);
                EXPECT_TRUE(store.saveProblem().contains(storePath()))
                    << store.saveProblem().toStdString();
                // A retry while the fault lasts fails again, and says so no second time.
                store.retryFailedWrites();
                EXPECT_FALSE(store.waitUntilSaved());
                EXPECT_EQ(announced, 1);
                EXPECT_EQ(contents(storePath()), before);
            }
            store.retryFailedWrites();
            EXPECT_TRUE(store.waitUntilSaved());
            EXPECT_TRUE(store.saveProblem().isEmpty());
            EXPECT_EQ(announced, 2);
            const auto back = KOSPLLogStore(folder()).logs();
            ASSERT_EQ(back.size(), 2u);
            expectSameRecords(*back[0], *old);
            EXPECT_EQ(back[1]->name(), big->name());
            expectSameRecords(*back[1], *big);
        }
    }
}

// Through an injected writer that fails as a full disk does: a checkpoint that cannot be written
// makes waitUntilSaved() false and is told, until it is written again; the finished log's store
// written at last takes its place.
TEST_F(SplLogStore, AFailedCheckpointIsAnsweredUntilItIsWritten) {
    std::atomic<bool> full{false};
    KOSPLLogStore::FileAccess access = KOSPLLogStore::defaultFileAccess();
    const auto write = access.write;
    access.write = [&full, write](const QString& path, const QVariant& value, PlistFormat format,
                                  QString* error) {
        if (full.load()) {
            *error = path + QStringLiteral(": No space left on device");
            return false;
        }
        return write(path, value, format, error);
    };
    KOSPLLogStore store(folder(), KOSPLLogStore::Loading::Now, access);
    const auto running = makeLog(QStringLiteral("running"), 5);
    full = true;
    store.checkpointRunningLog(running);
    EXPECT_FALSE(store.waitUntilSaved());
    EXPECT_TRUE(store.saveProblem().contains(store.runningFolder()))
        << store.saveProblem().toStdString();
    EXPECT_TRUE(store.saveProblem().contains(QStringLiteral("No space left on device")));
    EXPECT_FALSE(store.waitUntilSaved()); // the truth, not once
    full = false;
    store.retryFailedWrites();
    EXPECT_TRUE(store.waitUntilSaved());
    EXPECT_TRUE(store.saveProblem().isEmpty());
    QDir runningDir(store.runningFolder());
    EXPECT_EQ(runningDir.entryList({QStringLiteral("*.plist")}, QDir::Files).size(), 1);

    // Failing again, then the log finished: once the store holding it is written, the failed
    // checkpoint is no loss any more.
    full = true;
    store.checkpointRunningLog(running);
    EXPECT_FALSE(store.waitUntilSaved());
    full = false;
    store.addLog(running);
    EXPECT_TRUE(store.waitUntilSaved());
    EXPECT_TRUE(store.saveProblem().isEmpty());
}

// A load that throws (memory running out on a hostile file) keeps the file aside before anything
// is written: the next finished log does not replace the older ones, which stay in the kept file.
// A crashed run's copy whose read throws is set aside too.
TEST_F(SplLogStore, AStoreWhoseLoadThrowsIsKeptAsideAndNeverRewritten) {
    const auto a = makeLog(QStringLiteral("a"), 4);
    const auto b = makeLog(QStringLiteral("b"), 7);
    {
        KOSPLLogStore first(folder());
        first.addLog(a);
        first.addLog(b);
        ASSERT_TRUE(first.waitUntilSaved());
    }
    const QByteArray before = contents(storePath());
    for (const auto loading : {KOSPLLogStore::Loading::Now, KOSPLLogStore::Loading::InBackground}) {
        SCOPED_TRACE(loading == KOSPLLogStore::Loading::Now ? "now" : "in the background");
        QFile::remove(asidePath());
        writeBytes(storePath(), before);
        // A running log's copy left by a crashed run, read by the same reader.
        const QDir running(QDir(folder()).filePath(KOSPLLogStore::kRunningFolderName));
        ASSERT_TRUE(running.mkpath(QStringLiteral(".")));
        const QString copy = running.filePath(QStringLiteral("left.plist"));
        QFile::remove(copy + QStringLiteral(".unreadable"));
        writeBytes(copy, "left by a crash");
        KOSPLLogStore::FileAccess access = KOSPLLogStore::defaultFileAccess();
        access.read = [](const QString&) -> koru::platform::PlistReadResult {
            throw std::bad_alloc();
        };
        LogCapture capture;
        {
            KOSPLLogStore store(folder(), loading, access);
            store.waitUntilLoaded();
            EXPECT_EQ(store.countOfLogs(), 0);
            EXPECT_EQ(capture.count("store " + storePath().toStdString() + " could not be read"),
                      1);
            EXPECT_EQ(contents(asidePath()), before);
            EXPECT_FALSE(QFile::exists(copy));
            EXPECT_EQ(contents(copy + QStringLiteral(".unreadable")), "left by a crash");
            store.addLog(makeLog(QStringLiteral("new"), 2));
            ASSERT_TRUE(store.waitUntilSaved());
        }
        EXPECT_EQ(contents(asidePath()), before);
        const auto kept = PropertyList::read(asidePath());
        ASSERT_TRUE(kept.ok()) << kept.error.toStdString();
        const QVariantList entries = kept.value.toMap().value(QStringLiteral("SplLogs")).toList();
        ASSERT_EQ(entries.size(), 2);
        QString reason;
        const auto keptB = KOSPLLog::fromDictionary(entries[1].toMap(), &reason);
        ASSERT_NE(keptB, nullptr) << reason.toStdString();
        expectSameRecords(*keptB, *b);
        const auto now = KOSPLLogStore(folder()).logs();
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(now[0]->name(), QStringLiteral("new"));
    }
}

namespace {

// A binary store as the library writes it, with `hole` zero bytes after its header: the objects
// move along, their offsets with them. Written sparse, the hole takes no disk.
void writeWithHole(const QString& path, const QVariant& store, qint64 hole) {
    const QByteArray bytes = PropertyList::serialize(store, PlistFormat::Binary);
    ASSERT_TRUE(bytes.startsWith("bplist00"));
    const auto number = [&bytes](qsizetype at, int width) {
        quint64 value = 0;
        for (int i = 0; i < width; ++i)
            value = (value << 8) | quint8(bytes[at + i]);
        return value;
    };
    const qsizetype trailer = bytes.size() - 32;
    const int offsetSize = quint8(bytes[trailer + 6]);
    const quint64 count = number(trailer + 8, 8);
    const quint64 tableAt = number(trailer + 24, 8);
    const auto bigEndian64 = [](QByteArray& out, quint64 value) {
        for (int shift = 56; shift >= 0; shift -= 8)
            out.append(char((value >> shift) & 0xFF));
    };
    QByteArray tail = bytes.mid(8, qsizetype(tableAt) - 8);
    const quint64 newTableAt = quint64(hole) + tableAt;
    for (quint64 i = 0; i < count; ++i)
        bigEndian64(tail, number(qsizetype(tableAt + i * quint64(offsetSize)), offsetSize) +
                              quint64(hole));
    tail.append(bytes.mid(trailer, 6));
    tail.append(char(8)); // offset size
    tail.append(bytes[trailer + 7]);
    tail.append(bytes.mid(trailer + 8, 16));
    bigEndian64(tail, newTableAt);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write("bplist00"), 8);
    ASSERT_TRUE(file.seek(8 + hole));
    ASSERT_EQ(file.write(tail), tail.size());
}

qint64 realBytes(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_blocks) * 512
                                                                   : -1;
}

} // namespace

// A sparse store: its holes cost no disk and buy no room. One name shared by hundreds of entries
// expands far past what the objects hold and is refused (the file kept aside, never copied);
// honest entries behind a hole load; entries that cannot be read are kept aside alone, not with
// a copy of the whole file.
TEST_F(SplLogStore, ASparseStoreIsBoundByWhatItHolds) {
    constexpr qint64 kHole = qint64(128) << 20;
    const QString sharedName(256 << 10, QChar(u'n'));
    struct Case {
        const char* what;
        int shared; // entries all named sharedName
        int good;   // entries of their own
        int bad;    // entries with a wrong code
        qsizetype loaded;
        bool keptAside;
    };
    const Case cases[] = {
        {"one long name shared by 400 entries", 400, 0, 0, 0, true},
        {"honest entries behind a hole", 0, 3, 0, 3, false},
        {"honest and unreadable entries behind a hole", 0, 2, 2, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(folder()).removeRecursively();
        QDir().mkpath(folder());
        QVariantList entries;
        for (int i = 0; i < c.shared; ++i) {
            QVariantMap entry = makeLog(QStringLiteral("x"), 0)->dictionaryRepresentation();
            entry.insert(QStringLiteral("SplLog.name"), sharedName);
            entries.append(entry);
        }
        for (int i = 0; i < c.good; ++i)
            entries.append(
                makeLog(QStringLiteral("good %1").arg(i), 10 + i)->dictionaryRepresentation());
        for (int i = 0; i < c.bad; ++i) {
            QVariantMap entry =
                makeLog(QStringLiteral("bad %1").arg(i), 5)->dictionaryRepresentation();
            entry.insert(QStringLiteral("SplLog.Speed"), qulonglong(i + 1));
            entries.append(entry);
        }
        writeWithHole(storePath(), QVariantMap{{QStringLiteral("SplLogs"), entries}}, kHole);
        ASSERT_LT(realBytes(storePath()), qint64(4) << 20);

        KOSPLLogStore store(folder());
        EXPECT_EQ(store.countOfLogs(), c.loaded);
        EXPECT_EQ(QFileInfo::exists(asidePath()), c.keptAside);
        store.addLog(makeLog(QStringLiteral("new"), 1));
        ASSERT_TRUE(store.waitUntilSaved()) << store.saveProblem().toStdString();
        EXPECT_EQ(KOSPLLogStore(folder()).countOfLogs(), c.loaded + 1);

        const QString copyPath = storePath() + QStringLiteral(".skipped-entries");
        EXPECT_EQ(QFileInfo::exists(copyPath), c.bad > 0);
        if (c.bad > 0) {
            const PlistReadResult copy = PropertyList::read(copyPath);
            ASSERT_TRUE(copy.ok()) << copy.error.toStdString();
            EXPECT_EQ(copy.value.toMap().value("SplLogs").toList().size(), c.bad);
            EXPECT_LT(QFileInfo(copyPath).size(), qint64(1) << 20);
        }
        // Nothing on the disk grew by the hole.
        for (const QString& name : QDir(folder()).entryList(QDir::Files))
            EXPECT_LT(realBytes(QDir(folder()).filePath(name)), qint64(8) << 20)
                << name.toStdString();
    }
}

namespace {

long peakResidentMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

} // namespace

// A store of the largest size taken, all but its first bytes a hole (a sparse copy, or zeros where
// a crash left no data): it is kept aside, unread past what tells it is no store. Read whole, and
// read again for what could be salvaged, it cost several times its size in memory and minutes.
TEST_F(SplLogStore, ALargeStoreOfZerosIsSetAsideUnread) {
    constexpr qint64 kSize = (qint64(1) << 30) - 4096;
    const struct Case {
        const char* what;
        QByteArray head;
    } cases[] = {
        {"zeros", {}},
        {"a binary header, then zeros", "bplist00"},
        {"an XML store's first lines, then zeros",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t"
         "<key>SplLogs</key>\n\t<array>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(folder()).removeRecursively();
        QDir().mkpath(folder());
        {
            QFile file(storePath());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(file.write(c.head), c.head.size());
            ASSERT_TRUE(file.resize(kSize));
        }
        const long before = peakResidentMegabytes();
        KOSPLLogStore store(folder());
        EXPECT_EQ(store.countOfLogs(), 0);
        EXPECT_LT(peakResidentMegabytes() - before, 256);
        EXPECT_TRUE(QFileInfo::exists(asidePath()));
        EXPECT_EQ(QFileInfo(asidePath()).size(), kSize);
        store.addLog(makeLog(QStringLiteral("new"), 1));
        ASSERT_TRUE(store.waitUntilSaved()) << store.saveProblem().toStdString();
        EXPECT_EQ(KOSPLLogStore(folder()).countOfLogs(), 1);
    }
}

// A store of many entries that cannot be read tells the first few and their count, not a line
// each; every one is still kept aside for the user.
TEST_F(SplLogStore, ManySkippedLogsAreCountedNotToldEach) {
    QVariantList entries;
    for (int i = 0; i < 1000; ++i) {
        QVariantMap bad = makeLog(QStringLiteral("bad %1").arg(i), 2)->dictionaryRepresentation();
        bad.insert(QStringLiteral("SplLog.Weight"), 0);
        entries.append(bad);
    }
    entries.append(makeLog(QStringLiteral("good"), 2)->dictionaryRepresentation());
    ASSERT_TRUE(PropertyList::write(storePath(), QVariantMap{{QStringLiteral("SplLogs"), entries}},
                                    PlistFormat::Binary));
    LogCapture capture;
    KOSPLLogStore store(folder());
    EXPECT_EQ(store.countOfLogs(), 1);
    EXPECT_EQ(capture.count("was skipped"), 5);
    EXPECT_EQ(capture.count("995 more stored SPL logs were skipped (1000 in all)"), 1);
    store.addLog(makeLog(QStringLiteral("new"), 1));
    ASSERT_TRUE(store.waitUntilSaved());
    const PlistReadResult copy =
        PropertyList::read(storePath() + QStringLiteral(".skipped-entries"));
    ASSERT_TRUE(copy.ok()) << copy.error.toStdString();
    EXPECT_EQ(copy.value.toMap().value("SplLogs").toList().size(), 1000);
}
