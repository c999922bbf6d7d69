#include "DesktopSession.h"

#include "platform/plist/PropertyList.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace koru::test;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;

constexpr int kQuitLimitMs = 10000;

// Every file KORU reads at start-up, and the calibration store it writes at quit.
enum class Target {
    Defaults,
    AutomaticSession,
    CommandLineSession,
    CalibrationStore,
    OlderCalibrationStore,
    SplLogStore,
    RecordingsList
};
enum class Damage { Nesting, Fifo, WrongType, Expanding, Oversized };
// What the run leaves of the damaged file.
enum class Left {
    KeptUnreadable, // renamed "<name>.unreadable", as it was
    KeptMigrated,   // the older calibration store renamed ".migrated", as it was
    CopyBeside,     // rewritten without the bad entry, the file as read copied beside
    Untouched,      // still there as it was: KORU does not rewrite it
    EntryKept,      // rewritten with the bad entry in it
};

struct Case {
    const char* name;
    Target target;
    Damage damage;
    Left left;
    // Words of the log line that names the damaged file, where its name alone would not say
    // that it was read.
    const char* logged = nullptr;
    // Words of the log line that says what of the file was left out, where that line does not
    // name the file.
    const char* warned = nullptr;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

QByteArray bytesOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool isFifo(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISFIFO(status.st_mode);
}

// Arrays within arrays, far deeper than anything KORU writes (about 170 KB).
QByteArray nestedFarPastTheLimit() {
    constexpr int kLevels = 12000;
    return "<?xml version=\"1.0\"?><plist version=\"1.0\">" +
           QByteArray("<array>").repeated(kLevels) + QByteArray("</array>").repeated(kLevels) +
           "</plist>";
}

QVariantMap calibration(const QVariant& value, const char* device) {
    return {{"SPL.CalibrationDictionary.CalibrationValue", value},
            {"SPL.CalibrationDictionary.AudioDeviceName", device},
            {"SPL.CalibrationDictionary.AudioDeviceUUID", QStringLiteral("uid-") + device},
            {"SPL.CalibrationDictionary.Notes", "measured on stage"},
            {"SPL.CalibrationDictionary.ID", QStringLiteral("ID-") + device},
            {"SPL.CalibrationDictionary.Timestamp",
             QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), QTimeZone::utc())}};
}

QVariantMap archived(QVariantMap object) {
    object.insert("$class", "KOCalibrationDictionary");
    return object;
}

// Far larger than anything KORU writes, and sparse, so it costs no disk: just below 4 GiB, the
// most the reader once took, read whole in gigabytes and minutes.
constexpr qint64 kOversized = (qint64(4) << 30) - 1;

// A readable file with one entry of the wrong type among good ones.
QByteArray withAWrongEntry(Target target) {
    QVariant root;
    PlistFormat format = PlistFormat::Xml;
    switch (target) {
    case Target::Defaults:
        root = QVariantMap{{"sla_accept", true},
                           {"standardDefaults", true},
                           {"LastSessionID", "before"},
                           {"loadLastSession", "yes please"}};
        break;
    case Target::AutomaticSession:
        root = QVariantMap{{"KORU.SessionID", "before"},
                           {"KORU.ActiveInstruments", QVariantList{42, "a meter"}},
                           {"KORU.MainWindow.Visible", true}};
        break;
    case Target::CommandLineSession:
        root = QVariantMap{{"KORU.ActiveInstruments", "a meter"},
                           {"KORU.Workspaces", QVariantList{7}},
                           {"KORU.MainWindow.Visible", true}};
        break;
    case Target::CalibrationStore:
        // The value stored as text, as a hand-edited file may have it.
        root = QVariantList{archived(calibration("93.5", "Text")),
                            archived(calibration(94.0, "Good"))};
        format = PlistFormat::Binary;
        break;
    case Target::OlderCalibrationStore:
        root = QVariantMap{
            {"calibration", QVariantList{calibration("93.5", "Text"), calibration(94.0, "Good")}}};
        break;
    case Target::SplLogStore:
        root = QVariantMap{{"SplLogs", QVariantList{QVariantMap{{"SplLog.name", "weightless"},
                                                                {"SplLog.Weight", "A"},
                                                                {"SplLog.Speed", 1936486263}}}}};
        break;
    case Target::RecordingsList:
        root = QVariantMap{{"recordings", QVariantList{QVariantMap{{"path", 5}}}}};
        break;
    }
    return PropertyList::serialize(root, format);
}

