#include "DesktopSession.h"

#include "support/ThreadScheduling.h"

#include "platform/audiofile/AudioFileReader.h"
#include "platform/plist/PropertyList.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace koru::test;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;

// Within this of the first signal KORU has ended, whatever came after it.
constexpr int kQuitLimitMs = 10000;

// KORU run in an account of its own, on a display of its own, with a session handed over on the
// command line that lists a few instruments.
class QuitSignals : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display.started())
            GTEST_SKIP() << "Xvfb could not be started";
        ASSERT_TRUE(windows.ready());
    }

    QString defaultsPath() const { return account.defaultsFile(); }
    QVariantMap defaults() const { return PropertyList::read(defaultsPath()).value.toMap(); }
    QString rememberedRun() const { return defaults().value("LastSessionID").toString(); }
    QString logText() const {
        QFile log(account.folder("state") + "/KORU/KORU.log");
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }
    QString automaticSession() const {
        QStringList files = filesBelow(account.folder("data") + "/KORU");
        files.removeIf([](const QString& path) { return !path.endsWith(".kosession"); });
        return files.size() == 1 ? files.front() : QString();
    }
    // The names of the session's open instruments, in order, as one line.
    static std::string instrumentNames(const QVariantMap& session) {
        QStringList names;
        for (const QVariant& entry : session.value("KORU.ActiveInstruments").toList())
            names << entry.toMap().value("InstrumentController.Name").toString();
        return names.join(", ").toStdString();
    }

    // Defaults of a user who agreed to the licence, and a session listing `instruments` to hand
    // to KORU.
    void prepare(const QVariantList& instruments, const QVariantMap& moreDefaults = {}) {
        ASSERT_TRUE(account.valid());
        QVariantMap values{{"sla_accept", true}};
        values.insert(moreDefaults);
        ASSERT_TRUE(PropertyList::write(defaultsPath(), values, PlistFormat::Xml));
        sessionPath = account.folder("home") + "/stage.kosession";
        ASSERT_TRUE(PropertyList::write(
            sessionPath,
            QVariantMap{{"KORU.ActiveInstruments", instruments}, {"KORU.MainWindow.Visible", true}},
            PlistFormat::Xml));
    }
    // Starts KORU and waits until start-up is through (it handles the signals from then on).
    void start(const QStringList& arguments, const QString& previousRun) {
        launch(arguments);
        if (HasFatalFailure())
            return;
        waitForStartUp(previousRun);
        // A session handed over is opened once start-up is through; a quit asked for meanwhile
        // would stop it where it stands.
        for (const QString& argument : arguments) {
            const QString opened = "session " + argument + " opened";
            for (const QDeadlineTimer deadline(kStartTimeoutMs); !logText().contains(opened);) {
                ASSERT_FALSE(deadline.hasExpired()) << "never opened; log:\n"
                                                    << logText().toStdString();
                ASSERT_EQ(koru.state(), QProcess::Running) << koru.readAll().toStdString();
                QThread::msleep(20);
            }
        }
    }
    // Starts KORU without waiting for anything past the start of the process.
    void launch(const QStringList& arguments) {
        koru.setProcessEnvironment(account.environment(display.name()));
        koru.setProcessChannelMode(QProcess::MergedChannels);
        if (outputClosed) {
            // `KORU 2>&1 | head` once head has gone: every console line meets a closed pipe.
            koru.setChildProcessModifier([] {
                int fds[2];
                if (::pipe(fds) != 0)
                    ::_exit(127);
                ::close(fds[0]);
                ::dup2(fds[1], STDOUT_FILENO);
                ::dup2(fds[1], STDERR_FILENO);
            });
        }
        koru.start(QStringLiteral(KORU_PROGRAM), arguments);
        ASSERT_TRUE(koru.waitForStarted(kStartTimeoutMs));
    }
    // Waits until the run has stored its identity: start-up is through.
    void waitForStartUp(const QString& previousRun) {
        const QDeadlineTimer deadline(kStartTimeoutMs);
        while (rememberedRun() == previousRun || rememberedRun().isEmpty()) {
            ASSERT_FALSE(deadline.hasExpired())
                << "start-up never finished (a question about the last run?); log:\n"
                << logText().toStdString();
            ASSERT_EQ(koru.state(), QProcess::Running) << koru.readAll().toStdString();
            QThread::msleep(20);
        }
    }
    void send(int signalNumber) { ASSERT_EQ(::kill(pid_t(koru.processId()), signalNumber), 0); }
    // Waits until the log tells a signal was read and passed over.
    void waitUntilIgnored(int number) {
        const QString line = QStringLiteral("received signal %1, ignored").arg(number);
        for (const QDeadlineTimer deadline(kStartTimeoutMs); !logText().contains(line);) {
            ASSERT_FALSE(deadline.hasExpired()) << "never read; log:\n" << logText().toStdString();
            ASSERT_EQ(koru.state(), QProcess::Running) << "KORU ended by the signal";
            QThread::msleep(20);
        }
    }
    // KORU has ended by itself, with status 0, within the quit's limit.
    void expectCleanEnd() {
        if (koru.state() != QProcess::NotRunning) {
            ASSERT_TRUE(koru.waitForFinished(kQuitLimitMs)) << "KORU did not quit";
        }
        const std::string output = koru.readAll().toStdString();
        EXPECT_EQ(koru.exitStatus(), QProcess::NormalExit) << output << logText().toStdString();
        EXPECT_EQ(koru.exitCode(), 0) << output;
    }
    // The automatic session lists what the run had open and belongs to the run the defaults
    // remember: the next start reads it back without asking about a crash.
    void expectSessionSaved(const std::string& open) {
        const QString saved = automaticSession();
        ASSERT_FALSE(saved.isEmpty()) << "no automatic session";
        const QVariantMap session = PropertyList::read(saved).value.toMap();
        EXPECT_EQ(instrumentNames(session), open);
        EXPECT_EQ(session.value("KORU.SessionID").toString(), rememberedRun());
        EXPECT_EQ(logText().count("successfully saved the current session to " + saved), 1)
            << logText().toStdString();

        const QString run = rememberedRun();
        start({}, run);
        if (HasFatalFailure())
            return;
        koru.terminate();
        expectCleanEnd();
        EXPECT_EQ(logText().count("does not match session UID in preferences"), 0);
        EXPECT_EQ(logText().count("I will try restore the last session from "), 1);
        EXPECT_EQ(instrumentNames(PropertyList::read(saved).value.toMap()), open);
    }

    VirtualDisplay display;
    WindowWatcher windows{display.name()};
    TestAccount account;
    QString sessionPath;
    bool outputClosed = false;
    QProcess koru;
};

