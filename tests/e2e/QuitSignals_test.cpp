#include "DesktopSession.h"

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

#include <csignal>
#include <memory>
#include <ostream>
#include <vector>

#include <signal.h>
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

class SignalDuringRecording : public QuitSignals, public ::testing::WithParamInterface<int> {};

// A signal that ends KORU while a recorder records (a logout, a terminal closed) finishes the
// take: a complete file, listed with the recordings, and the session saved. Nobody is asked.
TEST_P(SignalDuringRecording, TheTakeIsFinishedAndListed) {
    if (xdotoolProgram().isEmpty())
        GTEST_SKIP() << "xdotool is not installed";
    const int number = GetParam();
    const QString takes = account.folder("home") + "/takes";
    ASSERT_TRUE(QDir().mkpath(takes));
    // The recorder's file panel opens there, with its suggested name.
    prepare({sessionInstrument("KORecorderController", "Take")}, {{"Recorder.Path", takes}});
    start({sessionPath}, {});
    if (HasFatalFailure())
        return;
    bool shown = false;
    for (const QDeadlineTimer deadline(kStartTimeoutMs); !shown && !deadline.hasExpired();) {
        const auto [window, title] = windows.nextMappedWindow(int(deadline.remainingTime()));
        if (window == 0)
            break;
        shown = title == "Take";
    }
    ASSERT_TRUE(shown) << "the recorder's window never came";

    // The record button is the last item of the recorder's toolbar, at its right end. The window
    // may still be settling its size as it comes, and with no window manager a key may reach the
    // panel before it hears of its focus: each step is tried again until it shows its effect.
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
    for (const QDeadlineTimer deadline(kStartTimeoutMs); take.isEmpty();) {
        ASSERT_FALSE(deadline.hasExpired()) << "no recording; log:\n" << logText().toStdString();
        ASSERT_EQ(koru.state(), QProcess::Running);
        if (!run({"search", "--onlyvisible", "--name", "^Record to File$"}).isEmpty()) {
            run({"windowfocus", "--sync", QString::number(panel)});
            run({"key", "Return"});
        }
        // Frames are reaching the file.
        const QStringList files = QDir(takes).entryList(QDir::Files);
        if (files.size() == 1 && QFileInfo(takes + "/" + files.front()).size() > 64 * 1024)
            take = takes + "/" + files.front();
        else
            QThread::msleep(50);
    }

    send(number);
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

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringRecording, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGHUP");
                         });

} // namespace