class DamagedFiles : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!display.started())
            GTEST_SKIP() << "Xvfb could not be started";
        ASSERT_TRUE(windows.ready());
        ASSERT_TRUE(account.valid());
        ASSERT_TRUE(QDir().mkpath(dataFolder()));
        // Someone who agreed to the licence, whose last run quit cleanly.
        ASSERT_TRUE(PropertyList::write(
            account.defaultsFile(), QVariantMap{{"sla_accept", true}, {"LastSessionID", "before"}},
            PlistFormat::Xml));
        // A calibration the user made earlier, which no damage elsewhere may cost.
        if (GetParam().target != Target::CalibrationStore &&
            GetParam().target != Target::OlderCalibrationStore) {
            ASSERT_TRUE(PropertyList::write(dataFolder() + "/spl_calibration.bin",
                                            QVariantList{archived(calibration(94.0, "Kept"))},
                                            PlistFormat::Binary));
        }
    }

    QString dataFolder() const { return account.folder("data") + "/KORU"; }
    QString targetPath() const {
        switch (GetParam().target) {
        case Target::Defaults:
            return account.defaultsFile();
        case Target::AutomaticSession:
            return dataFolder() + "/lastsession.kosession";
        case Target::CommandLineSession:
            return account.folder("home") + "/received.kosession";
        case Target::CalibrationStore:
            return dataFolder() + "/spl_calibration.bin";
        case Target::OlderCalibrationStore:
            return dataFolder() + "/spl_calibration.plist";
        case Target::SplLogStore:
            return dataFolder() + "/spllogs.plist";
        case Target::RecordingsList:
            return dataFolder() + "/recordings.plist";
        }
        return {};
    }
    // The damaged file in place; its bytes (none for a pipe; for an oversized file, those
    // before the hole that makes up the rest).
    QByteArray damage() {
        const QString path = targetPath();
        QFile::remove(path);
        if (GetParam().damage == Damage::Fifo) {
            EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            return {};
        }
        QByteArray bytes;
        switch (GetParam().damage) {
        case Damage::Nesting:
            bytes = nestedFarPastTheLimit();
            break;
        case Damage::Expanding:
            bytes = expandingBinaryPlist();
            break;
        default:
            bytes = withAWrongEntry(GetParam().target);
            break;
        }
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(bytes), bytes.size());
        if (GetParam().damage == Damage::Oversized) {
            EXPECT_TRUE(file.resize(kOversized));
        }
        return bytes;
    }
    // The file as it was damaged: its bytes, or for an oversized one its size and beginning.
    static bool sameAsDamaged(const QString& path, const QByteArray& damaged) {
        if (GetParam().damage != Damage::Oversized)
            return bytesOf(path) == damaged;
        QFile file(path);
        return file.size() == kOversized && file.open(QIODevice::ReadOnly) &&
               file.read(damaged.size()) == damaged;
    }
    QString logText() const {
        return QString::fromUtf8(bytesOf(account.folder("state") + "/KORU/KORU.log"));
    }
    QString rememberedRun() const {
        return PropertyList::read(account.defaultsFile())
            .value.toMap()
            .value("LastSessionID")
            .toString();
    }
    QVariantList storedCalibrations() const {
        return PropertyList::read(dataFolder() + "/spl_calibration.bin").value.toList();
    }
    // The lines of the log (or, before the log opens, of the console) that name `path`.
    QStringList linesNaming(const QString& path, const QString& output) const {
        QStringList lines = (output + '\n' + logText()).split('\n');
        lines.removeIf([&](const QString& line) { return !line.contains(path); });
        return lines;
    }
    // Window ▸ Recordings, as a user opens it: the list of recordings is read when its window is
    // first used. Empty once the window is up, otherwise why not.
    QString openRecordingsWindow() {
        const auto run = [&](const QStringList& arguments) {
            return runXdotool(display.name(), arguments);
        };
        const QString main =
            run({"search", "--onlyvisible", "--name", "^KORU$"}).section('\n', 0, 0);
        if (main.isEmpty())
            return QStringLiteral("no main window");
        // A click opens the menu bar's first menu; the keyboard goes left from there, round to
        // the last two (Help, then Window, whose first item it selects) and down to the fourth
        // (Main Window, Info Panel, SPL Logs, Recordings).
        while (windows.nextMappedWindow(0).first != 0) {
        }
        run({"mousemove", "--window", main, "12", "8", "click", "1"});
        if (windows.nextMappedWindow(kStartTimeoutMs).first == 0)
            return QStringLiteral("no menu opened");
        run({"key", "Left", "Left", "Down", "Down", "Down", "Return"});
        for (const QDeadlineTimer deadline(kStartTimeoutMs); !deadline.hasExpired();) {
            const auto [window, title] = windows.nextMappedWindow(int(deadline.remainingTime()));
            if (window == 0)
                break;
            if (title == "Recordings")
                return {};
        }
        return QStringLiteral("the Recordings window never came");
    }

    VirtualDisplay display;
    WindowWatcher windows{display.name()};
    TestAccount account;
    QProcess koru;
};

