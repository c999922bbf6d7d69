/*
 * Starts the real program on a session file holding one calibrated SPL meter, waits until a window
 * titled with the meter's saved name is mapped, then quits by SIGTERM once start-up is through.
 * The quit is judged by a normal exit with code 0, after which the session it wrote and the
 * calibration store are read back from the data folder. The session must hold exactly that one
 * meter with its type, name, calibration and weighting unchanged, and the store must parse as a
 * property list whose top level is a list.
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

using SplMeterWindow = DesktopTest;

// The real program handed a session with an SPL meter: the meter's window opens under its
// saved name, and at quit KORU writes the session (the meter with its calibration) and the
// calibration store.
TEST_F(SplMeterWindow, ASessionWithAMeterOpensItAndQuitSavesItAndTheCalibrationStore) {
    ASSERT_TRUE(account.acceptLicence());
    const QString session = account.folder("home") + "/meter.kosession";
    QVariantMap meter = sessionInstrument("KOSplController", "SPL Meter 1");
    meter.insert("SPL.Calib", 94.5);
    // Written as a 64-bit integer so that the restored value can be compared as the same integer
    // after the round trip.
    meter.insert("SPL.Weighting", qint64(0x635f7774)); // 'c_wt'
    const QVariantMap file{{"KORU.ActiveInstruments", QVariantList{meter}}};
    ASSERT_TRUE(PropertyList::write(session, file, PlistFormat::Xml));

    QProcess koru;
    koru.setProcessEnvironment(account.environment(display.name()));
    koru.setProcessChannelMode(QProcess::MergedChannels);
    koru.start(QStringLiteral(KORU_PROGRAM), {session});
    ASSERT_TRUE(koru.waitForStarted(kStartTimeoutMs));

    bool shown = false;
    const QDeadlineTimer deadline(kStartTimeoutMs);
    // Other windows mapped on the way are passed over; a window of 0 means nothing more was mapped
    // in the time left, so waiting further is pointless.
    while (!shown && !deadline.hasExpired()) {
        const auto [window, title] = windows.nextMappedWindow(int(deadline.remainingTime()));
        if (window == 0)
            break;
        shown = title == "SPL Meter 1";
    }
    EXPECT_TRUE(shown) << "KORU said:\n" << koru.readAll().toStdString();

    // Start-up is over (and SIGTERM handled) once the run has stored its identity.
    const QString started = account.waitForStartUp(koru);
    // An empty answer means start-up finished; any other text is the reason it did not, shown as
    // the failure message.
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    koru.terminate();
    ASSERT_TRUE(koru.waitForFinished(kStartTimeoutMs)) << "KORU did not quit";
    const std::string output = koru.readAll().toStdString();
    EXPECT_EQ(koru.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(koru.exitCode(), 0) << output;

    const QString data = account.folder("data") + "/KORU";
    // Any .kosession anywhere below the data folder counts, so exactly one means the quit wrote a
    // single session and no stray copies.
    QStringList saved = filesBelow(data);
    saved.removeIf([](const QString& path) { return !path.endsWith(".kosession"); });
    ASSERT_EQ(saved.size(), 1) << saved.join(", ").toStdString();
    const auto read = PropertyList::read(saved.front());
    ASSERT_TRUE(read.ok()) << read.error.toStdString();
    const QVariantList open = read.value.toMap().value("KORU.ActiveInstruments").toList();
    ASSERT_EQ(open.size(), 1);
    const QVariantMap restored = open[0].toMap();
    EXPECT_EQ(restored.value("KOType").toString(), "KOSplController");
    EXPECT_EQ(restored.value("InstrumentController.Name").toString(), "SPL Meter 1");
    EXPECT_EQ(restored.value("SPL.Calib").toDouble(), 94.5);
    EXPECT_EQ(restored.value("SPL.Weighting").toLongLong(), 0x635f7774);

    const auto store = PropertyList::read(data + "/spl_calibration.bin");
    ASSERT_TRUE(store.ok()) << store.error.toStdString();
    // The calibration store must have been written as a property list whose top level is a list,
    // not just exist.
    EXPECT_EQ(store.value.typeId(), QMetaType::QVariantList);
}

} // namespace