// KORU's threads that run real-time now.
std::vector<ThreadScheduling> realtimeThreadsOf(pid_t pid) {
    std::vector<ThreadScheduling> threads = threadsOf(pid);
    threads.erase(std::remove_if(threads.begin(), threads.end(),
                                 [](const ThreadScheduling& thread) {
                                     return thread.policy != SCHED_FIFO &&
                                            thread.policy != SCHED_RR;
                                 }),
                  threads.end());
    return threads;
}

// A real-time thread of KORU's gets the SIGXCPU the kernel sends when one runs past the run-time
// limit that rtkit demands: the thread goes back to normal priority and KORU runs on, with one
// line in the log and the news shown where a device's is. A SIGTERM afterwards still quits with
// the session saved.
TEST_F(QuitSignals, ARealtimeOverrunDemotesTheThreadAndKoruRunsOn) {
    prepare({sessionInstrument("KOFFTController", "Spectrum")});
    start({sessionPath}, {});
    if (HasFatalFailure())
        return;
    const pid_t pid = pid_t(koru.processId());
    // The virtual input's pacing thread asks for real time as it starts.
    std::vector<ThreadScheduling> realtime;
    for (const QDeadlineTimer deadline(kStartTimeoutMs);
         (realtime = realtimeThreadsOf(pid)).empty() &&
         !logText().contains("virtual input thread: normal priority");) {
        ASSERT_FALSE(deadline.hasExpired()) << "never asked for real time; log:\n"
                                            << logText().toStdString();
        QThread::msleep(20);
    }
    if (realtime.empty()) {
        send(SIGTERM);
        expectCleanEnd();
        GTEST_SKIP() << "real time is not granted here";
    }
    const pid_t overrun = realtime.front().thread;
    ASSERT_EQ(::syscall(SYS_tgkill, pid, overrun, SIGXCPU), 0);
    const QString line = "thread: no longer real-time (it ran past the system's limit without a "
                         "pause; it goes on at normal priority)";
    for (const QDeadlineTimer deadline(kStartTimeoutMs); !logText().contains(line);) {
        ASSERT_FALSE(deadline.hasExpired()) << "never said; log:\n" << logText().toStdString();
        ASSERT_EQ(koru.state(), QProcess::Running) << "KORU ended by the overrun; log:\n"
                                                   << logText().toStdString();
        QThread::msleep(20);
    }
    bool shown = false;
    for (const QDeadlineTimer deadline(kStartTimeoutMs); !shown && !deadline.hasExpired();)
        shown =
            windows.nextMappedWindow(int(deadline.remainingTime())).second == "Audio Not Real-Time";
    EXPECT_TRUE(shown) << "the demotion was not shown";
    EXPECT_EQ(koru.state(), QProcess::Running);
    for (const ThreadScheduling& thread : threadsOf(pid)) {
        if (thread.thread == overrun) {
            EXPECT_EQ(thread.policy, SCHED_OTHER) << thread.name;
        }
    }
    EXPECT_EQ(logText().count("no longer real-time"), 1) << logText().toStdString();
    EXPECT_EQ(logText().count("received signal 24"), 0) << logText().toStdString();

    send(SIGTERM);
    expectCleanEnd();
    expectSessionSaved("Spectrum");
}

