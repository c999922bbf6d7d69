#include "DesktopSession.h"

#include "platform/plist/PropertyList.h"
#include "support/FullSocketQueue.h"
#include "support/PrivateSoundServer.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

using namespace koru::test;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;
using Kind = PrivateSoundServer::Kind;

// What a user sees of a quit: it is over within this long of the signal, whatever the server does.
constexpr qint64 kQuitLimitMs = 5000;
// Once a restarted server is measured again nothing of the old one is left to wait for: the quit
// is as quick as any other (a tenth of a second here), and a second is far beyond it. Under the
// thread checker the program runs many times slower: only the user's limit is judged there.
#if defined(__SANITIZE_THREAD__)
constexpr qint64 kQuitAfterRestartLimitMs = kQuitLimitMs;
#else
constexpr qint64 kQuitAfterRestartLimitMs = 1000;
#endif
// How long a test waits on something that should come at once before it calls it a failure.
constexpr int kSettleMs = 10000;
constexpr int kPollMs = 50;

// The automatic session's file name: the 32-bit FNV-1a hash of the device UID's UTF-8 bytes.
QString automaticSessionName(const QString& uid) {
    std::uint32_t hash = 2166136261u;
    for (const char byte : uid.toUtf8()) {
        hash ^= std::uint8_t(byte);
        hash *= 16777619u;
    }
    return QString::number(hash) + ".kosession";
}

// The index of the server's object called `name` in `pactl list short <kind>`.
std::optional<int> indexOf(const PrivateSoundServer& server, const char* kind,
                           const QString& name) {
    const auto listed = server.pactl({"-f", "json", "list", "short", kind}, 2000);
    if (!listed)
        return std::nullopt;
    for (const QJsonValue entry : QJsonDocument::fromJson(*listed).array())
        if (entry["name"].toString() == name)
            return entry["index"].toInt();
    return std::nullopt;
}

// Whether `pid` has a running (uncorked) stream of `kind` ("source-outputs" or "sink-inputs") on
// the device of `index`, whose index a stream names under `deviceField`.
bool runsStream(const PrivateSoundServer& server, const char* kind, const char* deviceField,
                int index, qint64 pid) {
    const auto listed = server.pactl({"-f", "json", "list", kind}, 2000);
    if (!listed)
        return false;
    for (const QJsonValue stream : QJsonDocument::fromJson(*listed).array())
        if (stream[deviceField].toInt(-1) == index && !stream["corked"].toBool(true) &&
            stream["properties"]["application.process.id"].toString() == QString::number(pid))
            return true;
    return false;
}

// KORU as the server sees it: recording the sink's monitor and playing into the sink.
struct ServerView {
    bool records = false;
    bool plays = false;
};

ServerView koruOnServer(const PrivateSoundServer& server, qint64 pid) {
    ServerView view;
    if (const auto monitor = indexOf(server, "sources", server.monitorSourceName()))
        view.records = runsStream(server, "source-outputs", "source", *monitor, pid);
    if (const auto sink = indexOf(server, "sinks", server.sinkName()))
        view.plays = runsStream(server, "sink-inputs", "sink", *sink, pid);
    return view;
}

// A session of someone who measures the null sink's monitor with an SPL meter while the signal
// generator plays a sine into the default output, as their last run left it.
QVariantMap measuringSession(const PrivateSoundServer& server, const QString& sessionID) {
    const QVariantMap generator = sessionGenerator(false, false);
    const QVariantMap audio{{"AudioDevice.UID", "pulse:" + server.monitorSourceName()},
                            {"AudioDevice.DeviceName", server.monitorDescription()},
                            {"AudioDevice.AuxInputs", QVariantList{generator}}};
    return {{"KORU.SessionID", sessionID},
            {"KORU.AudioDevice.Settings", audio},
            {"KORU.ActiveInstruments",
             QVariantList{sessionInstrument("KOSplController", "SPL Meter 1")}},
            {"KORU.MainWindow.Visible", 1}};
}

