#include "DesktopSession.h"

#include "platform/plist/PropertyList.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QStandardPaths>
#include <QThread>
#include <QTimeZone>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>

#include <signal.h>

namespace {

using namespace koru::test;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;

// A checkpoint every 5 s and a record a second: a crash may cost this much of a log, no more.
constexpr double kMostSecondsLost = 10.0;
// Long enough for two checkpoints.
constexpr int kLoggingMs = 13000;

// Seconds since 2001-01-01 00:00:00 UTC, the records' own time base.
double wallClock() {
    static const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    return double(reference.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
}

struct Record {
    float spl = 0.0f;
    double time = 0.0;
};

// A stored log's records: 24 bytes each, SPL at 0, the time (a little-endian double) at 16.
std::vector<Record> recordsOf(const QByteArray& data) {
    std::vector<Record> records;
    for (qsizetype at = 0; at + 24 <= data.size(); at += 24) {
        records.push_back({qFromLittleEndian<float>(data.constData() + at),
                           qFromLittleEndian<double>(data.constData() + at + 16)});
    }
    return records;
}

using SplLogCrash = XdotoolDesktopTest;

// An SPL meter logs the virtual input while KORU is killed, as a crash or a power cut would
// end it. At the next start the log is in the store, marked as ended by the crash, missing at
// most the last seconds, and its records lie one wall-clock second apart, when they were taken.
TEST_F(SplLogCrash, ALogRunningWhenKoruIsKilledIsInTheStoreAtTheNextStart) {
    ASSERT_TRUE(account.acceptLicence());
    // Calibrated for the virtual input, whose first channel carries a steady sine: the meter
    // reads 100 dB every second, far above the level below which a second is logged empty.
    QVariantMap meter = sessionInstrument("KOSplController", "SPL Meter 1");
    meter.insert("SPL.Calib", 100.0);
    meter.insert("SPL.CalibratedAudioDevice", "Virtual Input");
    meter.insert("SPL.CalibratedDeviceUUID", "virtual:Virtual Input");
    const QString session = account.folder("home") + "/logging.kosession";
    ASSERT_TRUE(PropertyList::write(
        session,
        QVariantMap{{"KORU.ActiveInstruments", QVariantList{meter}},
                    {"KORU.AudioDevice.Settings",
                     QVariantMap{{"AudioDevice.UID", "virtual:Virtual Input"}}}},
        PlistFormat::Xml));
    const QString data = account.folder("data") + "/KORU";
    const QDir running(data + "/spllogs-running");
    const QString store = data + "/spllogs.plist";

    QProcess koru;
    startKoruShowing(koru, account, display.name(), windows, {session}, "SPL Meter 1");
    if (HasFatalFailure())
        return;

    const auto run = [&](const QStringList& arguments) {
        return runXdotool(display.name(), arguments);
    };
    // Start Log from the meter's menu, the second item of the menu its window opens on a right
    // click.
    const QString meterWindow = run({"search", "--name", "^SPL Meter 1$"}).section('\n', 0, 0);
    ASSERT_FALSE(meterWindow.isEmpty());
    run({"mousemove", "--window", meterWindow, "40", "40", "click", "3"});
    ASSERT_NE(windows.nextMappedWindow(kStartTimeoutMs).first, 0u) << "no menu came";
    run({"key", "Down", "Down"});
    const double loggingFrom = wallClock();
    run({"key", "Return"});

    // The log is logging once its first checkpoint is on disk.
    for (QDeadlineTimer deadline(kStartTimeoutMs);
         running.entryList({"*.plist"}, QDir::Files).isEmpty();) {
        ASSERT_FALSE(deadline.hasExpired()) << "no checkpoint of the log was written; KORU said:\n"
                                            << koru.readAll().toStdString();
        ASSERT_EQ(koru.state(), QProcess::Running) << koru.readAll().toStdString();
        QThread::msleep(50);
    }
    const qint64 logged = qint64((wallClock() - loggingFrom) * 1000.0);
    if (logged < kLoggingMs)
        QThread::msleep(static_cast<unsigned long>(kLoggingMs - logged));
    ::kill(pid_t(koru.processId()), SIGKILL);
    const double killedAt = wallClock();
    ASSERT_TRUE(koru.waitForFinished(kStartTimeoutMs));
    // What the killed run said: a gap amid the levels is judged against it.
    const std::string killedRunSaid = koru.readAll().toStdString();

    // The next start takes the checkpoint into the store, then drops it.
    koru.start(QStringLiteral(KORU_PROGRAM), {});
    ASSERT_TRUE(koru.waitForStarted(kStartTimeoutMs));
    QVariantList logs;
    for (QDeadlineTimer deadline(kStartTimeoutMs);
         logs.isEmpty() || !running.entryList({"*.plist"}, QDir::Files).isEmpty();) {
        ASSERT_FALSE(deadline.hasExpired()) << "the log never reached the store; KORU said:\n"
                                            << koru.readAll().toStdString();
        ASSERT_EQ(koru.state(), QProcess::Running) << koru.readAll().toStdString();
        QThread::msleep(50);
        logs = PropertyList::read(store).value.toMap().value("SplLogs").toList();
    }
    // The question about the interrupted session is open; a quit ends KORU from it.
    koru.terminate();
    ASSERT_TRUE(koru.waitForFinished(kStartTimeoutMs)) << "KORU did not quit";
    EXPECT_EQ(koru.exitCode(), 0) << koru.readAll().toStdString();

    ASSERT_EQ(logs.size(), 1);
    const QVariantMap log = logs.front().toMap();
    EXPECT_TRUE(log.value("SplLog.EndedByCrash").toBool());
    EXPECT_TRUE(log.value("SplLog.name").toString().startsWith("New SPL Log"));
    const std::vector<Record> records = recordsOf(log.value("SplLog.splData").toByteArray());
    ASSERT_GE(records.size(), 3u);
    // The first second's record is stamped at its end.
    EXPECT_GE(records.front().time - 1.0, loggingFrom - 0.5);
    EXPECT_LE(records.front().time - 1.0, loggingFrom + 2.0);
    // No record is ahead of the clock, and the kill cost at most the last seconds.
    EXPECT_LE(records.back().time, killedAt + 0.5);
    EXPECT_LE(killedAt - records.back().time, kMostSecondsLost);
    for (std::size_t i = 1; i < records.size(); ++i)
        EXPECT_NEAR(records[i].time - records[i - 1].time, 1.0, 1e-6) << "record " << i;
    // Each second holds the level measured in it. The meter's first seconds may come before its
    // first level (the input still starting): those are gaps, never a later level copied back;
    // from the first level on, every second has its own.
    std::size_t first = 0;
    while (first < records.size() && std::isnan(records[first].spl))
        ++first;
    EXPECT_LE(first, 5u) << "the meter measured nothing for " << first << " seconds";
    ASSERT_GE(records.size() - first, 3u);
    for (std::size_t i = first; i < records.size(); ++i)
        EXPECT_NEAR(records[i].spl, 100.0f, 1.0f)
            << "record " << i << " of " << records.size() << "; KORU said:\n"
            << killedRunSaid;
}

} // namespace
