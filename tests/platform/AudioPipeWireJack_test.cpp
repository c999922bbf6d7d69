// The JACK back-end on PipeWire's JACK library, which makes no jackd socket file: the probe
// program runs under pw-jack against a private PipeWire.

#include "support/PrivateSoundServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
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
    // Starts the probe, under pw-jack or not, in the server's environment. The graph's period is
    // left to the server: it follows whoever plays, and changes under a running stream.
    void startProbe(QProcess& process, bool underPipeWire, const QStringList& arguments) {
        QProcessEnvironment environment = m_server.clientEnvironment();
        environment.insert("KORU_AUDIO_API", "jack");
        // A jackd of the machine's own, if one runs, is not the server meant here.
        environment.insert("JACK_DEFAULT_SERVER",
                           QStringLiteral("koru-none-%1").arg(QCoreApplication::applicationPid()));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        if (underPipeWire)
            process.start(QStandardPaths::findExecutable("pw-jack"),
                          QStringList{KORU_JACK_PROBE} + arguments);
        else
            process.start(KORU_JACK_PROBE, arguments);
    }

    // The probe, run to its end; killed when it outlasts every wait of its own.
    Run probe(bool underPipeWire, const QStringList& arguments = {}) {
        QProcess process;
        startProbe(process, underPipeWire, arguments);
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

    // Reads the probe's output until it has printed `line`; false when it ended or the time was
    // up first.
    static bool waitForLine(QProcess& process, QString& output, const QString& line,
                            int timeoutMs) {
        const QRegularExpression pattern(
            QStringLiteral("^%1$").arg(QRegularExpression::escape(line)),
            QRegularExpression::MultilineOption);
        const QDeadlineTimer deadline(timeoutMs);
        while (!pattern.match(output).hasMatch()) {
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
                return false;
            process.waitForReadyRead(
                int(qBound(qint64(1), deadline.remainingTime(), qint64(1000))));
            output += QString::fromLocal8Bit(process.readAll());
        }
        return true;
    }

    static int finish(QProcess& process, QString& output) {
        process.closeWriteChannel();
        if (!process.waitForFinished(20000)) {
            process.kill();
            process.waitForFinished(5000);
        }
        output += QString::fromLocal8Bit(process.readAll());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // What the server's registry says of the probe: its clients (connections) and the nodes
    // named after KORU's clients; -1 each when the registry could not be read.
    struct Graph {
        int clients = -1;
        int nodes = -1;
    };
    Graph graphOf(qint64 pid) const {
        Graph graph;
        const auto list = [&](const char* type) -> QString {
            QProcess cli;
            cli.setProcessEnvironment(m_server.clientEnvironment());
            cli.start(QStandardPaths::findExecutable("pw-cli"), {"ls", type});
            if (!cli.waitForFinished(10000)) {
                cli.kill();
                cli.waitForFinished(3000);
                return {};
            }
            return QString::fromUtf8(cli.readAllStandardOutput());
        };
        const QString clients = list("Client");
        const QString nodes = list("Node");
        if (clients.isEmpty() || nodes.isEmpty())
            return graph;
        graph.clients = int(clients.count(QStringLiteral("pipewire.sec.pid = \"%1\"").arg(pid)));
        graph.nodes =
            int(nodes.count(QRegularExpression(QStringLiteral("node\\.name = \"KORU[^\"]*\""))));
        return graph;
    }

    PrivateSoundServer m_server{PrivateSoundServer::Kind::PipeWire};
};

// Each "<prefix> <uid> <inputs>" line of a probe's output.
QStringList linesStarting(const QString& output, const QString& prefix) {
    QStringList found;
    for (const QString& line : output.split(QLatin1Char('\n')))
        if (line.startsWith(prefix + QLatin1Char(' ')))
            found << line.mid(prefix.size() + 1);
    return found;
}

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

// A player sets the graph's period (and a stream's own client changes it again), a listing opens
// clients of its own, and the player's ports and the probe's own (a capture and a playback
// stream) are in the graph: the monitor is captured for a minute without a failure, the inputs
// offered are capture and monitor ports alone, and the probe leaves exactly one client per
// stream in the graph, then none.
TEST_F(PipeWireJack, AMonitorIsCapturedForAMinuteAndEveryClientIsReleased) {
    constexpr int kSeconds = 60;
    const QString failure = m_server.playTone(1000.0, kSeconds + 60);
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    const QString sink = QStringLiteral("jack:") + m_server.sinkDescription();

    QProcess process;
    startProbe(process, true,
               {m_server.sinkDescription(), "--seconds", QString::number(kSeconds), "--hold"});
    QString output;
    ASSERT_TRUE(waitForLine(process, output, "holding open", (kSeconds + 30) * 1000))
        << output.toStdString();
    const Graph open = graphOf(process.processId());
    process.write("\n");
    ASSERT_TRUE(waitForLine(process, output, "holding closed", 30000)) << output.toStdString();
    const Graph closed = graphOf(process.processId());
    const int exitCode = finish(process, output);
    const std::string text = output.toStdString();

    EXPECT_EQ(exitCode, 0) << text;
    EXPECT_EQ(linesStarting(output, "failures"), QStringList{"0"}) << text;
    const QRegularExpressionMatch captured =
        QRegularExpression(QStringLiteral("^captured (\\d+) ([0-9.]+) (\\S+)$"),
                           QRegularExpression::MultilineOption)
            .match(output);
    ASSERT_TRUE(captured.hasMatch()) << text;
    EXPECT_GE(captured.captured(1).toInt(), kSeconds * 48000 / 1024) << text;
    EXPECT_GT(captured.captured(2).toDouble(), 0.15) << text;
    EXPECT_EQ(captured.captured(3), "on-device") << text;

    // The player's ports and the stream's own are in the graph, and neither is an input.
    for (const char* when : {"device", "listed"})
        EXPECT_EQ(linesStarting(output, when), QStringList{sink + QStringLiteral(" 2")})
            << when << ": " << text;
    EXPECT_EQ(linesStarting(output, "default"), QStringList{sink}) << text;

    EXPECT_EQ(open.clients, 2) << "the two streams' clients alone, after three listings";
    EXPECT_EQ(open.nodes, 2);
    EXPECT_EQ(closed.clients, 0);
    EXPECT_EQ(closed.nodes, 0);
}

// A stalled server never holds the main thread: not in stopping or closing a stream, not in
// opening one, nor while a listing on the registry's thread is stuck on the server.
TEST_F(PipeWireJack, AFrozenServerNeverHoldsTheMainThread) {
    const QString failure = m_server.playTone(1000.0, 60);
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();

    QProcess process;
    startProbe(process, true, {m_server.sinkDescription(), "--frozen"});
    QString output;
    ASSERT_TRUE(waitForLine(process, output, "freeze now", 30000)) << output.toStdString();
    m_server.freeze();
    process.write("\n");
    const bool timed = waitForLine(process, output, "thaw now", 30000);
    m_server.thaw();
    process.write("\n");
    finish(process, output);
    const std::string text = output.toStdString();
    ASSERT_TRUE(timed) << text;

    const QStringList calls = linesStarting(output, "frozen");
    QStringList names;
    for (const QString& call : calls) {
        const QStringList parts = call.split(QLatin1Char(' '));
        ASSERT_EQ(parts.size(), 2) << text;
        names << parts[0];
        EXPECT_LT(parts[1].toInt(), 100) << parts[0].toStdString() << ": " << text;
    }
    EXPECT_EQ(names, (QStringList{"unit-stop", "unit-uninitialize", "open", "start", "stop",
                                  "close", "hand-over", "unit-start", "unit-stop-again"}))
        << text;
}