// KORU on a private sound server, started and quit again and again in one account, the way a
// user at a desktop does, while the server stalls, dies or restarts under it.
class SoundServerQuit : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (!PrivateSoundServer::installed(GetParam()))
            GTEST_SKIP() << PrivateSoundServer::kindName(GetParam()).toStdString()
                         << " is not installed";
        display = std::make_unique<VirtualDisplay>();
        if (!display->started())
            GTEST_SKIP() << "Xvfb could not be started";
        ASSERT_TRUE(account.valid());
        startServer();
        if (HasFatalFailure())
            return;
        // The last run measured the monitor and quit in good order.
        const QString sessionID = "left-by-the-last-run";
        ASSERT_TRUE(PropertyList::write(account.defaultsFile(),
                                        QVariantMap{{"sla_accept", true},
                                                    {"KORU.LastAudioDevice.UID", monitorUid()},
                                                    {"LastSessionID", sessionID}},
                                        PlistFormat::Xml));
        ASSERT_TRUE(QDir().mkpath(supportFolder()));
        ASSERT_TRUE(PropertyList::write(sessionPath(), measuringSession(*server, sessionID),
                                        PlistFormat::Xml));
    }
    void TearDown() override {
        if (koru.state() != QProcess::NotRunning) {
            koru.kill();
            koru.waitForFinished(kSettleMs);
        }
    }

    void startServer() {
        server = std::make_unique<PrivateSoundServer>(GetParam());
        const QString failure = server->start();
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        const QString started = "pulse:" + server->monitorSourceName();
        ASSERT_TRUE(uid.isEmpty() || uid == started) << started.toStdString();
        uid = started;
    }

    // Every server of a test names its sink alike, so the monitor's UID outlives the server.
    QString monitorUid() const { return uid; }
    QString supportFolder() const { return account.folder("data") + "/KORU"; }
    QString sessionPath() const {
        return supportFolder() + "/" + automaticSessionName(monitorUid());
    }
    QVariantMap defaults() const {
        return PropertyList::read(account.defaultsFile()).value.toMap();
    }
    QVariantMap session() const { return PropertyList::read(sessionPath()).value.toMap(); }
    QStringList sessionFiles() const {
        QStringList files = filesBelow(supportFolder());
        files.removeIf([](const QString& path) { return !path.endsWith(".kosession"); });
        return files;
    }
    QString logPath() const { return account.folder("state") + "/KORU/KORU.log"; }
    // The log from `offset` on: what the run that began there wrote.
    QString logSince(qint64 offset) const {
        QFile log(logPath());
        if (!log.open(QIODevice::ReadOnly))
            return {};
        if (log.size() >= offset)
            log.seek(offset);
        return QString::fromUtf8(log.readAll());
    }
    qint64 logSize() const { return QFileInfo(logPath()).size(); }

    // The environment of a desktop on the private display and sound server: the account's, with
    // the server's variables over it (PipeWire's own session bus among them), on PulseAudio.
    QProcessEnvironment koruEnvironment() const {
        QProcessEnvironment environment = account.environment(display->name());
        environment.remove("PIPEWIRE_REMOTE");
        for (const auto& [name, value] : server->clientVariables())
            environment.insert(name, value);
        environment.insert("KORU_AUDIO_API", "pulse");
        return environment;
    }

    // Starts KORU and returns once start-up is over and it records the monitor and plays the
    // generator into the sink.
    void startMeasuring() {
        const QString previousRun = defaults().value("LastSessionID").toString();
        logStart = logSize();
        koru.setProcessEnvironment(koruEnvironment());
        koru.setProcessChannelMode(QProcess::MergedChannels);
        koru.start(QStringLiteral(KORU_PROGRAM), {});
        ASSERT_TRUE(koru.waitForStarted(kStartTimeoutMs));
        // Start-up is over (and SIGTERM handled) once the run has stored an identity of its own.
        const QDeadlineTimer started(kStartTimeoutMs);
        for (;;) {
            const QString run = defaults().value("LastSessionID").toString();
            if (!run.isEmpty() && run != previousRun)
                break;
            ASSERT_EQ(koru.state(), QProcess::Running) << said();
            ASSERT_FALSE(started.hasExpired()) << "start-up never finished" << said();
            QThread::msleep(kPollMs);
        }
        ServerView view;
        const QDeadlineTimer streaming(kSettleMs);
        while (!((view = koruOnServer(*server, koru.processId())).records && view.plays) &&
               !streaming.hasExpired())
            QThread::msleep(kPollMs);
        EXPECT_TRUE(view.records) << "KORU records nothing from the monitor" << said();
        EXPECT_TRUE(view.plays) << "the generator plays nothing into the sink" << said();
        const QString log = logSince(logStart);
        EXPECT_TRUE(log.contains("AudioDeviceID is ")) << "the session's device was not found";
        EXPECT_FALSE(log.contains(" failed")) << said();
    }

    // SIGTERM, and the time until the process was gone (-1 when it stayed: it is killed then).
    qint64 quitBySignal() {
        QElapsedTimer quitting;
        quitting.start();
        koru.terminate();
        if (!koru.waitForFinished(int(2 * kQuitLimitMs))) {
            koru.kill();
            koru.waitForFinished(kSettleMs);
            return -1;
        }
        return quitting.elapsed();
    }

    // The user's data after a quit: this run's session under the monitor's name, the identity
    // the defaults hold, the monitor remembered, and the generator and the meter still in it.
    void expectTheMonitorRemembered() {
        const QVariantMap stored = defaults();
        EXPECT_EQ(stored.value("KORU.LastAudioDevice.UID").toString(), monitorUid());
        EXPECT_EQ(sessionFiles(), QStringList{sessionPath()});
        const QVariantMap saved = session();
        EXPECT_EQ(saved.value("KORU.SessionID").toString(),
                  stored.value("LastSessionID").toString());
        const QVariantMap audio = saved.value("KORU.AudioDevice.Settings").toMap();
        EXPECT_EQ(audio.value("AudioDevice.UID").toString(), monitorUid());
        const QVariantList aux = audio.value("AudioDevice.AuxInputs").toList();
        EXPECT_TRUE(std::any_of(aux.begin(), aux.end(), [](const QVariant& entry) {
            return entry.toMap().value("KOType") == "KOSignalGeneratorWrapper";
        })) << "the generator was not saved";
        const QVariantList open = saved.value("KORU.ActiveInstruments").toList();
        EXPECT_TRUE(std::any_of(open.begin(), open.end(), [](const QVariant& entry) {
            return entry.toMap().value("KOType") == "KOSplController";
        })) << "the meter was not saved";
        EXPECT_TRUE(logSince(logStart).contains("successfully saved the current session to " +
                                                sessionPath()));
    }

    std::string said() {
        return "\nKORU said:\n" + QString::fromUtf8(koru.readAll()).right(4000).toStdString() +
               "\nits log:\n" + logSince(logStart).right(6000).toStdString();
    }

    std::unique_ptr<VirtualDisplay> display;
    TestAccount account;
    std::unique_ptr<PrivateSoundServer> server;
    QString uid;
    QProcess koru;
    qint64 logStart = 0;
};

