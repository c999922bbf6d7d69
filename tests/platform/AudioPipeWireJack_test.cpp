// The JACK back-end on PipeWire's JACK library, which makes no jackd socket file: the probe
// program runs under pw-jack against a private PipeWire.

#include "support/PrivateSoundServer.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

using koru::test::PrivateSoundServer;

namespace {

class PipeWireJack : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateSoundServer::installed(PrivateSoundServer::Kind::PipeWire) ||
            QStandardPaths::findExecutable("pw-jack").isEmpty())
            GTEST_SKIP() << "PipeWire or its JACK library is not installed";
        const QString failure = m_server.start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    }

    struct Run {
        QString output;
        int exitCode = -1;
    };

    // The probe, under pw-jack or not, in the server's environment; killed when it outlasts
    // every wait of its own.
    Run probe(bool underPipeWire, const QStringList& arguments = {}) {
        QProcess process;
        QProcessEnvironment environment = m_server.clientEnvironment();
        environment.insert("KORU_AUDIO_API", "jack");
        // A jackd of the machine's own, if one runs, is not the server meant here.
        environment.insert("JACK_DEFAULT_SERVER",
                           QStringLiteral("koru-none-%1").arg(QCoreApplication::applicationPid()));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        // The graph's period is pinned: otherwise it follows the other streams (a player asks
        // for 8192 frames, the probe's client for 1024), and RtAudio's JACK stream never calls
        // back once the period differs from the one it opened with.
        if (underPipeWire)
            process.start(QStandardPaths::findExecutable("pw-jack"),
                          QStringList{"-p", "1024", KORU_JACK_PROBE} + arguments);
        else
            process.start(KORU_JACK_PROBE, arguments);
        Run run;
        if (!process.waitForFinished(40000)) {
            process.kill();
            process.waitForFinished(5000);
            run.output = QString::fromLocal8Bit(process.readAll()) + "\n(killed: it hung)";
            return run;
        }
        run.output = QString::fromLocal8Bit(process.readAll());
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return run;
    }

    PrivateSoundServer m_server{PrivateSoundServer::Kind::PipeWire};
};

// The line "server yes|no <ms>" of a probe's output.
QRegularExpressionMatch serverLine(const QString& output) {
    return QRegularExpression(QStringLiteral("^server (yes|no) (\\d+)$"),
                              QRegularExpression::MultilineOption)
        .match(output);
}

} // namespace

// PipeWire's library is asked by opening a client, bounded in time; neither is asked when no
// server is there.
TEST_F(PipeWireJack, AServerIsSeenOnlyThroughPipeWiresLibraryWhileItAnswers) {
    enum class Server { Running, Frozen, Killed };
    struct Case {
        const char* what;
        Server server;
        bool underPipeWire;
        const char* expected;
    };
    // In this order: the server ends frozen, then killed.
    const Case cases[] = {
        {"PipeWire's library", Server::Running, true, "yes"},
        {"jackd's library, no jackd", Server::Running, false, "no"},
        {"PipeWire's library, the server stalled", Server::Frozen, true, "no"},
        {"PipeWire's library, the server gone", Server::Killed, true, "no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.server == Server::Frozen)
            m_server.freeze();
        if (c.server == Server::Killed) {
            m_server.thaw();
            m_server.kill();
        }
        const Run run = probe(c.underPipeWire);
        const QRegularExpressionMatch line = serverLine(run.output);
        ASSERT_TRUE(line.hasMatch()) << run.output.toStdString();
        EXPECT_EQ(line.captured(1), QString::fromLatin1(c.expected)) << run.output.toStdString();
        // A library asked without a server complains on stderr (jackd's does, at length).
        EXPECT_EQ(run.output.trimmed(), line.captured(0)) << "library chatter";
        // A stalled server costs the caller the probe's limit of two seconds, no more.
        EXPECT_LT(line.captured(2).toInt(), 4000) << run.output.toStdString();
        EXPECT_NE(run.exitCode, -1) << run.output.toStdString();
    }
}

TEST_F(PipeWireJack, TheNullSinksMonitorIsACaptureDeviceThatHearsWhatIsPlayed) {
    const QString failure = m_server.playTone(1000.0, 60);
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();

    const Run run = probe(true, {m_server.sinkDescription()});
    const std::string output = run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << output;
    EXPECT_TRUE(
        run.output.contains(QStringLiteral("\ndevice jack:%1 2\n").arg(m_server.sinkDescription())))
        << "its two monitor ports: " << output;
    const QRegularExpressionMatch captured =
        QRegularExpression(QStringLiteral("^captured (\\d+) ([0-9.]+) (\\S+)$"),
                           QRegularExpression::MultilineOption)
            .match(run.output);
    ASSERT_TRUE(captured.hasMatch()) << output;
    EXPECT_GE(captured.captured(1).toInt(), 24) << output;
    // The tone is at a quarter of full scale.
    EXPECT_GT(captured.captured(2).toDouble(), 0.15) << output;
    EXPECT_LT(captured.captured(2).toDouble(), 0.35) << output;
    EXPECT_EQ(captured.captured(3), "on-device") << output;
}
