/*
 * Tests a helper that runs a private sound server of either kind, PulseAudio or PipeWire, with
 * each test run once per kind. The fixture skips a kind that is not installed, saves
 * `PULSE_SERVER`, and starts the server before each test. The tests check four things: the null
 * sink is the default and its monitor is listed, and a bare `pactl` reaches the server through the
 * environment; a tone played into the sink comes out of the monitor; a frozen server stays silent
 * until thawed; restarting the PulseAudio-protocol service keeps the sink and leaves the other
 * processes alone. Destroying the helper, frozen or killed, must end every process it started and
 * restore `PULSE_SERVER`.
 */
#include "platform/audio/AudioBackend.h"

#include "support/PrivateSoundServer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using koru::test::PrivateSoundServer;
using Kind = PrivateSoundServer::Kind;

namespace {

// Looks for the process's entry under /proc, so the check only works on Linux; a process that has
// ended and been reaped has no entry.
bool processExists(qint64 pid) {
    return QFile::exists(QStringLiteral("/proc/%1").arg(pid));
}

class PrivateSoundServerTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (!PrivateSoundServer::installed(GetParam()))
            GTEST_SKIP() << PrivateSoundServer::kindName(GetParam()).toStdString()
                         << " is not installed";
        // Saved before start() sets the variable, so a test can check that destroying the server
        // puts back the value it found.
        m_previousServer = qgetenv("PULSE_SERVER");
        m_server = std::make_unique<PrivateSoundServer>(GetParam());
        const QString failure = m_server->start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    }

    QByteArray pactl(const QStringList& arguments) {
        // A failed pactl becomes placeholder text that none of the `contains` checks match, so the
        // expectation fails and the output shows why.
        return m_server->pactl(arguments).value_or("(pactl failed)");
    }

    std::unique_ptr<PrivateSoundServer> m_server;
    QByteArray m_previousServer;
};

} // namespace

TEST_P(PrivateSoundServerTest, StartsWithTheNullSinkAsDefaultAndItsMonitorListed) {
    // The tabs on both sides match the name as a whole column of the short listing, not as part of
    // a longer source name.
    EXPECT_TRUE(pactl({"list", "short", "sources"})
                    .contains('\t' + m_server->monitorSourceName().toUtf8() + '\t'));
    EXPECT_TRUE(pactl({"list", "sources"})
                    .contains("Description: " + m_server->monitorDescription().toUtf8() + '\n'));
    const QByteArray info = pactl({"info"});
    EXPECT_TRUE(info.contains("Default Sink: " + m_server->sinkName().toUtf8() + '\n'))
        << info.data();
    // Only a PipeWire server names itself PulseAudio on PipeWire; for the PulseAudio kind the text
    // must be absent.
    EXPECT_EQ(info.contains("Server Name: PulseAudio (on PipeWire "), GetParam() == Kind::PipeWire)
        << info.data();

    // This process reaches it without being told where: what the program under test relies on.
    EXPECT_EQ(qgetenv("PULSE_SERVER"), "unix:" + QFile::encodeName(m_server->pulseSocket()));
    EXPECT_TRUE(koru::platform::pulseServerAnswers());
    // No environment is set, so this process's `PULSE_SERVER` alone must lead `pactl` to the
    // private server.
    QProcess bare;
    bare.start(QStandardPaths::findExecutable("pactl"), {"get-default-sink"});
    ASSERT_TRUE(bare.waitForFinished(5000));
    EXPECT_EQ(bare.readAllStandardOutput().trimmed(), m_server->sinkName().toUtf8());
}

TEST_P(PrivateSoundServerTest, WhatIsPlayedIntoTheSinkComesOutOfItsMonitor) {
    const QString parec = QStandardPaths::findExecutable("parec");
    if (parec.isEmpty())
        GTEST_SKIP() << "parec is not installed";
    const QString failure = m_server->playTone(1000.0, 30);
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();

    QProcess recorder;
    recorder.setProcessEnvironment(m_server->clientEnvironment());
    recorder.start(parec, {"-d", m_server->monitorSourceName(), "--raw", "--format=s16le",
                           "--rate=48000", "--channels=2"});
    ASSERT_TRUE(recorder.waitForStarted(5000));
    // Reading stops once the peak passes 4000, after ten seconds, or when parec exits, whichever
    // comes first.
    int peak = 0;
    const QDeadlineTimer deadline(10000);
    while (peak < 4000 && !deadline.hasExpired() && recorder.state() == QProcess::Running) {
        // Once the deadline passes, remainingTime() gives 0; the floor of 1 ms keeps every wait
        // short and finite.
        recorder.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        QByteArray bytes = recorder.readAllStandardOutput();
        // Both channels' samples are interleaved, two bytes each, so every pair is checked; `i + 1
        // < size` skips a lone trailing byte.
        for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
            qint16 sample;
            std::memcpy(&sample, bytes.constData() + i, sizeof sample);
            peak = std::max(peak, std::abs(int(sample)));
        }
    }
    recorder.kill();
    recorder.waitForFinished(3000);
    // The tone is at a quarter of full scale: the monitor hands it on, unscaled.
    EXPECT_GT(peak, 4000);
    EXPECT_LT(peak, 12000);
}

