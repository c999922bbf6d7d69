#include "DesktopSession.h"

#include "platform/plist/PropertyList.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

#include <signal.h>

namespace {

using namespace koru::test;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;

constexpr int kRecordings = 100000;
constexpr int kUnknownInstruments = 200000;
// A quit asked during start ends the program within a second; the margin is for a busy machine.
constexpr int kQuitDuringStartMs = 3000;
// What the start may take in memory with both files read.
constexpr qint64 kMaxPeakBytes = qint64(1) << 30;

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The highest resident memory the process has had so far, in bytes; 0 when it cannot be read.
qint64 peakMemory(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLongLong() * 1024;
    return 0;
}

// A user of many years: the recordings list holds 100,000 takes (deleted since: the list keeps
// them), and the automatic session of the last run lists 200,000 instruments of a kind this
// program does not know (a later version's, say). The run that wrote the session quit cleanly.
class StartUpReads : public DesktopTest {
protected:
    void SetUp() override {
        DesktopTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_TRUE(PropertyList::write(
            account.defaultsFile(), QVariantMap{{"sla_accept", true}, {"LastSessionID", kLastRun}},
            PlistFormat::Xml));
        QVariantList takes;
        takes.reserve(kRecordings);
        for (int i = 0; i < kRecordings; ++i)
            takes.append(
                QVariantMap{{"path", QStringLiteral("/nowhere/takes/take %1.wav").arg(i)}});
        ASSERT_TRUE(PropertyList::write(recordingsPath(), QVariantMap{{"recordings", takes}},
                                        PlistFormat::Xml));
        QVariantList instruments;
        instruments.reserve(kUnknownInstruments);
        for (int i = 0; i < kUnknownInstruments; ++i)
            instruments.append(QVariantMap{{"KOType", "KOLaterVersionController"}});
        ASSERT_TRUE(PropertyList::write(sessionPath(),
                                        QVariantMap{{"KORU.ActiveInstruments", instruments},
                                                    {"KORU.MainWindow.Visible", true},
                                                    {"KORU.SessionID", kLastRun}},
                                        PlistFormat::Xml));
        recordings = fileBytes(recordingsPath());
        session = fileBytes(sessionPath());
        filesBefore = filesBelow(account.folder("data"));
    }

    QString recordingsPath() const { return account.folder("data") + "/KORU/recordings.plist"; }
    QString sessionPath() const { return account.folder("data") + "/KORU/lastsession.kosession"; }
    QString logPath() const { return account.folder("state") + "/KORU/KORU.log"; }
    QString logText() const { return QString::fromUtf8(fileBytes(logPath())); }
    QString rememberedRun() const {
        return PropertyList::read(account.defaultsFile())
            .value.toMap()
            .value("LastSessionID")
            .toString();
    }
    void launch() {
        koru.setProcessEnvironment(account.environment(display.name()));
        koru.setProcessChannelMode(QProcess::MergedChannels);
        koru.start(QStringLiteral(KORU_PROGRAM), {});
        ASSERT_TRUE(koru.waitForStarted(kStartTimeoutMs));
    }
    void expectCleanEnd(int withinMs) {
        ASSERT_TRUE(koru.waitForFinished(withinMs)) << "KORU did not quit; log:\n"
                                                    << logText().toStdString();
        const std::string output = koru.readAll().toStdString();
        EXPECT_EQ(koru.exitStatus(), QProcess::NormalExit) << output;
        EXPECT_EQ(koru.exitCode(), 0) << output;
    }