// KORU starts with the damaged file, goes on without it, and a SIGTERM ends it as a quit does:
// at once, exit status 0. The damaged file is kept (set aside, copied or left as it was), the log
// (or, before the log opens, the console) names it, and nothing else is lost.
TEST_P(DamagedFiles, KoruStartsQuitsAndKeepsTheFile) {
    const Case& c = GetParam();
    const QByteArray damaged = damage();
    const QString path = targetPath();

    if (c.target == Target::RecordingsList && xdotoolProgram().isEmpty())
        GTEST_SKIP() << "xdotool is not installed";
    koru.setProcessEnvironment(account.environment(display.name()));
    koru.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList arguments =
        c.target == Target::CommandLineSession ? QStringList{path} : QStringList{};
    koru.start(QStringLiteral(KORU_PROGRAM), arguments);
    ASSERT_TRUE(koru.waitForStarted(kStartTimeoutMs));

    const bool defaultsLost = c.target == Target::Defaults && c.damage != Damage::WrongType;
    if (defaultsLost) {
        // Without its defaults KORU asks for the licence again: the question is the sign that
        // it is through reading them, and a quit must end it too.
        const auto [window, title] = windows.nextMappedWindow(kStartTimeoutMs);
        ASSERT_NE(window, 0u) << "no window; KORU said:\n" << koru.readAll().toStdString();
        EXPECT_TRUE(title.startsWith("KORU Licence Agreement")) << title.toStdString();
    } else {
        const QDeadlineTimer deadline(kStartTimeoutMs);
        while (rememberedRun() == "before" || rememberedRun().isEmpty()) {
            ASSERT_FALSE(deadline.hasExpired()) << "start-up never finished";
            ASSERT_EQ(koru.state(), QProcess::Running) << koru.readAll().toStdString();
            QThread::msleep(20);
        }
    }
    if (c.target == Target::RecordingsList) {
        const QString opened = openRecordingsWindow();
        ASSERT_TRUE(opened.isEmpty()) << opened.toStdString() << "; KORU said:\n"
                                      << koru.readAll().toStdString();
    }

    QElapsedTimer quitting;
    quitting.start();
    koru.terminate(); // SIGTERM
    ASSERT_TRUE(koru.waitForFinished(kQuitLimitMs)) << "KORU did not quit";
    EXPECT_LT(quitting.elapsed(), kQuitLimitMs);
    const QString output = QString::fromUtf8(koru.readAll());
    EXPECT_EQ(koru.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(koru.exitCode(), 0) << output.toStdString();

    // What is left of the damaged file.
    const QString aside = path + (c.left == Left::KeptMigrated ? ".migrated"
                                  : c.left == Left::CopyBeside ? ".skipped-entries"
                                                               : ".unreadable");
    const QString kept = c.left == Left::Untouched || c.left == Left::EntryKept ? path : aside;
    if (c.left == Left::EntryKept)
        EXPECT_EQ(PropertyList::read(path).value.toMap().value("loadLastSession"), "yes please");
    else if (c.damage == Damage::Fifo)
        EXPECT_TRUE(isFifo(kept)) << kept.toStdString();
    else
        EXPECT_TRUE(sameAsDamaged(kept, damaged)) << kept.toStdString();
    if (c.left == Left::KeptUnreadable || c.left == Left::KeptMigrated) {
        // Whatever stands in its place now is a store KORU wrote and can read.
        if (QFileInfo::exists(path)) {
            EXPECT_TRUE(PropertyList::read(path).ok()) << path.toStdString();
        }
        EXPECT_FALSE(linesNaming(path, output).isEmpty())
            << "nothing names " << path.toStdString() << ":\n"
            << output.toStdString() << logText().toStdString();
    }
    if (c.logged != nullptr) {
        EXPECT_TRUE(linesNaming(path, output).join('\n').contains(c.logged))
            << "no line names " << path.toStdString() << " with \"" << c.logged << "\":\n"
            << output.toStdString() << logText().toStdString();
    }
    if (c.warned != nullptr) {
        EXPECT_TRUE(logText().contains(c.warned))
            << "the log does not say \"" << c.warned << "\":\n"
            << logText().toStdString();
    }

    // The rest of the state.
    if (!defaultsLost) {
        EXPECT_NE(rememberedRun(), "before") << "the run's defaults were not kept";
        EXPECT_TRUE(
            PropertyList::read(account.defaultsFile()).value.toMap().value("sla_accept").toBool());
    }
    if (c.target == Target::CalibrationStore || c.target == Target::OlderCalibrationStore) {
        // The calibration that could be read came across and was saved.
        const QVariantList stored = storedCalibrations();
        if (c.damage == Damage::WrongType) {
            ASSERT_EQ(stored.size(), 1);
            EXPECT_EQ(stored[0].toMap().value("SPL.CalibrationDictionary.AudioDeviceName"), "Good");
        }
    } else {
        const QVariantList stored = storedCalibrations();
        ASSERT_EQ(stored.size(), 1) << "the earlier calibration was lost";
        EXPECT_EQ(stored[0].toMap().value("SPL.CalibrationDictionary.AudioDeviceName"), "Kept");
    }
    QStringList unexpected = filesBelow(account.folder("data"));
    unexpected.removeIf(
        [&](const QString& file) { return !file.contains(".unreadable") || file == aside; });
    EXPECT_TRUE(unexpected.isEmpty()) << unexpected.join(' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    EachFile, DamagedFiles,
    ::testing::Values(
        Case{"DefaultsNested", Target::Defaults, Damage::Nesting, Left::KeptUnreadable},
        Case{"DefaultsFifo", Target::Defaults, Damage::Fifo, Left::KeptUnreadable},
        // The defaults keep a value they cannot use; it reads as the default meanwhile.
        Case{"DefaultsWrongType", Target::Defaults, Damage::WrongType, Left::EntryKept},
        Case{"AutomaticSessionNested", Target::AutomaticSession, Damage::Nesting,
             Left::KeptUnreadable},
        Case{"AutomaticSessionFifo", Target::AutomaticSession, Damage::Fifo, Left::KeptUnreadable},
        Case{"AutomaticSessionWrongType", Target::AutomaticSession, Damage::WrongType,
             Left::CopyBeside},
        // The user's own file is left where it is, whatever its state; one that cannot be read
        // is refused, and the log says so.
        Case{"CommandLineSessionNested", Target::CommandLineSession, Damage::Nesting,
             Left::Untouched, "could not be opened"},
        Case{"CommandLineSessionFifo", Target::CommandLineSession, Damage::Fifo, Left::Untouched,
             "could not be opened"},
        // What can be used of it is loaded; the log says what was not.
        Case{"CommandLineSessionWrongType", Target::CommandLineSession, Damage::WrongType,
             Left::Untouched, "opening session",
             "\"KORU.ActiveInstruments\" holds a QString where a QVariantList belongs; ignored"},
        Case{"CalibrationStoreNested", Target::CalibrationStore, Damage::Nesting,
             Left::KeptUnreadable},
        Case{"CalibrationStoreFifo", Target::CalibrationStore, Damage::Fifo, Left::KeptUnreadable},
        Case{"CalibrationStoreWrongType", Target::CalibrationStore, Damage::WrongType,
             Left::CopyBeside},
        Case{"OlderCalibrationStoreNested", Target::OlderCalibrationStore, Damage::Nesting,
             Left::KeptUnreadable},
        Case{"OlderCalibrationStoreFifo", Target::OlderCalibrationStore, Damage::Fifo,
             Left::KeptUnreadable},
        Case{"OlderCalibrationStoreWrongType", Target::OlderCalibrationStore, Damage::WrongType,
             Left::KeptMigrated},
        // The SPL log store is read at start, for a log a crash cut off; an entry it cannot read
        // stays in the file until a save would leave it out.
        Case{"SplLogStoreNested", Target::SplLogStore, Damage::Nesting, Left::KeptUnreadable},
        Case{"SplLogStoreFifo", Target::SplLogStore, Damage::Fifo, Left::KeptUnreadable},
        Case{"SplLogStoreWrongType", Target::SplLogStore, Damage::WrongType, Left::Untouched},
        // Read when its window is first used, which these runs do; an entry it cannot read stays
        // in the file until a save would leave it out.
        Case{"RecordingsListNested", Target::RecordingsList, Damage::Nesting, Left::KeptUnreadable},
        Case{"RecordingsListFifo", Target::RecordingsList, Damage::Fifo, Left::KeptUnreadable},
        Case{"RecordingsListWrongType", Target::RecordingsList, Damage::WrongType, Left::Untouched,
             "were skipped"},
        // About a megabyte whose objects are shared so often that it would expand to a terabyte
        // once read: refused while it is read, like any unreadable file.
        Case{"DefaultsExpanding", Target::Defaults, Damage::Expanding, Left::KeptUnreadable},
        Case{"AutomaticSessionExpanding", Target::AutomaticSession, Damage::Expanding,
             Left::KeptUnreadable},
        Case{"CommandLineSessionExpanding", Target::CommandLineSession, Damage::Expanding,
             Left::Untouched, "could not be opened"},
        Case{"CalibrationStoreExpanding", Target::CalibrationStore, Damage::Expanding,
             Left::KeptUnreadable},
        Case{"OlderCalibrationStoreExpanding", Target::OlderCalibrationStore, Damage::Expanding,
             Left::KeptUnreadable},
        Case{"SplLogStoreExpanding", Target::SplLogStore, Damage::Expanding, Left::KeptUnreadable},
        Case{"RecordingsListExpanding", Target::RecordingsList, Damage::Expanding,
             Left::KeptUnreadable},
        // Gigabytes (sparse): refused by their size, unread.
        Case{"DefaultsOversized", Target::Defaults, Damage::Oversized, Left::KeptUnreadable},
        Case{"AutomaticSessionOversized", Target::AutomaticSession, Damage::Oversized,
             Left::KeptUnreadable},
        Case{"CommandLineSessionOversized", Target::CommandLineSession, Damage::Oversized,
             Left::Untouched, "could not be opened"},
        Case{"CalibrationStoreOversized", Target::CalibrationStore, Damage::Oversized,
             Left::KeptUnreadable},
        Case{"SplLogStoreOversized", Target::SplLogStore, Damage::Oversized, Left::KeptUnreadable}),
    [](const auto& info) { return std::string(info.param.name); });

using QuitDuringAQuestion = DesktopTest;

// After a crash the next start asks whether to load the last session. A SIGTERM while that
// question is open ends KORU at once, exit status 0, and the session file it asked about stays
// as it was, byte for byte: nothing was loaded, so nothing may be saved over it.
TEST_F(QuitDuringAQuestion, ASignalWhileTheInconsistentSessionQuestionIsOpenLeavesTheSession) {
    ASSERT_TRUE(account.acceptLicence());
    QProcess koru;
    koru.setProcessEnvironment(account.environment(display.name()));
    koru.setProcessChannelMode(QProcess::MergedChannels);
    const auto rememberedRun = [&] {
        return PropertyList::read(account.defaultsFile())
            .value.toMap()
            .value("LastSessionID")
            .toString();
    };
    const auto startAndWait = [&](const QString& previous) {
        koru.start(QStringLiteral(KORU_PROGRAM), {});
        ASSERT_TRUE(koru.waitForStarted(kStartTimeoutMs));
        const QDeadlineTimer deadline(kStartTimeoutMs);
        while (rememberedRun() == previous || rememberedRun().isEmpty()) {
            ASSERT_FALSE(deadline.hasExpired()) << "start-up never finished";
            ASSERT_EQ(koru.state(), QProcess::Running) << koru.readAll().toStdString();
            QThread::msleep(20);
        }
    };

    // A run that quits writes its session; the next one is killed before it saves any.
    startAndWait({});
    koru.terminate();
    ASSERT_TRUE(koru.waitForFinished(kStartTimeoutMs));
    QStringList sessions = filesBelow(account.folder("data") + "/KORU");
    sessions.removeIf([](const QString& file) { return !file.endsWith(".kosession"); });
    ASSERT_EQ(sessions.size(), 1);
    const QString session = sessions.front();
    startAndWait(rememberedRun());
    koru.kill();
    ASSERT_TRUE(koru.waitForFinished(kStartTimeoutMs));
    const QByteArray before = bytesOf(session);
    const QString killedRun = rememberedRun();

    koru.start(QStringLiteral(KORU_PROGRAM), {});
    ASSERT_TRUE(koru.waitForStarted(kStartTimeoutMs));
    xcb_window_t question = 0;
    while (!question) {
        const auto [window, title] = windows.nextMappedWindow(kStartTimeoutMs);
        ASSERT_NE(window, 0u) << "no question came; KORU said:\n" << koru.readAll().toStdString();
        if (windows.isDialog(window))
            question = window;
    }
    QElapsedTimer quitting;
    quitting.start();
    koru.terminate();
    ASSERT_TRUE(koru.waitForFinished(5000)) << "KORU did not quit from the question";
    EXPECT_LT(quitting.elapsed(), 5000);
    const std::string output = koru.readAll().toStdString();
    EXPECT_EQ(koru.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(koru.exitCode(), 0) << output;
    EXPECT_EQ(bytesOf(session), before);
    EXPECT_EQ(rememberedRun(), killedRun) << "the next start must ask again";
}

} // namespace