enum class Output { Read, Closed };
struct SignalCase {
    const char* name;
    std::vector<int> signals_;
    Output output;
    const char* logged; // a line the run's log must hold
    bool storm;         // SIGTERM again and again until KORU has ended
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class SignalQuit : public QuitSignals, public ::testing::WithParamInterface<SignalCase> {};

// Each way a signal comes: KORU ends by its quit path with status 0 in time, the session as it
// was saved, and the next start does not ask about a crash. Signals that do not quit leave KORU
// running; a SIGTERM after them ends it.
TEST_P(SignalQuit, KoruEndsWithTheSessionSaved) {
    const SignalCase& c = GetParam();
    prepare({sessionInstrument("KOFFTController", "Spectrum"),
             sessionInstrument("KOFFTController", "Waterfall")});
    outputClosed = c.output == Output::Closed;
    start({sessionPath}, {});
    if (HasFatalFailure())
        return;
    QElapsedTimer quitting;
    quitting.start();
    for (const int number : c.signals_)
        send(number);
    for (const QDeadlineTimer deadline(kQuitLimitMs); c.storm && !deadline.hasExpired();) {
        if (koru.waitForFinished(1))
            break;
        ::kill(pid_t(koru.processId()), SIGTERM);
    }
    expectCleanEnd();
    EXPECT_LT(quitting.elapsed(), kQuitLimitMs);
    EXPECT_TRUE(logText().contains(c.logged)) << logText().toStdString();
    expectSessionSaved("Spectrum, Waterfall");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalQuit,
    ::testing::Values(
        SignalCase{"SIGTERM", {SIGTERM}, Output::Read, "received signal 15, quitting", false},
        SignalCase{"SIGHUP", {SIGHUP}, Output::Read, "received signal 1, quitting", false},
        SignalCase{"SIGTERM_twice",
                   {SIGTERM, SIGTERM},
                   Output::Read,
                   "received signal 15, quitting",
                   false},
        SignalCase{
            "SIGTERM_until_ended", {SIGTERM}, Output::Read, "received signal 15, quitting", true},
        SignalCase{"SIGPIPE_then_SIGTERM",
                   {SIGPIPE, SIGTERM},
                   Output::Read,
                   "received signal 15, quitting",
                   false},
        SignalCase{"SIGUSR1_then_SIGTERM",
                   {SIGUSR1, SIGTERM},
                   Output::Read,
                   "received signal 10, ignored",
                   false},
        // Every line KORU logs goes to a pipe nobody reads.
        SignalCase{"output_pipe_closed_then_SIGTERM",
                   {SIGTERM},
                   Output::Closed,
                   "received signal 15, quitting",
                   false}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// A flood of queued real-time signals, with a SIGTERM in the middle of it: KORU quits in time with
// the session saved, and the flood costs a few log lines, not one each. A pipe written a byte per
// signal filled up behind the flood and dropped the SIGTERM.
TEST_F(QuitSignals, AQuitInAFloodOfQueuedSignalsIsHeard) {
    prepare({sessionInstrument("KOFFTController", "Spectrum")});
    start({sessionPath}, {});
    if (HasFatalFailure())
        return;
    const pid_t target = pid_t(koru.processId());
    int halfway[2];
    ASSERT_EQ(::pipe(halfway), 0);
    constexpr int kFlood = 200'000;
    const pid_t flooder = ::fork();
    ASSERT_GE(flooder, 0);
    if (flooder == 0) {
        // Only what is safe after a fork: queue signals until KORU is gone or the flood is sent.
        ::close(halfway[0]);
        const union sigval value {};
        for (int sent = 0; sent < kFlood;) {
            if (::sigqueue(target, SIGRTMIN, value) == 0)
                ++sent;
            else if (errno == ESRCH)
                break;
            if (sent == kFlood / 2)
                (void)!::write(halfway[1], "h", 1);
        }
        ::_exit(0);
    }
    ::close(halfway[1]);
    char mark = 0;
    const ssize_t got = ::read(halfway[0], &mark, 1);
    ::close(halfway[0]);
    QElapsedTimer quitting;
    quitting.start();
    send(SIGTERM);
    const bool ended = koru.waitForFinished(kQuitLimitMs);
    ::kill(flooder, SIGKILL);
    ::waitpid(flooder, nullptr, 0);
    ASSERT_EQ(got, 1) << "the flood stopped early";
    ASSERT_TRUE(ended) << "KORU did not quit; log lines: " << logText().count('\n');
    expectCleanEnd();
    EXPECT_LT(quitting.elapsed(), kQuitLimitMs);
    EXPECT_TRUE(logText().contains("received signal 15, quitting"));
    EXPECT_LE(logText().count(QStringLiteral("received signal %1, ignored").arg(SIGRTMIN)), 10);
    expectSessionSaved("Spectrum");
}

// The signals whose default ends a process, and whether KORU quits on each (otherwise it logs it
// and goes on).
struct EndingSignal {
    int number;
    bool quits;
};

const std::vector<EndingSignal>& endingSignals() {
    static const std::vector<EndingSignal> all{
        {SIGTERM, true},    {SIGHUP, true},    {SIGINT, true},   {SIGXCPU, true},
        {SIGPWR, true},     {SIGUSR1, false},  {SIGUSR2, false}, {SIGALRM, false},
        {SIGVTALRM, false}, {SIGPROF, false},  {SIGIO, false},   {SIGSTKFLT, false},
        {SIGXFSZ, false},   {SIGRTMIN, false}, {SIGRTMAX, false}};
    return all;
}

std::string signalName(int number) {
    const char* name = sigabbrev_np(number);
    return name ? std::string("SIG") + name : "SIGRT" + std::to_string(number);
}

// How the process's main thread stands to `number`, as the kernel tells it. A moment when every
// signal is blocked (the C library does so while it starts a thread) is not KORU holding it:
// SIGCHLD is never among those KORU holds.
enum class Taken { NotYet, Held, Handled };

Taken signalTakenIn(pid_t pid, int number) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return Taken::NotYet;
    const auto has = [](const QByteArray& line, int signal) {
        return (line.mid(7).trimmed().toULongLong(nullptr, 16) & (quint64(1) << (signal - 1))) != 0;
    };
    bool isKoru = false;
    Taken taken = Taken::NotYet;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Name:"))
            isKoru = line.mid(5).trimmed() == "KORU";
        else if (line.startsWith("SigBlk:") && has(line, number) && !has(line, SIGCHLD))
            taken = Taken::Held;
        else if (line.startsWith("SigCgt:") && taken == Taken::NotYet && has(line, number))
            taken = Taken::Handled;
    }
    return isKoru ? taken : Taken::NotYet;
}

enum class Phase { StartUp, Idle, Quitting };

struct PhaseCase {
    EndingSignal signal;
    Phase phase;
};

void PrintTo(const PhaseCase& c, std::ostream* os) {
    *os << signalName(c.signal.number);
}

class SignalInEveryPhase : public QuitSignals, public ::testing::WithParamInterface<PhaseCase> {};

// Each signal that would end a process, while KORU starts (from the first moment its main runs,
// the libraries still loading), while it idles, and while it quits: a quitting one ends KORU by
// its quit path, the session saved, nothing asked at the next start; any other is logged and KORU
// goes on until a SIGTERM.
TEST_P(SignalInEveryPhase, EndsKoruCleanlyOrIsPassedOver) {
    const PhaseCase& c = GetParam();
    const int number = c.signal.number;
    prepare({sessionInstrument("KOFFTController", "Spectrum", true, "spectrum"),
             sessionInstrument("KOFFTController", "Waterfall", true, "waterfall")});
    start({sessionPath}, {});
    if (HasFatalFailure())
        return;
    if (c.phase == Phase::StartUp) {
        // A first run leaves the session as the automatic one; the run under test restores it.
        send(SIGTERM);
        expectCleanEnd();
        // The signal must come while the libraries and the application are still being built:
        // KORU's main has held it, and no handler exists yet. A start that passes that moment
        // before it is seen is quit and tried again.
        QString before = rememberedRun();
        bool held = false;
        for (int attempt = 0; attempt < 5 && !held; ++attempt) {
            launch({});
            if (HasFatalFailure())
                return;
            const pid_t pid = pid_t(koru.processId());
            Taken taken = Taken::NotYet;
            for (const QDeadlineTimer deadline(kStartTimeoutMs);
                 (taken = signalTakenIn(pid, number)) == Taken::NotYet;) {
                ASSERT_FALSE(deadline.hasExpired()) << "KORU's main never ran";
                ASSERT_EQ(koru.state(), QProcess::Running);
                QThread::yieldCurrentThread();
            }
            held = taken == Taken::Held;
            if (!held) {
                waitForStartUp(before);
                send(SIGTERM);
                expectCleanEnd();
                if (HasFatalFailure())
                    return;
                before = rememberedRun();
            }
        }
        ASSERT_TRUE(held) << "KORU never held the signal while it started";
        send(number);
        if (!c.signal.quits) {
            waitForStartUp(before);
            waitUntilIgnored(number);
            send(SIGTERM);
        }
    } else if (c.phase == Phase::Idle) {
        send(number);
        if (!c.signal.quits) {
            waitUntilIgnored(number);
            send(SIGTERM);
        }
    } else {
        send(SIGTERM);
        send(number);
    }
    if (HasFatalFailure())
        return;
    expectCleanEnd();
    if (c.phase != Phase::Quitting) {
        EXPECT_TRUE(logText().contains(QStringLiteral("received signal %1, %2")
                                           .arg(number)
                                           .arg(c.signal.quits ? "quitting" : "ignored")))
            << logText().toStdString();
    }
    if (c.phase == Phase::StartUp) {
        // Cut short or through, the start leaves the session the next one restores unasked.
        const QString saved = automaticSession();
        ASSERT_FALSE(saved.isEmpty());
        const QVariantMap session = PropertyList::read(saved).value.toMap();
        EXPECT_EQ(instrumentNames(session), "Spectrum, Waterfall");
        EXPECT_EQ(session.value("KORU.SessionID").toString(), rememberedRun());
        return;
    }
    expectSessionSaved("Spectrum, Waterfall");
}

std::vector<PhaseCase> everySignalInEveryPhase() {
    std::vector<PhaseCase> cases;
    for (const Phase phase : {Phase::StartUp, Phase::Idle, Phase::Quitting})
        for (const EndingSignal& signal : endingSignals())
            cases.push_back({signal, phase});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalInEveryPhase,
                         ::testing::ValuesIn(everySignalInEveryPhase()),
                         [](const ::testing::TestParamInfo<PhaseCase>& info) {
                             const Phase phase = info.param.phase;
                             return std::string(phase == Phase::StartUp ? "StartUp_"
                                                : phase == Phase::Idle  ? "Idle_"
                                                                        : "Quitting_") +
                                    signalName(info.param.signal.number).substr(3);
                         });

// The take's file as a reader sees it: frames read back, or -1 when it cannot be read whole.
std::int64_t framesReadBack(const QString& path) {
    std::unique_ptr<koru::platform::AudioFileReader> reader;
    try {
        reader = koru::platform::AudioFileReader::open(path.toStdString());
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
        return -1;
    }
    if (!reader || reader->frames() <= 0)
        return -1;
    std::vector<float> buffer(4096 * std::size_t(reader->channels()));
    std::int64_t total = 0;
    while (const std::int64_t got = reader->read(buffer.data(), 4096)) {
        if (got < 0)
            return -1;
        total += got;
    }
    return total == reader->frames() ? total : -1;
}

class SignalDuringRecording : public QuitSignals,
                              public ::testing::WithParamInterface<EndingSignal> {};

// A signal that ends KORU while a recorder records (a logout, a terminal closed) finishes the
// take: a complete file, listed with the recordings, and the session saved. Nobody is asked. A
// signal KORU passes over leaves the take running until a SIGTERM ends it the same way.
TEST_P(SignalDuringRecording, TheTakeIsFinishedAndListed) {
    if (xdotoolProgram().isEmpty())
        GTEST_SKIP() << "xdotool is not installed";
    const int number = GetParam().number;
    const QString takes = account.folder("home") + "/takes";
    ASSERT_TRUE(QDir().mkpath(takes));
    // The recorder's file panel opens there, with its suggested name.
    prepare({sessionInstrument("KORecorderController", "Take")}, {{"Recorder.Path", takes}});
    start({sessionPath}, {});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitForWindow(windows, "Take", kStartTimeoutMs))
        << "the recorder's window never came";
    QString take;
    startTake(
        display.name(), windows, koru, "Take", takes, 64 * 1024, kStartTimeoutMs,
        [this] { return logText(); }, take);
    if (HasFatalFailure())
        return;