    static constexpr const char* kLastRun = "7E57E57E-0000-4000-8000-000000000001";
    QByteArray recordings;
    QByteArray session;
    QStringList filesBefore;
    QProcess koru;
};

// Both lists are read at start in time and memory in proportion to their size (they took the
// square of their length: the window never came), the instruments of the unknown kind are told
// in one line, not one line each, and the quit saves a session without them, the file as it
// was kept beside. The recordings list, unchanged, is not written.
TEST_F(StartUpReads, LongListsStillLetTheWindowComeAndAreToldInOneLine) {
    QElapsedTimer started;
    started.start();
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(waitForWindow(windows, "KORU", kStartTimeoutMs))
        << "no main window after " << started.elapsed() << " ms; log:\n"
        << logText().toStdString();
    const qint64 windowAfter = started.elapsed();
    for (const QDeadlineTimer deadline(kStartTimeoutMs); rememberedRun() == kLastRun;) {
        ASSERT_FALSE(deadline.hasExpired()) << "start-up never finished";
        ASSERT_EQ(koru.state(), QProcess::Running) << koru.readAll().toStdString();
        QThread::msleep(20);
    }
    const qint64 peak = peakMemory(koru.processId());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, kMaxPeakBytes);
    const QString log = logText();
    EXPECT_EQ(log.count("200000 instrument entries of a kind this program does not know skipped "
                        "(\"KOLaterVersionController\")"),
              1)
        << log.toStdString();
    EXPECT_LT(log.count('\n'), 100) << log.toStdString();

    koru.terminate();
    ASSERT_NO_FATAL_FAILURE(expectCleanEnd(kStartTimeoutMs));
    EXPECT_EQ(fileBytes(recordingsPath()), recordings);
    EXPECT_EQ(fileBytes(sessionPath() + ".skipped-entries"), session);
    // The run's session, under its device's name, holds none of them.
    QStringList written = filesBelow(account.folder("data") + "/KORU");
    written.removeIf(
        [&](const QString& path) { return !path.endsWith(".kosession") || path == sessionPath(); });
    ASSERT_EQ(written.size(), 1) << written.join(' ').toStdString();
    const QVariantMap saved = PropertyList::read(written.front()).value.toMap();
    EXPECT_TRUE(saved.value("KORU.ActiveInstruments").toList().isEmpty());
    EXPECT_EQ(saved.value("KORU.SessionID").toString(), rememberedRun());
    std::cout << "[ figures  ] main window after " << windowAfter << " ms, peak memory "
              << peak / (1 << 20) << " MB" << std::endl;
}

// A quit (a session manager's SIGTERM) while the lists are read at start ends KORU within a
// second, cleanly: nothing read only in part is written back, nothing is moved aside, and the
// defaults still name the run that wrote the session, so the next start reads it without asking.
TEST_F(StartUpReads, AQuitWhileTheListsAreReadEndsAtOnceAndLeavesThem) {
    ASSERT_NO_FATAL_FAILURE(launch());
    // The log opens just before the files are read.
    for (const QDeadlineTimer deadline(kStartTimeoutMs); !QFileInfo::exists(logPath());) {
        ASSERT_FALSE(deadline.hasExpired()) << "KORU never opened its log";
        ASSERT_EQ(koru.state(), QProcess::Running) << koru.readAll().toStdString();
        QThread::msleep(5);
    }
    QElapsedTimer quitting;
    quitting.start();
    ASSERT_EQ(::kill(pid_t(koru.processId()), SIGTERM), 0);
    ASSERT_NO_FATAL_FAILURE(expectCleanEnd(kStartTimeoutMs));
    const qint64 quitAfter = quitting.elapsed();
    EXPECT_LT(quitAfter, kQuitDuringStartMs) << logText().toStdString();
    EXPECT_EQ(fileBytes(recordingsPath()), recordings);
    EXPECT_EQ(fileBytes(sessionPath()), session);
    // No copy of either file kept aside: neither was taken for damaged or rewritten.
    for (const QString& file : filesBelow(account.folder("data"))) {
        const bool theirs = file.contains("recordings.plist") || file.contains("lastsession");
        EXPECT_TRUE(!theirs || filesBefore.contains(file)) << file.toStdString();
    }
    EXPECT_EQ(rememberedRun(), kLastRun);
    std::cout << "[ figures  ] ended " << quitAfter << " ms after the signal" << std::endl;
}

} // namespace