// What happens to the server in the last second before the quit.
enum class Before { Nothing, Freeze, Kill, KillAndFailOver };

const char* describe(Before before) {
    switch (before) {
    case Before::Nothing:
        return "a quit";
    case Before::Freeze:
        return "a quit on a frozen server";
    case Before::Kill:
        return "a quit as the server dies";
    case Before::KillAndFailOver:
        return "a quit after the server died";
    }
    return "";
}

// Ten runs: half of them quit while the server is stopped, two after it was killed (once at the
// same moment, once after KORU had moved to the virtual input). Each quit is over within five
// seconds, exits with 0 and leaves the monitor as the remembered device with this run's session.
TEST_P(SoundServerQuit, EveryQuitEndsInTimeAndRemembersTheMonitor) {
    constexpr std::array kCycles{
        Before::Nothing, Before::Freeze,  Before::Nothing, Before::Freeze,          Before::Kill,
        Before::Freeze,  Before::Nothing, Before::Freeze,  Before::KillAndFailOver, Before::Freeze};
    for (std::size_t cycle = 0; cycle < kCycles.size(); ++cycle) {
        const Before before = kCycles[cycle];
        SCOPED_TRACE(testing::Message() << "run " << cycle + 1 << ": " << describe(before));
        if (!server)
            startServer();
        ASSERT_NO_FATAL_FAILURE(startMeasuring());

        switch (before) {
        case Before::Nothing:
            break;
        case Before::Freeze:
            server->freeze();
            QThread::sleep(1); // the scenario: a server that stopped answering a second ago
            break;
        case Before::Kill:
            server->kill();
            break;
        case Before::KillAndFailOver: {
            server->kill();
            const QDeadlineTimer failed(kSettleMs);
            while (!logSince(logStart).contains(server->monitorDescription() + ") failed") &&
                   !failed.hasExpired())
                QThread::msleep(kPollMs);
            ASSERT_FALSE(failed.hasExpired()) << "the lost monitor was never reported" << said();
            break;
        }
        }

        const qint64 quitMs = quitBySignal();
        if (before == Before::Freeze)
            server->thaw();
        if (before == Before::Kill || before == Before::KillAndFailOver)
            server.reset(); // the next run gets a server of its own
        std::printf("[          ] run %zu, %s: over in %lld ms\n", cycle + 1, describe(before),
                    static_cast<long long>(quitMs));
        ASSERT_NE(quitMs, -1) << "KORU did not quit" << said();
        EXPECT_LE(quitMs, kQuitLimitMs) << said();
        EXPECT_EQ(koru.exitStatus(), QProcess::NormalExit) << said();
        EXPECT_EQ(koru.exitCode(), 0) << said();
        expectTheMonitorRemembered();
        if (HasFailure())
            return; // the runs after would only repeat it
    }
}