    send(number);
    if (!GetParam().quits) {
        waitUntilIgnored(number);
        if (HasFatalFailure())
            return;
        const qint64 size = QFileInfo(take).size();
        for (const QDeadlineTimer deadline(kStartTimeoutMs); QFileInfo(take).size() == size;) {
            ASSERT_FALSE(deadline.hasExpired()) << "the take stopped growing";
            QThread::msleep(20);
        }
        send(SIGTERM);
    }
    expectCleanEnd();
    EXPECT_GT(framesReadBack(take), 0) << take.toStdString();
    // The container's own length names the whole file: the header was written last.
    QFile file(take);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray head = file.read(12);
    ASSERT_EQ(head.size(), 12);
    EXPECT_EQ(head.left(4), "FORM");
    EXPECT_EQ(qFromBigEndian<quint32>(head.constData() + 4) + 8u, quint64(file.size()));
    const QVariantList listed =
        PropertyList::read(account.folder("data") + "/KORU/recordings.plist")
            .value.toMap()
            .value("recordings")
            .toList();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed.front().toMap().value("path").toString(), take);
    EXPECT_FALSE(listed.front().toMap().value("damaged").toBool());
    EXPECT_EQ(logText().count("recorded " + take), 1) << logText().toStdString();
    expectSessionSaved("Take");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringRecording, ::testing::ValuesIn(endingSignals()),
                         [](const ::testing::TestParamInfo<EndingSignal>& info) {
                             return signalName(info.param.number);
                         });