TEST_P(PrivateSoundServerTest, AFrozenServerAnswersOnlyOnceThawed) {
    m_server->freeze();
    // With a one-second timeout, getting no answer shows the frozen server does not respond.
    EXPECT_FALSE(m_server->pactl({"info"}, 1000).has_value()) << "a stopped server answered";
    m_server->thaw();
    EXPECT_TRUE(m_server->pactl({"info"}, 5000).has_value());
}

TEST_P(PrivateSoundServerTest, ARestartedPulseServiceHasTheSinkAgainOnTheSameSocket) {
    const qint64 before = m_server->pulseServiceProcessId();
    ASSERT_NE(before, 0);
    std::vector<qint64> others = m_server->processIds();
    // Only the other processes are kept, so they can be compared after the restart, when the
    // service has a new id.
    std::erase(others, before);

    const QString failure = m_server->restartPulseService();
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    const qint64 after = m_server->pulseServiceProcessId();
    EXPECT_NE(after, before);
    EXPECT_FALSE(processExists(before));
    std::vector<qint64> othersAfter = m_server->processIds();
    std::erase(othersAfter, after);
    // The vectors are compared in order, so processIds() must list the remaining processes in the
    // same order both times.
    EXPECT_EQ(othersAfter, others) << "only the PulseAudio-protocol server is restarted";
    EXPECT_TRUE(pactl({"list", "short", "sources"})
                    .contains('\t' + m_server->monitorSourceName().toUtf8() + '\t'));
    EXPECT_TRUE(pactl({"info"}).contains("Default Sink: " + m_server->sinkName().toUtf8() + '\n'));
    EXPECT_TRUE(koru::platform::pulseServerAnswers());
}

// Whatever state a failing test leaves it in, the fixture's end leaves no process of it running.
TEST_P(PrivateSoundServerTest, LeavesNoProcessBehindWhetherFrozenOrKilled) {
    const std::vector<qint64> started = m_server->processIds();
    EXPECT_EQ(started.size(), GetParam() == Kind::PipeWire ? 4u : 1u)
        << "pipewire, wireplumber, pipewire-pulse and the private bus; or pulseaudio";

    m_server->freeze();
    // The helper is destroyed while frozen, so its destructor must end processes that are stopped.
    m_server.reset();
    for (const qint64 pid : started)
        EXPECT_FALSE(processExists(pid)) << "process " << pid << " outlived the fixture";
    EXPECT_EQ(qgetenv("PULSE_SERVER"), m_previousServer);

    m_server = std::make_unique<PrivateSoundServer>(GetParam());
    const QString failure = m_server->start();
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    const qint64 service = m_server->pulseServiceProcessId();
    const std::vector<qint64> restarted = m_server->processIds();
    m_server->kill();
    EXPECT_FALSE(processExists(service));
    EXPECT_FALSE(m_server->pactl({"info"}, 2000).has_value()) << "a killed server answered";
    // With the service killed, the check finds no server through `PULSE_SERVER`, which the helper
    // still sets.
    EXPECT_FALSE(koru::platform::pulseServerAnswers());
    m_server.reset();
    for (const qint64 pid : restarted)
        EXPECT_FALSE(processExists(pid)) << "process " << pid << " outlived the fixture";
}

INSTANTIATE_TEST_SUITE_P(Kinds, PrivateSoundServerTest,
                         ::testing::Values(Kind::PulseAudio, Kind::PipeWire),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             // Each instance is named by its kind, so test names read
                             // ...PulseAudio and ...PipeWire.
                             return PrivateSoundServer::kindName(info.param).toStdString();
                         });
