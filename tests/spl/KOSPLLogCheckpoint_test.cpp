#include "platform/plist/PropertyList.h"
#include "spl/KOSPLLog.h"
#include "spl/KOSPLLogStore.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "utility/VEDate.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using koru::platform::PropertyList;
using koru::test::LogCapture;
using koru::test::ScopedLocale;

namespace {

constexpr std::uint32_t kFast = 1717662580;
constexpr std::uint32_t kC = 1667200884;

std::shared_ptr<KOSPLLog> runningLog(const QString& name) {
    auto log = std::make_shared<KOSPLLog>();
    log->setName(name);
    log->setSpeed(kFast);
    log->setWeight(kC);
    return log;
}

void addSeconds(KOSPLLog& log, int count) {
    for (int i = 0; i < count; ++i) {
        const double second = 8e8 + double(log.length());
        log.addSPL(80.25f, 79.5f, 81.0f, VEDate::dateWithTimeIntervalSinceReferenceDate(second));
    }
}

QStringList runningFiles(const KOSPLLogStore& store) {
    return QDir(store.runningFolder()).entryList({QStringLiteral("*.plist")}, QDir::Files);
}

// A log being recorded is kept on disk beside the store. When its program ends without finishing
// it, the next store lists it after the stored logs, marked as ended by a crash, with every
// record kept until then, and keeps that mark; the kept copy goes once the store holds the log.
// A store opened while the recording program still runs leaves the log to it.
TEST(KOSPLLogCheckpoint, ALogRecordedWhenTheProgramEndsIsFoundMarkedByTheNextStore) {
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(locale);
        ScopedLocale scoped(locale);
        if (!scoped.active())
            continue;
        QTemporaryDir folder;
        const auto finished = runningLog(QStringLiteral("Monday"));
        addSeconds(*finished, 3);
        const auto running = runningLog(QStringLiteral("Tuesday"));
        {
            KOSPLLogStore recording(folder.path());
            recording.addLog(finished);
            addSeconds(*running, 4);
            recording.checkpointRunningLog(running);
            ASSERT_TRUE(recording.waitUntilSaved());
            ASSERT_EQ(runningFiles(recording).size(), 1);
            {
                // The recording program still runs: the log is its own.
                KOSPLLogStore other(folder.path());
                EXPECT_EQ(other.countOfLogs(), 1);
            }
            addSeconds(*running, 6);
            recording.checkpointRunningLog(running);
            ASSERT_TRUE(recording.waitUntilSaved());
            addSeconds(*running, 2); // after the last checkpoint: lost with the program
            EXPECT_EQ(recording.countOfLogs(), 1);
        } // the program ends without finishing the log

        LogCapture log;
        KOSPLLogStore next(folder.path());
        ASSERT_TRUE(next.waitUntilSaved());
        ASSERT_EQ(next.countOfLogs(), 2);
        const auto found = next.logs()[1];
        EXPECT_EQ(found->name(), "Tuesday");
        EXPECT_TRUE(found->endedByCrash());
        EXPECT_FALSE(next.logs()[0]->endedByCrash());
        EXPECT_EQ(found->weight(), kC);
        ASSERT_EQ(found->length(), 10u);
        EXPECT_EQ(KOSPLLog::encodeRecords(found->copyRecords(0, 10)),
                  KOSPLLog::encodeRecords(running->copyRecords(0, 10)));
        EXPECT_EQ(log.count("was being recorded when the program ended; 10 records were kept"), 1);
        EXPECT_TRUE(runningFiles(next).isEmpty());

        // The mark stays with the log.
        KOSPLLogStore later(folder.path());
        ASSERT_EQ(later.countOfLogs(), 2);
        EXPECT_TRUE(later.logs()[1]->endedByCrash());
        EXPECT_EQ(later.logs()[1]->length(), 10u);
    }
}

// A log that is finished normally leaves no kept copy and no mark; a kept copy that cannot be
// read is set aside, and the stored logs load as before.
TEST(KOSPLLogCheckpoint, AFinishedLogLeavesNothingBehindAndADamagedCopyIsSetAside) {
    QTemporaryDir folder;
    const auto log = runningLog(QStringLiteral("Wednesday"));
    {
        KOSPLLogStore store(folder.path());
        addSeconds(*log, 5);
        store.checkpointRunningLog(log);
        addSeconds(*log, 5);
        store.addLog(log);
        ASSERT_TRUE(store.waitUntilSaved());
        EXPECT_TRUE(runningFiles(store).isEmpty());
        EXPECT_TRUE(QDir(store.runningFolder()).entryList({"*.lock"}, QDir::Files).isEmpty());
    }
    KOSPLLogStore again(folder.path());
    ASSERT_EQ(again.countOfLogs(), 1);
    EXPECT_FALSE(again.logs()[0]->endedByCrash());
    EXPECT_EQ(again.logs()[0]->length(), 10u);

    const QString damaged = QDir(again.runningFolder()).filePath("damaged.plist");
    QFile file(damaged);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<?xml version=\"1.0\"?><plist><dict><key>SplLog.name</key>");
    file.close();
    LogCapture captured;
    KOSPLLogStore afterDamage(folder.path());
    EXPECT_EQ(afterDamage.countOfLogs(), 1);
    EXPECT_EQ(captured.count("left by an earlier run could not be read"), 1);
    EXPECT_FALSE(QFile::exists(damaged));
    EXPECT_EQ(QDir(afterDamage.runningFolder()).entryList({"damaged.plist*"}, QDir::Files).size(),
              1);
}

} // namespace