// A session listing far more windows than KORU opens at once, as the automatic session of the
// last run: the start opens the first ones and refuses the rest with one question, keeping the
// file as it was beside; a SIGTERM at any point of the start is acted on within the quit's limit
// and leaves the file whole for the next start, which asks nothing about a crash.
struct CrowdCase {
    const char* name;
    int listed;
    int windowsBeforeSignal; // -1: no signal until start-up is through
};

class CrowdedSession : public QuitSignals, public ::testing::WithParamInterface<CrowdCase> {};

TEST_P(CrowdedSession, OpensWhatItMayAndQuitsInTime) {
    constexpr int kOpenAtMost = 100; // the program's bound, stated here as the user sees it
    const CrowdCase& c = GetParam();
    prepare({sessionInstrument("KODeviceInPPMController", "Meter", true, "m")});
    start({sessionPath}, {});
    if (HasFatalFailure())
        return;
    send(SIGTERM);
    expectCleanEnd();
    const QString saved = automaticSession();
    ASSERT_FALSE(saved.isEmpty());
    QVariantMap session = PropertyList::read(saved).value.toMap();
    QVariantList crowd;
    for (int i = 0; i < c.listed; ++i) {
        const QByteArray name = "Meter " + QByteArray::number(i);
        crowd.append(
            sessionInstrument("KODeviceInPPMController", name.constData(), true, name.constData()));
    }
    session.insert("KORU.ActiveInstruments", crowd);
    ASSERT_TRUE(PropertyList::write(saved, session, PlistFormat::Xml));
    const QByteArray written = [&] {
        QFile file(saved);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    const QString run = rememberedRun();

    launch({});
    if (HasFatalFailure())
        return;
    QElapsedTimer quitting;
    if (c.windowsBeforeSignal >= 0) {
        for (int shown = 0; shown < c.windowsBeforeSignal;) {
            const auto [window, title] = windows.nextMappedWindow(kStartTimeoutMs);
            ASSERT_NE(window, 0u) << "only " << shown << " windows came; log:\n"
                                  << logText().toStdString();
            shown += title.startsWith("Meter ") ? 1 : 0;
        }
        quitting.start();
        send(SIGTERM);
        expectCleanEnd();
        EXPECT_LT(quitting.elapsed(), kQuitLimitMs);
        // Left as it was, and still the run the defaults remember.
        QFile file(saved);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), written);
        EXPECT_EQ(rememberedRun(), run);
        EXPECT_TRUE(logText().contains("quit while restoring the last session"))
            << logText().toStdString();
        return;
    }
    waitForStartUp(run);
    if (HasFatalFailure())
        return;
    // The one question, once the start is through.
    const int refused = std::max(0, c.listed - kOpenAtMost);
    if (refused > 0) {
        bool asked = false;
        for (const QDeadlineTimer deadline(kStartTimeoutMs); !asked && !deadline.hasExpired();) {
            const auto [window, title] = windows.nextMappedWindow(int(deadline.remainingTime()));
            if (window == 0)
                break;
            asked = windows.isDialog(window);
        }
        EXPECT_TRUE(asked) << "no question about the instruments left out";
    }
    EXPECT_EQ(logText().count("instruments not restored: at most"), refused > 0 ? 1 : 0);
    quitting.start();
    send(SIGTERM);
    expectCleanEnd();
    EXPECT_LT(quitting.elapsed(), kQuitLimitMs);
    const QVariantMap after = PropertyList::read(saved).value.toMap();
    EXPECT_EQ(after.value("KORU.ActiveInstruments").toList().size(),
              std::min(c.listed, kOpenAtMost));
    EXPECT_EQ(after.value("KORU.SessionID").toString(), rememberedRun());
    // The file as it was, every window listed, lies beside.
    QStringList copies = filesBelow(account.folder("data") + "/KORU");
    copies.removeIf(
        [&](const QString& path) { return path == saved || !path.contains(".kosession"); });
    ASSERT_EQ(copies.size(), refused > 0 ? 1 : 0) << copies.join(", ").toStdString();
    if (refused > 0) {
        EXPECT_EQ(PropertyList::read(copies.front())
                      .value.toMap()
                      .value("KORU.ActiveInstruments")
                      .toList()
                      .size(),
                  c.listed);
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, CrowdedSession,
                         ::testing::Values(CrowdCase{"AtTheBound", 100, -1},
                                           CrowdCase{"TwoThousand", 2000, -1},
                                           CrowdCase{"TwoThousandSigtermEarly", 2000, 2},
                                           CrowdCase{"TwoThousandSigtermMidway", 2000, 20}),
                         [](const ::testing::TestParamInfo<CrowdCase>& info) {
                             return std::string(info.param.name);
                         });

