/*
 * Runs the real program three times on a session with an SPL meter and a signal generator set at
 * known frames, and each time compares the geometry their windows get on the virtual display, and
 * the frames the quit writes back, with the originals. The fixture owns the display, the watcher
 * of mapped windows, the test account and the process; start() collects the two windows by title
 * and measures them once start-up is through, and quit() sends SIGTERM and parses the single
 * automatic session. Only the first run is given the session file; later runs read what the
 * previous quit saved.
 */
#include "DesktopSession.h"

#include "platform/plist/PropertyList.h"

#include <QDeadlineTimer>
#include <QMap>
#include <QProcess>
#include <QRect>

#include <gtest/gtest.h>

namespace {

using namespace koru::test;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;

// These titles both pick the windows out of those being mapped and key the maps that start() and
// quit() return.
const QString kMeter = QStringLiteral("SPL Meter 1");
const QString kGenerator = QStringLiteral("Signal Generator");

// The window part of a saved frame, "x y w h sx sy sw sh".
QRect frameRect(const QString& saved) {
    const QStringList numbers = saved.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // A frame without exactly eight numbers gives a null rectangle, printed by rectText as "0,0
    // 0x0", so a malformed frame fails the comparison instead of crashing; "300 200 640 221 0 0
    // 1280 1024" gives 300,200 640x221.
    if (numbers.size() != 8)
        return {};
    return QRect(numbers[0].toInt(), numbers[1].toInt(), numbers[2].toInt(), numbers[3].toInt());
}

// Rectangles are compared as text such as "300,200 640x221" so that a failure prints both
// positions readably.
QString rectText(const QRect& rect) {
    return QStringLiteral("%1,%2 %3x%4")
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height());
}

QString frameText(const QRect& rect) {
    // The last four numbers only fill the slots frameRect ignores, so a frame written here parses
    // back to the same rectangle.
    return QStringLiteral("%1 %2 %3 %4 0 0 1280 1024")
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height());
}

class WindowFrames : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display.started())
            GTEST_SKIP() << "Xvfb could not be started";
        ASSERT_TRUE(windows.ready());
        ASSERT_TRUE(account.valid());
        ASSERT_TRUE(account.acceptLicence());
    }
    void TearDown() override {
        // A failed assertion can leave the program running; it is killed here so it cannot outlive
        // the test or hold the display.
        if (koru.state() != QProcess::NotRunning) {
            koru.kill();
            koru.waitForFinished(kStartTimeoutMs);
        }
    }

    // Starts KORU and answers where the two windows lie once start-up is through.
    QMap<QString, QString> start(const QStringList& arguments) {
        koru.setProcessEnvironment(account.environment(display.name()));
        koru.setProcessChannelMode(QProcess::MergedChannels);
        koru.start(QStringLiteral(KORU_PROGRAM), arguments);
        // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
        // void.
        EXPECT_TRUE(koru.waitForStarted(kStartTimeoutMs));
        QMap<QString, xcb_window_t> mapped;
        const QDeadlineTimer deadline(kStartTimeoutMs);
        // Stops once both titles are seen or time runs out; a window that is mapped again under
        // the same title replaces the earlier one.
        while (mapped.size() < 2 && !deadline.hasExpired()) {
            const auto [window, title] = windows.nextMappedWindow(int(deadline.remainingTime()));
            if (window == 0)
                break;
            if (title == kMeter || title == kGenerator)
                mapped.insert(title, window);
        }
        // Geometry is read only after start-up is through, so a move made late in start-up is what
        // gets compared.
        const QString started = account.waitForStartUp(koru);
        EXPECT_TRUE(started.isEmpty()) << started.toStdString();
        QMap<QString, QString> shown;
        for (auto it = mapped.cbegin(); it != mapped.cend(); ++it)
            shown.insert(it.key(), rectText(windows.geometry(it.value())));
        return shown;
    }
    // Quits by SIGTERM and answers the frames the automatic session saved.
    QMap<QString, QString> quit() {
        koru.terminate();
        EXPECT_TRUE(koru.waitForFinished(kStartTimeoutMs)) << "KORU did not quit";
        EXPECT_EQ(koru.exitCode(), 0) << koru.readAll().toStdString();
        QStringList sessions = filesBelow(account.folder("data") + "/KORU");
        sessions.removeIf([](const QString& path) { return !path.endsWith(".kosession"); });
        EXPECT_EQ(sessions.size(), 1);
        QMap<QString, QString> saved;
        // With no session or several, an empty map is returned, and each expected frame then
        // compares against an empty string and fails.
        if (sessions.size() != 1)
            return saved;
        const QVariantMap session = PropertyList::read(sessions.front()).value.toMap();
        for (const QVariant& entry : session.value("KORU.ActiveInstruments").toList()) {
            const QVariantMap instrument = entry.toMap();
            if (instrument.value("InstrumentController.Name").toString() == kMeter)
                saved.insert(
                    kMeter, rectText(frameRect(
                                instrument.value("InstrumentController.Window.Frame").toString())));
        }
        // The generator is not an active instrument: its frame lives among the audio device's aux
        // inputs, found by its KOType.
        const QVariantList aux = session.value("KORU.AudioDevice.Settings")
                                     .toMap()
                                     .value("AudioDevice.AuxInputs")
                                     .toList();
        for (const QVariant& entry : aux) {
            const QVariantMap input = entry.toMap();
            if (input.value("KOType").toString() == "KOSignalGeneratorWrapper")
                saved.insert(kGenerator,
                             rectText(frameRect(input.value("Window.Frame").toString())));
        }
        return saved;
    }

    VirtualDisplay display;
    WindowWatcher windows{display.name()};
    TestAccount account;
    QProcess koru;
};

