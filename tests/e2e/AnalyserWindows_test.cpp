/*
 * This end-to-end test runs the built KORU program on a virtual display under a test account. It
 * writes an XML property-list session naming two analyser kinds, then starts KORU with that file
 * and waits for a window titled after each kind to map. It then sends SIGTERM and checks three
 * things: a clean exit, a log free of "unknown kind", and a single saved session holding both
 * kinds with non-empty measurements. The DesktopTest fixture supplies the display, the window
 * watcher and the account.
 */
#include "DesktopSession.h"

#include "platform/plist/PropertyList.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

namespace {

using namespace koru::test;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;

using AnalyserWindows = DesktopTest;

// The real program on a display of its own, handed a session file that names both analyser
// kinds: both windows open, and the session KORU saves when it quits holds both with their
// measurements.
TEST_F(AnalyserWindows, ASessionNamingBothKindsOpensBothWindowsAndSavesThem) {
    // The licence is accepted beforehand so the first windows KORU maps are the analysers rather
    // than a licence question.
    ASSERT_TRUE(account.acceptLicence());
    const QString session = account.folder("home") + "/analysers.kosession";
    const QVariantMap file{
        {"KORU.ActiveInstruments",
         QVariantList{sessionInstrument("KOFFTController", "Spectrum Analyzer"),
                      sessionInstrument("KOSpectralHistoryController", "Spectral History")}}};
    ASSERT_TRUE(PropertyList::write(session, file, PlistFormat::Xml));

    QProcess koru;
    koru.setProcessEnvironment(account.environment(display.name()));
    // Merged channels let one readAll show everything KORU printed when an assertion fails.
    koru.setProcessChannelMode(QProcess::MergedChannels);
    koru.start(QStringLiteral(KORU_PROGRAM), {session});
    ASSERT_TRUE(koru.waitForStarted(kStartTimeoutMs));

    QStringList wanted{"Spectrum Analyzer", "Spectral History"};
    const QDeadlineTimer deadline(kStartTimeoutMs);
    // A single deadline bounds the whole wait. Each mapped window's title is struck from wanted,
    // and titles of other windows change nothing. A zero window means nothing mapped in the time
    // left.
    while (!wanted.isEmpty() && !deadline.hasExpired()) {
        const auto [window, title] = windows.nextMappedWindow(int(deadline.remainingTime()));
        if (window == 0)
            break;
        wanted.removeAll(title);
    }
    EXPECT_TRUE(wanted.isEmpty()) << "never shown: " << wanted.join(", ").toStdString()
                                  << "\nKORU said:\n"
                                  << koru.readAll().toStdString();

    // Start-up is over (and SIGTERM handled) once the run has stored its identity.
    const QString started = account.waitForStartUp(koru);
    // An empty string means start-up finished; anything else is the reason it did not.
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    // SIGTERM must end KORU like a quit: it saves the session and exits normally with status 0.
    koru.terminate();
    ASSERT_TRUE(koru.waitForFinished(kStartTimeoutMs)) << "KORU did not quit";
    const std::string output = koru.readAll().toStdString();
    EXPECT_EQ(koru.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(koru.exitCode(), 0) << output;

    QFile log(account.folder("state") + "/KORU/KORU.log");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString logText = QString::fromUtf8(log.readAll());
    EXPECT_FALSE(logText.contains("unknown kind"));
    QStringList saved = filesBelow(account.folder("data") + "/KORU");
    // Only .kosession files count, and exactly one must have been saved.
    saved.removeIf([](const QString& path) { return !path.endsWith(".kosession"); });
    ASSERT_EQ(saved.size(), 1) << saved.join(", ").toStdString() << logText.toStdString();
    const auto read = PropertyList::read(saved.front());
    ASSERT_TRUE(read.ok()) << read.error.toStdString();
    QStringList kinds;
    for (const QVariant& entry : read.value.toMap().value("KORU.ActiveInstruments").toList()) {
        const QVariantMap dictionary = entry.toMap();
        kinds << dictionary.value("KOType").toString();
        // The measurement key depends on the kind: "instrumentData" for the FFT controller,
        // "analyzer" for spectral history.
        const char* measurement = kinds.last() == "KOFFTController" ? "instrumentData" : "analyzer";
        EXPECT_FALSE(dictionary.value(measurement).toByteArray().isEmpty()) << measurement;
    }
    // Both kinds must come back in the order the session file listed them.
    EXPECT_EQ(kinds, (QStringList{"KOFFTController", "KOSpectralHistoryController"}));
}

} // namespace