// The settings and data folders on one small disk that fills up while KORU runs: a clean quit
// still leaves settings that name the session on disk as the last one, so the next start asks
// nothing about a crash. Needs the right to mount a file system of its own.
struct FullDiskCase {
    const char* name;
    qint64 leftFree; // bytes the filler leaves on the disk
};

class FullDisk : public QuitSignals, public ::testing::WithParamInterface<FullDiskCase> {
protected:
    void TearDown() override {
        if (koru.state() != QProcess::NotRunning) {
            koru.kill();
            koru.waitForFinished();
        }
        if (mounted)
            ::umount2(QFile::encodeName(disk).constData(), MNT_DETACH);
    }
    // Puts the settings and data folders on a file system of `bytes`; false when not allowed.
    bool mountSmallDisk(qint64 bytes) {
        disk = account.folder("disk");
        if (!QDir().mkpath(disk))
            return false;
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
        if (::mount("tmpfs", QFile::encodeName(disk).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.constData()) != 0)
            return false;
        mounted = true;
        for (const char* sub : {"config", "data"}) {
            const QString folder = account.folder(sub);
            if (!QDir(folder).removeRecursively() || !QDir().mkpath(disk + "/" + sub) ||
                !QFile::link(disk + "/" + sub, folder))
                return false;
        }
        return true;
    }
    // Fills the disk up to `leftFree` bytes.
    void fill(qint64 leftFree) {
        QFile filler(disk + "/filler");
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        struct statvfs space {};
        while (::statvfs(QFile::encodeName(disk).constData(), &space) == 0 &&
               qint64(space.f_bavail) * qint64(space.f_frsize) > leftFree &&
               filler.write(block) == block.size())
            filler.flush();
        filler.close();
    }