// An SPL meter with its log area shown and the signal generator, placed away from the screen's
// corner: every start puts them exactly where the last run saved them, instead of the meter
// 150 px further left and narrower each time and the generator at 0,0.
TEST_F(WindowFrames, WindowsComeBackWhereTheLastRunSavedThem) {
    const QRect meterFrame(300, 200, 640, 221);
    const QRect generatorFrame(620, 520, 560, 330);
    QVariantMap meter = sessionInstrument("KOSplController", "SPL Meter 1");
    meter.insert("InstrumentController.Window.Frame", frameText(meterFrame));
    meter.insert("SPL.LogViewVisible", true);
    QVariantMap generator = sessionGenerator(true, true);
    generator.insert("Window.Frame", frameText(generatorFrame));
    const QVariantMap audio{{"AudioDevice.UID", "virtual:Virtual Input"},
                            {"AudioDevice.AuxInputs", QVariantList{generator}}};
    const QVariantMap file{{"KORU.ActiveInstruments", QVariantList{meter}},
                           {"KORU.AudioDevice.Settings", audio},
                           {"KORU.MainWindow.Visible", 1}};
    const QString session = account.folder("home") + "/frames.kosession";
    ASSERT_TRUE(PropertyList::write(session, file, PlistFormat::Xml));

    QStringList arguments{session};
    // Comparing both shown and saved frames on every run catches a drift that builds up run by run
    // as well as one in a single save or restore.
    for (int run = 1; run <= 3; ++run) {
        const QMap<QString, QString> shown = start(arguments);
        EXPECT_EQ(shown.value(kMeter), rectText(meterFrame)) << "run " << run;
        EXPECT_EQ(shown.value(kGenerator), rectText(generatorFrame)) << "run " << run;
        const QMap<QString, QString> saved = quit();
        EXPECT_EQ(saved.value(kMeter), rectText(meterFrame)) << "run " << run;
        EXPECT_EQ(saved.value(kGenerator), rectText(generatorFrame)) << "run " << run;
        arguments.clear(); // later runs start from the automatic session
    }
}

} // namespace
