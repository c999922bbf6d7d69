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

using RecorderCrash = XdotoolDesktopTest;

// A recorder records the virtual input while KORU is killed, as a crash, the OOM killer or a
// power cut would end it. At the next start the take is listed as ended by a crash, its header
// names the audio on disk to the last whole frame, and the log says so once.
TEST_F(RecorderCrash, ATakeRunningWhenKoruIsKilledIsListedAndMendedAtTheNextStart) {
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
    startKoruShowing(koru, account, display.name(), windows, {session}, "Take");
    if (HasFatalFailure())
        return;
    QString take;
    startTake(display.name(), windows, koru, "Take", takes, kTakeBytes, kStartTimeoutMs * 2,
              logText, take);
    if (HasFatalFailure())
        return;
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