    QString disk;
    bool mounted = false;
};

TEST_P(FullDisk, ACleanQuitIsNotTakenForACrash) {
    if (!mountSmallDisk(32 * 1024 * 1024))
        GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
    prepare({sessionInstrument("KOFFTController", "Spectrum", true, "spectrum"),
             sessionInstrument("KOFFTController", "Waterfall", true, "waterfall")});
    // A first run leaves an automatic session and settings that name it.
    start({sessionPath}, {});
    if (HasFatalFailure())
        return;
    send(SIGTERM);
    expectCleanEnd();
    ASSERT_FALSE(automaticSession().isEmpty());

    // The run under test stores its own identity as it starts, then the disk fills.
    start({}, rememberedRun());
    if (HasFatalFailure())
        return;
    fill(GetParam().leftFree);
    if (HasFatalFailure())
        return;
    send(SIGTERM);
    expectCleanEnd();
    EXPECT_TRUE(logText().contains("See you soon")) << logText().toStdString();

    // What the next start compares: the session on disk and the run the settings name.
    const QVariantMap session = PropertyList::read(automaticSession()).value.toMap();
    EXPECT_EQ(session.value("KORU.SessionID").toString(), rememberedRun());
    EXPECT_EQ(instrumentNames(session), "Spectrum, Waterfall");
    ASSERT_TRUE(QFile::remove(disk + "/filler"));
    const QString run = rememberedRun();
    start({}, run);
    if (HasFatalFailure())
        return;
    send(SIGTERM);
    expectCleanEnd();
    EXPECT_EQ(logText().count("does not match session UID in preferences"), 0)
        << logText().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDisk,
                         ::testing::Values(FullDiskCase{"NothingLeft", 0},
                                           FullDiskCase{"OnePageLeft", 4096}),
                         [](const ::testing::TestParamInfo<FullDiskCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
