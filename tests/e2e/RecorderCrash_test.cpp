#include "DesktopSession.h"

#include "platform/audiofile/AudioFileReader.h"
#include "platform/plist/PropertyList.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QtEndian>

#include <gtest/gtest.h>

#include <signal.h>

namespace {

using namespace koru::test;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;

// A take of a few header updates' worth of audio (the recorder brings the header up to date
// every 131,072 frames), so the header on disk lags the audio when the kill comes.
constexpr qint64 kTakeBytes = 4 * 1024 * 1024;

QVariantMap listedTake(const QString& store) {
    return PropertyList::read(store).value.toMap().value("recordings").toList().value(0).toMap();
}

// A recorder records the virtual input while KORU is killed, as a crash, the OOM killer or a
// power cut would end it. At the next start the take is listed as ended by a crash, its header
// names the audio on disk to the last whole frame, and the log says so once.
TEST(RecorderCrash, ATakeRunningWhenKoruIsKilledIsListedAndMendedAtTheNextStart) {
    if (xdotoolProgram().isEmpty())
        GTEST_SKIP() << "xdotool is not installed";
    VirtualDisplay display;
    if (!display.started())
        GTEST_SKIP() << "Xvfb could not be started";
    WindowWatcher windows(display.name());
    ASSERT_TRUE(windows.ready());
    TestAccount account;
    ASSERT_TRUE(account.valid());
    const QString takes = account.folder("home") + "/takes";
    ASSERT_TRUE(QDir().mkpath(takes));
    // The recorder's file panel opens there, with its suggested name.
    ASSERT_TRUE(PropertyList::write(account.defaultsFile(),
                                    QVariantMap{{"sla_accept", true}, {"Recorder.Path", takes}},
                                    PlistFormat::Xml));
    const QString session = account.folder("home") + "/take.kosession";
    ASSERT_TRUE(PropertyList::write(
        session,
        QVariantMap{{"KORU.ActiveInstruments",
                     QVariantList{sessionInstrument("KORecorderController", "Take")}}},
        PlistFormat::Xml));
    const QString store = account.folder("data") + "/KORU/recordings.plist";
    const auto logText = [&] {
        QFile log(account.folder("state") + "/KORU/KORU.log");
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    };

    QProcess koru;
    koru.setProcessEnvironment(account.environment(display.name()));
    koru.setProcessChannelMode(QProcess::MergedChannels);
    koru.start(QStringLiteral(KORU_PROGRAM), {session});
    ASSERT_TRUE(koru.waitForStarted(kStartTimeoutMs));
    bool shown = false;
    for (QDeadlineTimer deadline(kStartTimeoutMs); !shown && !deadline.hasExpired();) {
        const auto [window, title] = windows.nextMappedWindow(int(deadline.remainingTime()));
        if (window == 0)
            break;
        shown = title == "Take";
    }
    ASSERT_TRUE(shown) << "the recorder's window never came";
    const QString started = account.waitForStartUp(koru);
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();

    // The record button is the last item of the recorder's toolbar, at its right end; each step
    // is tried again until it shows its effect (no window manager hands out focus).
    const auto run = [&](const QStringList& arguments) {
        return runXdotool(display.name(), arguments);
    };
    const QString recorder = run({"search", "--name", "^Take$"}).section('\n', 0, 0);
    ASSERT_FALSE(recorder.isEmpty());
    xcb_window_t panel = 0;
    for (int attempt = 0; attempt < 10 && panel == 0; ++attempt) {
        const int width = run({"getwindowgeometry", "--shell", recorder})
                              .section("WIDTH=", 1)
                              .section('\n', 0, 0)
                              .toInt();
        ASSERT_GT(width, 40);
        while (windows.nextMappedWindow(0).first != 0) {
        }
        run({"mousemove", "--window", recorder, QString::number(width - 24), "22", "click", "1"});
        const auto [window, title] = windows.nextMappedWindow(3000);
        if (title == "Record to File")
            panel = window;
    }
    ASSERT_NE(panel, 0u) << "no file panel; log:\n" << logText().toStdString();
    QString take;
    for (const QDeadlineTimer deadline(kStartTimeoutMs * 2); take.isEmpty();) {
        ASSERT_FALSE(deadline.hasExpired()) << "no recording; log:\n" << logText().toStdString();
        ASSERT_EQ(koru.state(), QProcess::Running);
        if (!run({"search", "--onlyvisible", "--name", "^Record to File$"}).isEmpty()) {
            run({"windowfocus", "--sync", QString::number(panel)});
            run({"key", "Return"});
        }
        const QStringList files = QDir(takes).entryList(QDir::Files);
        if (files.size() == 1 && QFileInfo(takes + "/" + files.front()).size() > kTakeBytes)
            take = takes + "/" + files.front();
        else
            QThread::msleep(50);
    }
    // Noted as being recorded before its first frame reached the file.
    EXPECT_EQ(listedTake(store).value("path").toString(), take);
    EXPECT_TRUE(listedTake(store).value("recording").toBool());

    ::kill(pid_t(koru.processId()), SIGKILL);
    ASSERT_TRUE(koru.waitForFinished(kStartTimeoutMs));
    const qint64 sizeAtKill = QFileInfo(take).size();

    koru.start(QStringLiteral(KORU_PROGRAM), {});
    ASSERT_TRUE(koru.waitForStarted(kStartTimeoutMs));
    for (QDeadlineTimer deadline(kStartTimeoutMs); !listedTake(store).contains("endedByCrash");) {
        ASSERT_FALSE(deadline.hasExpired()) << "the take was not found; log:\n"
                                            << logText().toStdString();
        ASSERT_EQ(koru.state(), QProcess::Running) << koru.readAll().toStdString();
        QThread::msleep(50);
    }
    // The question about the interrupted session is open; a quit ends KORU from it.
    koru.terminate();
    ASSERT_TRUE(koru.waitForFinished(kStartTimeoutMs)) << "KORU did not quit";

    const QVariantMap listed = listedTake(store);
    EXPECT_EQ(listed.value("path").toString(), take);
    EXPECT_TRUE(listed.value("endedByCrash").toBool());
    EXPECT_FALSE(listed.contains("recording"));
    EXPECT_FALSE(listed.value("damaged").toBool());
    EXPECT_EQ(logText().count("1 recording was ended by a crash, listed as such: " + take), 1)
        << logText().toStdString();

    // The container's own length names the file as it now is, and every frame it announces
    // reads back: at most a part frame was cut off.
    QFile file(take);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray head = file.read(12);
    ASSERT_EQ(head.size(), 12);
    ASSERT_EQ(head.left(4), "FORM");
    EXPECT_EQ(qFromBigEndian<quint32>(head.constData() + 4) + 8u, quint64(file.size()));
    EXPECT_LE(file.size(), sizeAtKill + 1);
    auto reader = koru::platform::AudioFileReader::open(take.toStdString());
    const qint64 frameBytes = file.size() / std::max<qint64>(reader->frames(), 1);
    EXPECT_GE(file.size(), sizeAtKill - 2 * frameBytes);
    std::vector<float> buffer(4096 * std::size_t(reader->channels()));
    std::int64_t total = 0;
    for (std::int64_t got; (got = reader->read(buffer.data(), 4096)) > 0;)
        total += got;
    EXPECT_EQ(total, reader->frames());
    EXPECT_GT(total, 0);
}

} // namespace