// The server's PulseAudio service restarts under a measurement: KORU measures the monitor (and
// plays into the sink) again within seconds, a quit after it is as quick as any, and the monitor
// stays the remembered device.
TEST_P(SoundServerQuit, ARestartedServiceIsMeasuredAgainAndStaysRemembered) {
    ASSERT_NO_FATAL_FAILURE(startMeasuring());
    const qint64 beforeRestart = logSize() - logStart;
    const QString restarted = server->restartPulseService();
    ASSERT_TRUE(restarted.isEmpty()) << restarted.toStdString();

    // Once the service answers, KORU finds it within a second and takes the monitor back.
    const QString inputBack =
        "Audio input: \"" + server->monitorDescription() + "\" is back; measuring it again";
    const QString outputBack =
        "Audio output: \"" + server->sinkDescription() + "\" is back; playing into it again";
    QElapsedTimer back;
    back.start();
    ServerView view;
    const QDeadlineTimer deadline(kSettleMs);
    for (;;) {
        const QString log = logSince(logStart).mid(beforeRestart);
        view = koruOnServer(*server, koru.processId());
        if ((log.contains(inputBack) && log.contains(outputBack) && view.records && view.plays) ||
            deadline.hasExpired())
            break;
        QThread::msleep(kPollMs);
    }
    const QString log = logSince(logStart).mid(beforeRestart);
    EXPECT_TRUE(log.contains(inputBack)) << said();
    EXPECT_TRUE(log.contains(outputBack)) << said();
    EXPECT_TRUE(view.records) << "KORU records nothing from the monitor again" << said();
    EXPECT_TRUE(view.plays) << "the generator plays nothing into the sink again" << said();
    EXPECT_LE(back.elapsed(), kQuitLimitMs) << said();

    const qint64 quitMs = quitBySignal();
    std::printf("[          ] a quit after the restart: over in %lld ms\n",
                static_cast<long long>(quitMs));
    ASSERT_NE(quitMs, -1) << "KORU did not quit" << said();
    EXPECT_LE(quitMs, kQuitAfterRestartLimitMs) << said();
    EXPECT_EQ(koru.exitStatus(), QProcess::NormalExit) << said();
    EXPECT_EQ(koru.exitCode(), 0) << said();
    expectTheMonitorRemembered();
}

// Started while the server is stopped, KORU shows its main window within seconds, choosing the
// sound system by itself as on a user's desktop, whether its connection waits in the server's
// queue or finds the queue full (clients kept knocking); once the server answers again it records
// the monitor.
TEST_P(SoundServerQuit, StartedOnAFrozenServerItShowsItsWindowAndMeasuresOnceItAnswers) {
    WindowWatcher windows(display->name());
    ASSERT_TRUE(windows.ready());
    for (const bool queueFull : {false, true}) {
        SCOPED_TRACE(queueFull ? "the server's queue is full" : "the server's queue has room");
        server->freeze();
        std::unique_ptr<FullSocketQueue> queue;
        if (queueFull) {
            queue = std::make_unique<FullSocketQueue>(server->pulseSocket());
            EXPECT_TRUE(queue->full())
                << queue->queued() << " connections queued, and room for more";
        }

        QProcessEnvironment environment = koruEnvironment();
        environment.remove("KORU_AUDIO_API"); // the automatic choice
        koru.setProcessEnvironment(environment);
        koru.setProcessChannelMode(QProcess::MergedChannels);
        logStart = logSize();
        QElapsedTimer starting;
        starting.start();
        koru.start(QStringLiteral(KORU_PROGRAM), {});
        ASSERT_TRUE(koru.waitForStarted(kStartTimeoutMs));
        xcb_window_t main = 0;
        const QDeadlineTimer deadline(kSettleMs);
        while (main == 0 && !deadline.hasExpired()) {
            const auto [window, title] = windows.nextMappedWindow(int(deadline.remainingTime()));
            if (title == QStringLiteral("KORU") && !windows.isDialog(window))
                main = window;
        }
        const qint64 shownMs = starting.elapsed();
        queue.reset();
        server->thaw();
        std::printf("[          ] %s: the main window showed after %lld ms\n",
                    queueFull ? "full queue" : "queue with room", static_cast<long long>(shownMs));
        ASSERT_NE(main, 0u) << "no main window while the server was stopped" << said();
        EXPECT_LE(shownMs, kQuitLimitMs) << said();

        ServerView view;
        const QDeadlineTimer recording(kSettleMs);
        while (!(view = koruOnServer(*server, koru.processId())).records && !recording.hasExpired())
            QThread::msleep(kPollMs);
        EXPECT_TRUE(view.records) << "KORU records nothing from the monitor" << said();
        const qint64 quitMs = quitBySignal();
        ASSERT_NE(quitMs, -1) << "KORU did not quit" << said();
        EXPECT_EQ(koru.exitCode(), 0) << said();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServerQuit,
                         ::testing::Values(Kind::PulseAudio, Kind::PipeWire), [](const auto& info) {
                             return PrivateSoundServer::kindName(info.param).toStdString();
                         });

} // namespace
