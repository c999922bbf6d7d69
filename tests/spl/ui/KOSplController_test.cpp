#include "SplTestSupport.h"

#include "app/InstrumentList.h"
#include "app/InstrumentListHost.h"
#include "engine/KOAD.h"
#include "engine/KODataCollectorThread.h"
#include "framework/InstrumentAudioDevice.h"
#include "framework/ZOSuppressableAlert.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/KOBackgroundQueue.h"
#include "platform/fourcc/FourCC.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "shell/KODataExporter.h"
#include "shell/KOGrowlNotificationCenter.h"
#include "shell/ScriptedUiPrompter.h"
#include "spl/KOCalibrationStore.h"
#include "spl/KOSPLLog.h"
#include "spl/KOSPLLogStore.h"
#include "spl/KOSplDocuments.h"
#include "spl/ui/KOSPLHistoryView.h"
#include "spl/ui/KOSPLLogExportSource.h"
#include "spl/ui/KOSplController.h"
#include "support/LogCapture.h"
#include "support/ProgramAudioDevice.h"
#include "utility/KOString.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>

using koru::platform::fourCC;
using koru::platform::PlistFormat;
using koru::platform::PropertyList;
using koru::test::LogCapture;
using koru::test::SplInput;

namespace {

constexpr std::uint32_t kA = fourCC("a_wt");
constexpr std::uint32_t kB = fourCC("b_wt");
constexpr std::uint32_t kC = fourCC("c_wt");
constexpr std::uint32_t kSlow = fourCC("slow");
constexpr std::uint32_t kFast = fourCC("fast");
// The whole chain against the weighting formulas for bin-centred tones.
constexpr double kTolerance = 0.1;

// The clock the meters read the age of their audio on: `lateness` after the block the engine
// handles now was captured, so a collector pass takes each level that long after its audio (a
// level ends a block after its block's stamp: with no lateness it counts as taken at once).
class CollectorClock : public koru::platform::MonotonicClock {
public:
    std::int64_t nowNanoseconds() const noexcept override {
        const ZOAudioInput* engine = mEngine.load();
        return (engine ? std::int64_t(engine->BlockHostTime()) : 0) + mLateness.load();
    }
    void sleepUntil(std::int64_t) noexcept override {}

    void follow(const ZOAudioInput* engine) { mEngine.store(engine); }
    void setLateness(double seconds) { mLateness.store(std::llround(seconds * 1e9)); }

private:
    std::atomic<const ZOAudioInput*> mEngine{nullptr};
    std::atomic<std::int64_t> mLateness{0};
};

class SplMeter : public ::testing::Test {
protected:
    void SetUp() override {
        SplInput::shared();
        collectorClock.follow(koru::test::programAudioDevice().getKOAD());
    }

    std::unique_ptr<KOSplController> restore(const QVariantMap& dictionary) {
        auto made = koru::test::splRegistry().createFromDictionary(dictionary, &delegate);
        auto* meter = dynamic_cast<KOSplController*>(made.get());
        EXPECT_NE(meter, nullptr);
        if (!meter)
            return nullptr;
        made.release();
        meter->setMonotonicClock(&collectorClock);
        return std::unique_ptr<KOSplController>(meter);
    }
    std::unique_ptr<KOSplController> make() {
        auto meter = KOInstrumentController::create<KOSplController>(KOSplController::kNibName,
                                                                     nullptr, &delegate);
        if (meter)
            meter->setMonotonicClock(&collectorClock);
        return meter;
    }
    static QVariantMap settings(std::uint32_t weighting, std::uint32_t speed, qint64 channel,
                                double calibration) {
        return {{KOInstrumentController::kTypeKey, QStringLiteral("KOSplController")},
                {KOSplController::kWeightingKey, qint64(weighting)},
                {KOSplController::kSpeedKey, qint64(speed)},
                {KOSplController::kInputChannelKey, channel},
                {KOSplController::kCalibKey, calibration},
                {KOSplController::kCalibratedDeviceKey, QStringLiteral("SPL Sines")}};
    }
    // Pumps until the meter shows a level, then a few more spectra so it is steady.
    static void settle(KOSplController& meter) {
        for (int i = 0; i < 600 && meter.statisticsSnapshot().primary == 0.0f; ++i)
            SplInput::shared().pump(1);
        ASSERT_NE(meter.statisticsSnapshot().primary, 0.0f) << "the meter never showed a level";
        // A whole window of the present signal, then three more spectra.
        SplInput::shared().pump(meter.instrumentSpeed() == kSlow ? 64 + 24 : 8 + 3);
        QCoreApplication::processEvents();
    }
    static float shown(KOSplController& meter) { return meter.splView()->values().primary; }

    CollectorClock collectorClock; // outlives the meters of a test
    koru::test::QuietDelegate delegate;
};

// Displayed levels are the calibration plus the weighted level, for every weighting, speed,
// amplitude and frequency; the statistics of a steady tone agree with it.
TEST_F(SplMeter, DisplayedLevelsAreTheCalibrationPlusTheWeightedLevel) {
    for (std::uint32_t speed : {kSlow, kFast}) {
        for (std::uint32_t weighting : {kA, kB, kC}) {
            for (qint64 channel = 0; channel < 3; ++channel) {
                const double calibration = channel == 2 ? 120.0 : 94.0;
                SCOPED_TRACE(testing::Message()
                             << koru::platform::fourCCToString(weighting).toStdString() << " "
                             << koru::platform::fourCCToString(speed).toStdString() << " channel "
                             << channel);
                auto meter = restore(settings(weighting, speed, channel, calibration));
                ASSERT_NE(meter, nullptr);
                EXPECT_EQ(meter->weighting(), weighting);
                EXPECT_EQ(meter->instrumentSpeed(), speed);
                EXPECT_TRUE(meter->calibrated());
                settle(*meter);
                const double expected =
                    calibration + SplInput::weightedLevel(SplInput::kTones[channel], weighting);
                EXPECT_NEAR(shown(*meter), expected, kTolerance);
                const auto values = meter->statisticsSnapshot();
                EXPECT_NEAR(values.avg, expected, kTolerance);
                EXPECT_NEAR(values.leq, expected, kTolerance);
                EXPECT_NEAR(meter->currentSPL(), expected, kTolerance);
                EXPECT_EQ(meter->splView()->levelText(),
                          QString::asprintf("%.1f dB", double(shown(*meter))));
            }
        }
    }
}

// Calibrating against a reference tone makes it read the reference; every other tone then reads
// the offset plus its own weighted level. Silence gives no offset.
TEST_F(SplMeter, CalibrationToAReferenceAppliesToEveryLevel) {
    QTemporaryDir folder;
    KOCalibrationStore store(folder.path());
    auto meter = restore(settings(kA, kFast, 0, 0.0));
    ASSERT_NE(meter, nullptr);
    meter->setCalibrationStore(&store);
    EXPECT_FALSE(meter->calibrated());
    EXPECT_EQ(meter->selectedSPLCalibrationValue(), 94);
    EXPECT_EQ(meter->selectedSPLCalibrationTextValue(), 80);
    EXPECT_EQ(meter->calibrationSliderLevel(), 0.0f); // restored with the offset
    SplInput::shared().pump(20);

    const struct {
        const char* how;
        int reference;
        int typed;
        float slider;
        bool toSlider;
        double offset; // NaN: reference minus the level
        double reads;
    } cases[] = {
        {"reference", 94, 80, 0, false, std::nan(""), 94.0},
        {"typed value", 0, 80, 0, false, std::nan(""), 80.0},
        {"slider", 94, 80, 50, true, 50.0, 50.0 + SplInput::weightedLevel(SplInput::kTones[0], kA)},
    };
    const QString device = koru::test::programAudioDevice().name();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        meter->setInputChannel(0);
        meter->setSelectedSPLCalibrationValue(c.reference);
        meter->setSelectedSPLCalibrationTextValue(c.typed);
        meter->setCalibrationSliderLevel(c.slider);
        meter->setSaveInCalibrationDatabase(true);
        SplInput::shared().pump(12);
        ASSERT_TRUE(c.toSlider ? meter->performCalibrationToSliderLevel()
                               : meter->performCalibrationWithPreselectedValue());
        if (!std::isnan(c.offset)) {
            EXPECT_EQ(meter->calibrationValue(), float(c.offset));
        }
        EXPECT_TRUE(meter->calibrated());
        EXPECT_EQ(meter->calibratedDeviceName(), device);
        meter->resetAll();
        settle(*meter);
        EXPECT_NEAR(shown(*meter), c.reads, kTolerance);

        meter->setInputChannel(1);
        settle(*meter);
        EXPECT_NEAR(shown(*meter),
                    meter->calibrationValue() + SplInput::weightedLevel(SplInput::kTones[1], kA),
                    kTolerance);
    }
    const auto stored = store.calibrations();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[2]->calibrationValue(), 50.0f);
    EXPECT_EQ(stored[2]->audioDeviceName(), device);
    EXPECT_EQ(stored[2]->notes(), "No information given.");

    // Silence reads minus infinity: no offset comes of it.
    const float before = meter->calibrationValue();
    meter->setInputChannel(SplInput::kSilentChannel);
    SplInput::shared().pump(20);
    LogCapture log;
    meter->setSelectedSPLCalibrationValue(94);
    EXPECT_FALSE(meter->performCalibrationWithPreselectedValue());
    EXPECT_FALSE(meter->setCalibrationValue(250.0f));
    EXPECT_FALSE(meter->setCalibrationValue(std::nanf("")));
    EXPECT_EQ(meter->calibrationValue(), before);
    // From the panel, the refusal is an alert.
    koru::test::ScriptedUiPrompter prompter;
    koru::setUiPrompter(&prompter);
    QPushButton* calibrate = nullptr;
    for (QPushButton* button : meter->controlViewController()->findChildren<QPushButton*>())
        if (button->text() == "Calibrate")
            calibrate = button;
    ASSERT_NE(calibrate, nullptr);
    calibrate->click();
    koru::setUiPrompter(nullptr);
    ASSERT_EQ(prompter.alerts.size(), 1u);
    EXPECT_EQ(prompter.alerts[0].messageText, "Calibration failed");
    EXPECT_EQ(log.count("no signal to calibrate against"), 2);
    EXPECT_EQ(log.count("was not applied"), 2);
    EXPECT_EQ(store.countOfCalibrations(), 3);

    // A stored calibration is taken as it is, and nothing is added to the store.
    meter->performCalibrationFromDictionary(stored[0]);
    EXPECT_EQ(meter->calibrationValue(), stored[0]->calibrationValue());
    EXPECT_TRUE(meter->calibrated());
    EXPECT_EQ(store.countOfCalibrations(), 3);
}

// Damaged or foreign calibrations from a session: the meter reads uncalibrated (offset 0), or
// keeps the offset of another device without applying it and shows "UNCALIBRATED", each time
// with a log line.
TEST_F(SplMeter, RestoredCalibrationsOutOfRangeOrOfAnotherDeviceTakeTheDefault) {
    const struct {
        const char* what;
        QVariant calibration;
        QVariant device;
        QVariant uid;
        float offset;
        bool calibrated;
        const char* logged;
    } cases[] = {
        {"too large", 1e9, "SPL Sines", QVariant(), 0.0f, false, "outside"},
        {"negative", -5.0, "SPL Sines", QVariant(), 0.0f, false, "outside"},
        {"not a number", std::nan(""), "SPL Sines", QVariant(), 0.0f, false, "not a usable"},
        {"text", QStringLiteral("94"), "SPL Sines", QVariant(), 0.0f, false, "not a usable"},
        {"another device", 94.0, "Other Device", "other-uid", 94.0f, false,
         "not for the current device"},
        {"no device", 94.0, QVariant(), QVariant(), 94.0f, false, "not for the current device"},
        {"same device", 94.0, "SPL Sines", QVariant(), 94.0f, true, nullptr},
        {"same UID", 94.0, "Renamed", koru::test::programAudioDevice().UID(), 94.0f, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QVariantMap dictionary = settings(kA, kFast, 0, 0.0);
        dictionary.insert(KOSplController::kCalibKey, c.calibration);
        dictionary.remove(KOSplController::kCalibratedDeviceKey);
        if (c.device.isValid())
            dictionary.insert(KOSplController::kCalibratedDeviceKey, c.device);
        if (c.uid.isValid())
            dictionary.insert(KOSplController::kCalibratedDeviceUUIDKey, c.uid);
        LogCapture log;
        auto meter = restore(dictionary);
        ASSERT_NE(meter, nullptr);
        EXPECT_EQ(meter->calibrationValue(), c.offset);
        EXPECT_EQ(meter->calibrated(), c.calibrated);
        EXPECT_EQ(meter->splView()->calibrated(), c.calibrated);
        if (c.logged) {
            EXPECT_GE(log.count(c.logged), 1);
        }
        if (c.calibrated) {
            settle(*meter);
            EXPECT_NEAR(shown(*meter), 94.0 + SplInput::weightedLevel(SplInput::kTones[0], kA),
                        kTolerance);
        } else if (c.offset != 0.0f) {
            // Kept for its own device, applied nowhere else: the tone's level relative to full
            // scale lies below the meter's range (from the sixth spectrum of the first window),
            // which says nothing of the room: no level.
            SplInput::shared().pump(40);
            EXPECT_EQ(meter->statisticsSnapshot().primary, KOSPLData::kFloor);
            EXPECT_EQ(meter->splView()->levelText(), "--.- dB");
        }
    }
}

// Damaged settings from a session take their defaults, each with a log line; a channel the
// device does not have is clamped to its last one.
TEST_F(SplMeter, DamagedSettingsTakeTheirDefaults) {
    const struct {
        const char* what;
        const char* key;
        QVariant value;
        std::uint32_t weighting;
        std::uint32_t speed;
        qint64 channel;
        double avgTime;
        const char* logged;
    } cases[] = {
        {"unknown weighting", KOSplController::kWeightingKey, qint64(fourCC("d_wt")), kA, kSlow, 0,
         0.5, "unknown weighting"},
        {"negative weighting", KOSplController::kWeightingKey, -1, kA, kSlow, 0, 0.5,
         "not a usable number"},
        {"text weighting", KOSplController::kWeightingKey, QStringLiteral("c_wt"), kA, kSlow, 0,
         0.5, "not a usable number"},
        {"other speed", KOSplController::kSpeedKey, qint64(fourCC("expo")), kA, kFast, 0, 0.5,
         nullptr},
        {"huge speed", KOSplController::kSpeedKey, 1e30, kA, kSlow, 0, 0.5, "not a usable number"},
        {"channel beyond the device", KOSplController::kInputChannelKey, 40, kA, kSlow, 3, 0.5,
         "there is no input channel 40"},
        {"negative channel", KOSplController::kInputChannelKey, -3, kA, kSlow, 0, 0.5, nullptr},
        {"averaging NaN", KOSplController::kAvgTimeKey, std::nan(""), kA, kSlow, 0, 0.5,
         "not a usable number"},
        {"averaging 0", KOSplController::kAvgTimeKey, 0.0, kA, kSlow, 0, 0.5, "averaging time"},
        {"averaging missing", KOSplController::kAvgTimeKey, QVariant(), kA, kSlow, 0, 0.5, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QVariantMap dictionary{{KOInstrumentController::kTypeKey, "KOSplController"}};
        if (c.value.isValid())
            dictionary.insert(c.key, c.value);
        LogCapture log;
        auto meter = restore(dictionary);
        ASSERT_NE(meter, nullptr);
        EXPECT_EQ(meter->weighting(), c.weighting);
        EXPECT_EQ(meter->instrumentSpeed(), c.speed);
        EXPECT_EQ(meter->inputChannel(), c.channel);
        EXPECT_EQ(meter->avgTime(), c.avgTime);
        if (c.logged) {
            EXPECT_GE(log.count(c.logged), 1);
        }
    }
}

// One notification per upward crossing, and the notification centre's one-minute limit on top.
TEST_F(SplMeter, TheAlarmFiresOncePerCrossingAndReachesTheDesktopAtItsRate) {
    auto sink = std::make_unique<koru::test::RecordingSink>();
    koru::test::RecordingSink* posted = sink.get();
    std::chrono::steady_clock::time_point clock{};
    koru::platform::UserDefaults defaults(koru::test::testRoot() + "/alarm-defaults.plist");
    KOGrowlNotificationCenter center(std::move(sink), defaults, [&clock] { return clock; });

    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    meter->setNotificationCenter(&center);
    settle(*meter);
    const float level = shown(*meter);
    const auto crossings = [&] {
        SplInput::shared().pump(4);
        KOBackgroundQueue()->waitUntilIdle();
        return posted->notifications().size();
    };

    meter->setSplAlertLevel(level - 10.0f);
    meter->setShouldAlert(true);
    EXPECT_EQ(crossings(), 1u);
    const auto first = posted->notifications().front();
    EXPECT_EQ(first.title, KOGrowlNotificationCenter::kSPLTitle);
    EXPECT_EQ(first.body, QString::asprintf("SPL exceeded %.0fdB", double(level - 10.0f)));

    // Staying above raises nothing more, however long it lasts.
    clock += std::chrono::seconds(120);
    EXPECT_EQ(crossings(), 1u);

    // Falling below re-arms and the next crossing posts; one within the minute after that post
    // is held back by the centre, one after it goes out.
    meter->setSplAlertLevel(level + 10.0f);
    EXPECT_EQ(crossings(), 1u);
    meter->setSplAlertLevel(level - 10.0f);
    EXPECT_EQ(crossings(), 2u);
    meter->setSplAlertLevel(level + 10.0f);
    EXPECT_EQ(crossings(), 2u);
    clock += std::chrono::seconds(30);
    meter->setSplAlertLevel(level - 10.0f);
    EXPECT_EQ(crossings(), 2u);
    meter->setSplAlertLevel(level + 10.0f);
    EXPECT_EQ(crossings(), 2u);
    clock += std::chrono::seconds(31);
    meter->setSplAlertLevel(level - 10.0f);
    EXPECT_EQ(crossings(), 3u);

    // Switched off, a crossing posts nothing.
    meter->setSplAlertLevel(level + 10.0f);
    crossings();
    meter->setShouldAlert(false);
    clock += std::chrono::seconds(120);
    meter->setSplAlertLevel(level - 10.0f);
    EXPECT_EQ(crossings(), 3u);
}

// The panel's alarm switch and level are what a user has to set the alarm with: they show the
// meter's setting, and a level typed into the field and the switch turned on raise the alarm.
TEST_F(SplMeter, TheAlarmIsSetFromThePanel) {
    const auto alarmControls = [](KOSplController& meter) {
        QWidget* panel = meter.controlViewController();
        QCheckBox* box = nullptr;
        for (QCheckBox* each : panel->findChildren<QCheckBox*>())
            if (each->text() == "Warn above")
                box = each;
        return std::make_pair(box, panel->findChild<QDoubleSpinBox*>());
    };
    auto fresh = make();
    ASSERT_NE(fresh, nullptr);
    const auto [freshBox, freshField] = alarmControls(*fresh);
    ASSERT_NE(freshBox, nullptr);
    ASSERT_NE(freshField, nullptr);
    EXPECT_FALSE(freshBox->isChecked());
    EXPECT_DOUBLE_EQ(freshField->value(), 80.0);

    QVariantMap saved = settings(kA, kFast, 0, 94.0);
    saved.insert(KOSplController::kShouldAlertKey, true);
    saved.insert(KOSplController::kAlertLevelKey, 95.5);
    auto restored = restore(saved);
    ASSERT_NE(restored, nullptr);
    const auto [restoredBox, restoredField] = alarmControls(*restored);
    EXPECT_TRUE(restoredBox->isChecked());
    EXPECT_DOUBLE_EQ(restoredField->value(), 95.5);

    auto sink = std::make_unique<koru::test::RecordingSink>();
    koru::test::RecordingSink* posted = sink.get();
    koru::platform::UserDefaults defaults(koru::test::testRoot() + "/panel-alarm-defaults.plist");
    KOGrowlNotificationCenter center(std::move(sink), defaults);
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    meter->setNotificationCenter(&center);
    settle(*meter);
    const auto [box, field] = alarmControls(*meter);
    meter->controlViewController()->show();
    const int below = int(std::floor(shown(*meter))) - 10;
    field->setFocus();
    const float before = meter->splAlertLevel();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, QString::number(below));
    EXPECT_EQ(meter->splAlertLevel(), before) << "taken only once the level is entered";
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(meter->splAlertLevel(), float(below));
    EXPECT_FALSE(meter->shouldAlert());
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
    EXPECT_TRUE(meter->shouldAlert());
    SplInput::shared().pump(4);
    KOBackgroundQueue()->waitUntilIdle();
    ASSERT_EQ(posted->notifications().size(), 1u);
    EXPECT_EQ(posted->notifications().front().body, QStringLiteral("SPL exceeded %1dB").arg(below));

    // Saved as set.
    const QVariantMap d = meter->dictionaryRepresentation();
    EXPECT_EQ(d.value(KOSplController::kShouldAlertKey).toBool(), true);
    EXPECT_EQ(d.value(KOSplController::kAlertLevelKey).toDouble(), double(below));
}

// A big display opens from the panel's button and from the menu's first item.
TEST_F(SplMeter, TheBigWindowOpensFromThePanelAndTheMenu) {
    auto meter = make();
    ASSERT_NE(meter, nullptr);
    meter->setName(QStringLiteral("Stage"));
    QPushButton* button = nullptr;
    for (QPushButton* each : meter->controlViewController()->findChildren<QPushButton*>())
        if (each->text() == "Big Window")
            button = each;
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(meter->countOfBigWindows(), 1u);
    EXPECT_EQ(meter->bigWindowAtIndex(0)->window()->windowTitle(), "Stage");

    QAction* item = meter->instrumentMenu()->actions().value(0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), "Big SPL Window");
    EXPECT_EQ(item->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_B));
    item->trigger();
    EXPECT_EQ(meter->countOfBigWindows(), 2u);
    while (meter->countOfBigWindows() > 0)
        meter->bigWindowAtIndex(0)->window()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A meter saved to a session file and restored from it saves the same dictionary again.
TEST_F(SplMeter, ASessionRoundTripKeepsEverySetting) {
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(locale);
        koru::test::ScopedLocale scoped(locale);
        if (!scoped.active())
            GTEST_SKIP() << locale << " is not available";
        auto meter = restore(settings(kC, kFast, 2, 101.5));
        ASSERT_NE(meter, nullptr);
        meter->setName(QStringLiteral("SPL Meter 1"));
        meter->setAvgTime(30.0);
        meter->setLeqTimerDuration(300.0);
        meter->setShouldAlert(true);
        meter->setSplAlertLevel(85.5f);
        meter->historyView()->setDrawAVG(true);
        meter->historyView()->setSpeed(0.25);
        meter->historyView()->setLeqColor(QColor::fromRgbF(0.25f, 0.5f, 0.75f, 1.0f));
        KOSplBigWindowController* big = meter->openBigWindow();
        big->setDisplayMode(KOSplBigView::kPeak);
        big->setAlertLevel(120.5f);
        big->setWarningLevel(95.0f);
        big->view()->setWarningColor(QColor::fromRgbF(0.5f, 0.25f, 1.0f, 1.0f));
        QVariantMap saved = meter->dictionaryRepresentation();

        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("meter.kosession"));
        ASSERT_TRUE(PropertyList::write(path, saved, PlistFormat::Xml));
        const auto read = PropertyList::read(path);
        ASSERT_TRUE(read.ok()) << read.error.toStdString();
        auto restored = restore(read.value.toMap());
        ASSERT_NE(restored, nullptr);
        QVariantMap again = restored->dictionaryRepresentation();
        EXPECT_EQ(again.value(KOInstrumentController::kNameKey).toString(), "SPL Meter 1");
        EXPECT_EQ(again.value(KOSplController::kCalibKey).toDouble(), 101.5);
        EXPECT_EQ(again.value(KOSplController::kLeqDurationKey).toDouble(), 300.0);
        EXPECT_EQ(restored->inputChannel(), 2);
        EXPECT_EQ(restored->weighting(), kC);
        EXPECT_EQ(restored->instrumentSpeed(), kFast);
        EXPECT_TRUE(restored->historyView()->drawAVG());
        EXPECT_DOUBLE_EQ(restored->historyView()->speed(), 0.25);
        ASSERT_EQ(restored->countOfBigWindows(), 1u);
        KOSplBigWindowController* bigAgain = restored->bigWindowAtIndex(0);
        EXPECT_EQ(bigAgain->displayMode(), KOSplBigView::kPeak);
        EXPECT_EQ(bigAgain->alertLevel(), 120.5f);
        EXPECT_EQ(bigAgain->warningLevel(), 95.0f);
        EXPECT_EQ(bigAgain->view()->warningColor(), QColor::fromRgbF(0.5f, 0.25f, 1.0f, 1.0f));
        // The window's place is the window system's to decide offscreen.
        for (QVariantMap* d : {&again, &saved}) {
            d->remove(KOInstrumentController::kWindowFrameKey);
            QVariantList bigWindows = d->value(KOSplController::kBigWindowControllersKey).toList();
            for (QVariant& entry : bigWindows) {
                QVariantMap map = entry.toMap();
                map.remove(KOSplBigWindowController::kFrameKey);
                entry = map;
            }
            d->insert(KOSplController::kBigWindowControllersKey, bigWindows);
        }
        EXPECT_EQ(again, saved);
    }
}

// Once a second the read-out shows the time since the last LEQ reset and, with a period, the time
// to the next one and the predicted LEQ; without a period neither.
TEST_F(SplMeter, TheReadoutCountsTheLeqPeriod) {
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    double clock = 1000.0;
    meter->setClock([&clock] { return clock; });
    meter->setLeqTimerDuration(1800.0);
    clock = 1065.4;
    meter->updateViewLEQRunTime();
    EXPECT_EQ(meter->splView()->leqRunTimeString(), "1min 05sec");
    EXPECT_EQ(meter->splView()->nextLEQResetTimeString(), "(28min 55sec)");
    EXPECT_NEAR(meter->currentLeqRunTime(), 65.4, 1e-9);
    settle(*meter);
    EXPECT_TRUE(meter->splView()->leqText().endsWith(
        QString::asprintf("(%.0f)", double(meter->statisticsSnapshot().prediction))));

    meter->setLeqTimerDuration(-1.0);
    clock = 1070.0;
    meter->updateViewLEQRunTime();
    EXPECT_EQ(meter->splView()->leqRunTimeString(), "4sec");
    EXPECT_EQ(meter->splView()->nextLEQResetTimeString(), std::nullopt);
    EXPECT_TRUE(meter->splView()->leqText().endsWith("(-)"));
    EXPECT_FALSE(meter->leqResetTimer().isActive());
}

QAction* itemWithTag(const QMenu& menu, qint64 tag) {
    for (QAction* item : menu.actions())
        if (item->data().toLongLong() == tag)
            return item;
    return nullptr;
}

QStringList checkedTitles(const QMenu& menu) {
    QStringList titles;
    for (QAction* item : menu.actions())
        if (item->isChecked())
            titles << item->text();
    return titles;
}

// The instrument menu says what the next choice does and checks what is in force; export is
// offered only with a minute of log.
TEST_F(SplMeter, TheMenuFollowsTheMetersState) {
    auto meter = restore(settings(kB, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    QMenu* menu = meter->instrumentMenu();
    ASSERT_NE(menu, nullptr);
    const auto update = [&] { meter->updateInstrumentMenu(menu); };
    meter->setAvgTime(120.0);
    meter->setLeqTimerDuration(5000.0);
    update();
    EXPECT_EQ(itemWithTag(*menu, KOSplController::kLoggingTag)->text(), "Start Logging");
    EXPECT_EQ(itemWithTag(*menu, KOSplController::kLogAreaTag)->text(), "Show Log Area");
    EXPECT_FALSE(itemWithTag(*menu, fourCC("expo"))->isEnabled());
    EXPECT_TRUE(itemWithTag(*menu, kFast)->isChecked());
    EXPECT_FALSE(itemWithTag(*menu, kSlow)->isChecked());
    const auto submenu = [&](qint64 tag) { return itemWithTag(*menu, tag)->menu(); };
    EXPECT_EQ(checkedTitles(*submenu(KOSplController::kWeightingSubmenuTag)),
              QStringList{"B-Weighted"});
    EXPECT_EQ(checkedTitles(*submenu(KOSplController::kAverageSubmenuTag)), QStringList{"2 min"});
    EXPECT_EQ(checkedTitles(*submenu(KOSplController::kLeqSubmenuTag)), QStringList{"30 min"});
    EXPECT_EQ(submenu(KOSplController::kAverageSubmenuTag)->actions().size(), 11);
    EXPECT_EQ(submenu(KOSplController::kLeqSubmenuTag)->actions().size(), 8);

    // Choosing from the menus acts on the meter.
    itemWithTag(*submenu(KOSplController::kLeqSubmenuTag), -1)->trigger();
    itemWithTag(*submenu(KOSplController::kWeightingSubmenuTag), kC)->trigger();
    itemWithTag(*menu, kSlow)->trigger();
    itemWithTag(*menu, KOSplController::kLoggingTag)->trigger();
    itemWithTag(*menu, KOSplController::kLogAreaTag)->trigger();
    update();
    EXPECT_EQ(meter->leqTimerDuration(), -1.0);
    EXPECT_EQ(checkedTitles(*submenu(KOSplController::kLeqSubmenuTag)), QStringList{"inf"});
    EXPECT_EQ(meter->weighting(), kC);
    EXPECT_EQ(meter->instrumentSpeed(), kSlow);
    EXPECT_TRUE(meter->logging());
    EXPECT_EQ(itemWithTag(*menu, KOSplController::kLoggingTag)->text(), "Stop Logging");
    EXPECT_EQ(itemWithTag(*menu, KOSplController::kLogAreaTag)->text(), "Hide Log Area");
    meter->setLogging(false);
    for (const auto& finished : meter->finishedLogs())
        KOSPLLogStore::sharedStore().removeLog(finished);
    EXPECT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
}

// The log area widens the window within 461..761 points and narrowing gives exactly 281; the
// width shown last comes back, or 150 points when less than 80 were shown. The history fills the
// area at every width before any log is started, or its controls (Start Log among them) could
// not be reached.
TEST_F(SplMeter, TheLogAreaRemembersItsWidth) {
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    QMainWindow* window = meter->instrumentWindow();
    window->show();
    ASSERT_EQ(window->width(), 281);
    meter->setLoggingViewVisible(true);
    EXPECT_TRUE(meter->loggingViewVisible());
    EXPECT_EQ(window->minimumSize(), QSize(461, 221));
    EXPECT_EQ(window->maximumSize(), QSize(761, 221));
    EXPECT_EQ(window->width(), 461); // 281 + 150, within the limits
    const auto fillsTheArea = [&] {
        QCoreApplication::processEvents();
        const QWidget* history = meter->historyView();
        const QWidget* viewport = history->parentWidget();
        return history->isVisible() && viewport->width() >= 140 &&
               history->width() >= viewport->width() && history->height() == viewport->height();
    };
    EXPECT_TRUE(fillsTheArea()) << "at 461";
    window->resize(700, 221);
    EXPECT_TRUE(fillsTheArea()) << "at 700";
    meter->setLoggingViewVisible(false);
    EXPECT_EQ(window->width(), 281);
    EXPECT_EQ(window->maximumSize(), QSize(281, 221));
    meter->setLoggingViewVisible(true);
    EXPECT_EQ(window->width(), 700);
    EXPECT_TRUE(fillsTheArea()) << "shown again";
    EXPECT_TRUE(
        meter->dictionaryRepresentation().value(KOSplController::kLogViewVisibleKey).toBool());

    // Closing ends both timers.
    meter->setLoggingViewVisible(false);
    EXPECT_TRUE(meter->loggingTimer().isActive());
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(meter->loggingTimer().isActive());
    EXPECT_FALSE(meter->leqResetTimer().isActive());
}

// A meter saved with its log area shown comes back in the frame it was saved with, start after
// start: the saved frame already holds the log area.
TEST_F(SplMeter, AMeterWithItsLogAreaShownComesBackInItsSavedFrame) {
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    meter->instrumentWindow()->show();
    meter->setLoggingViewVisible(true);
    meter->instrumentWindow()->setGeometry(120, 300, 640, 221);
    QCoreApplication::processEvents();
    QVariantMap saved = meter->dictionaryRepresentation();
    const QRect frame = meter->instrumentWindow()->geometry();
    ASSERT_EQ(frame, QRect(120, 300, 640, 221));
    meter.reset();
    for (int start = 1; start <= 3; ++start) {
        auto again = restore(saved);
        ASSERT_NE(again, nullptr);
        QCoreApplication::processEvents();
        EXPECT_TRUE(again->loggingViewVisible()) << start;
        EXPECT_EQ(again->instrumentWindow()->geometry(), frame) << start;
        saved = again->dictionaryRepresentation();
    }
}

// The meter's own window, log area hidden or shown at its narrowest and widest: "UNCALIBRATED"
// stands clear of every reading, the LEQ lines included, inside the read-out and large enough
// to read.
TEST_F(SplMeter, TheUncalibratedMarkHidesNoReadingInTheMetersWindow) {
    auto meter = make();
    ASSERT_NE(meter, nullptr);
    KOSplView* view = meter->splView();
    meter->instrumentWindow()->show();
    view->setCalibrated(false);
    view->setLeqRunTimeString(QStringLiteral("12"));
    view->setNextLEQResetTimeString(QStringLiteral("(29:48)"));
    const struct {
        bool log;
        int width;
    } windows[] = {{false, KOSplController::kReadoutWidth},
                   {true, KOSplController::kMinimumWidthWithLog},
                   {true, KOSplController::kMaximumWidthWithLog}};
    for (const auto& window : windows) {
        SCOPED_TRACE(window.width);
        meter->setLoggingViewVisible(window.log);
        meter->instrumentWindow()->resize(window.width, KOSplController::kWindowHeight);
        QCoreApplication::processEvents();
        const QRectF mark = view->uncalibratedRect();
        EXPECT_TRUE(QRectF(view->rect()).contains(mark));
        EXPECT_GE(mark.height(), 14.0);
        for (const QRectF& reading : view->readingRects())
            EXPECT_FALSE(mark.intersects(reading));
    }
}

class ListHost : public koru::InstrumentListHost {
public:
    explicit ListHost(KOInstrumentControllerDelegate& delegate) : mDelegate(delegate) {}
    KOInstrumentControllerDelegate* instrumentDelegate() override { return &mDelegate; }
    void showInstrumentWindow(KOInstrumentController&) override {}
    void resignCurrentInstrument(KOInstrumentController&) override {}
    void reloadTables() override {}
    void reloadOpenInstrumentsTable() override {}

private:
    KOInstrumentControllerDelegate& mDelegate;
};

// Added through the registry as the Instruments menu does: "SPL Meter 1", then the first number
// no open meter uses; a restored meter keeps its saved name.
TEST_F(SplMeter, MetersAddedThroughTheRegistryAreNamedUniquely) {
    ListHost host(delegate);
    koru::InstrumentList list(koru::test::splRegistry(), host);
    EXPECT_TRUE(koru::test::splRegistry().contains("KOSplController"));
    KOInstrumentController* first = list.addSPLMeter();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name(), "SPL Meter 1");
    EXPECT_EQ(first->typeName(), "KOSplController");
    EXPECT_TRUE(first->isInDataCollectorThread());
    QVariantMap saved = first->dictionaryRepresentation();
    saved.insert(KOInstrumentController::kNameKey, QStringLiteral("SPL Meter 2"));
    saved.remove(KOInstrumentController::kIdentifierKey);
    KOInstrumentController* restored = list.restoreInstrumentFromDictionary(saved);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->name(), "SPL Meter 2");
    EXPECT_EQ(list.addSPLMeter()->name(), "SPL Meter 3");
}

TEST_F(SplMeter, ANewMeterStartsSlowAWeightedWithTheAlarmAt80AndHalfAnHourOfLeq) {
    auto meter = make();
    // The warning comes as a sheet on the meter's window, unless the user suppressed it.
    auto* warning = meter->instrumentWindow()->findChild<ZOSuppressableAlert*>();
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->text(), "This SPL Meter does not meet standards");
    EXPECT_EQ(warning->informativeText(),
              "This Soundpressure Level Meter may not meet the legal requirements of your local "
              "authorities.");
    EXPECT_EQ(warning->suppressionIdentifier(), "SPLMETER_Legal");
    EXPECT_EQ(restore(settings(kA, kSlow, 0, 94.0))
                  ->instrumentWindow()
                  ->findChild<ZOSuppressableAlert*>(),
              nullptr);
    EXPECT_EQ(meter->instrumentSpeed(), kSlow);
    EXPECT_EQ(meter->weighting(), kA);
    EXPECT_EQ(meter->avgTime(), 5.0);
    EXPECT_EQ(meter->splAlertLevel(), 80.0f);
    EXPECT_FALSE(meter->shouldAlert());
    EXPECT_EQ(meter->leqTimerDuration(), 1800.0);
    EXPECT_TRUE(meter->leqResetTimer().isActive());
    EXPECT_EQ(meter->leqResetTimer().interval(), 1800 * 1000);
    EXPECT_FALSE(meter->calibrated());
    EXPECT_TRUE(meter->isInDataCollectorThread());
    EXPECT_EQ(meter->instrumentWindow()->maximumSize(), QSize(281, 221));

    // The zoom slider shows 1/speed and sets it.
    QSlider* zoom = meter->loggingViewZoomSlider();
    ASSERT_NE(zoom, nullptr);
    EXPECT_EQ(zoom->minimum(), 1);
    EXPECT_EQ(zoom->maximum(), 180);
    zoom->setValue(20);
    EXPECT_DOUBLE_EQ(meter->historyView()->speed(), 1.0 / 20);
    meter->historyView()->setSpeed(0.1);
    EXPECT_EQ(zoom->value(), 10);

    const struct {
        double asked;
        double duration;
        bool timer;
    } leq[] = {{1, -1, false}, {5000, 1800, true}, {0, -1, false}, {30, 30, true}};
    for (const auto& c : leq) {
        SCOPED_TRACE(c.asked);
        meter->setLeqTimerDuration(c.asked);
        EXPECT_EQ(meter->leqTimerDuration(), c.duration);
        EXPECT_EQ(meter->leqResetTimer().isActive(), c.timer);
    }
}

// Once a second the maxima go to the log, but only when all three reach 10 dB; a change of
// speed or weighting while logging closes the log and starts another.
TEST_F(SplMeter, LoggingRecordsTheSecondsMaximaAndRestartsOnChanges) {
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    double clock = 1000.0;
    meter->setClock([&clock] { return clock; });
    meter->setLogging(true);
    ASSERT_TRUE(meter->logging());
    EXPECT_EQ(meter->currentSPLLog(), nullptr);
    settle(*meter);
    for (int second = 0; second < 60; ++second) {
        SplInput::shared().pump(2);
        clock += 1.0;
        meter->logSPLLevelsToHistoryView();
    }
    EXPECT_NE(meter->currentSPLLog(), nullptr);
    const std::shared_ptr<KOSPLLog> log = meter->currentSPLLog();
    ASSERT_EQ(log->length(), 60u);
    const double expected = 94.0 + SplInput::weightedLevel(SplInput::kTones[0], kA);
    EXPECT_NEAR(log->recordAtIndex(59).spl, expected, kTolerance);
    EXPECT_TRUE(log->name().startsWith("New SPL Log, "));
    EXPECT_EQ(log->weight(), kA);
    EXPECT_TRUE(meter->validateMenuItem(fourCC("expo")));
    ASSERT_NE(meter->exportSourceForCurrentLog(), nullptr);
    EXPECT_EQ(meter->exportSourceForCurrentLog()->unitForHeader("SPL"), "dB(A)");

    meter->setWeighting(kA);
    EXPECT_TRUE(meter->finishedLogs().empty()); // the same weighting changes nothing
    meter->setWeighting(kC);
    ASSERT_EQ(meter->finishedLogs().size(), 1u);
    EXPECT_EQ(meter->finishedLogs()[0], log);
    EXPECT_EQ(meter->currentSPLLog(), nullptr);
    EXPECT_FALSE(meter->validateMenuItem(fourCC("expo")));
    EXPECT_EQ(meter->exportSourceForCurrentLog(), nullptr);
    meter->setInstrumentSpeed(kSlow);
    EXPECT_EQ(meter->finishedLogs().size(), 2u);
    EXPECT_FALSE(meter->canBeClosed());
    // Closing while logging only hides the window; the meter goes on.
    meter->instrumentWindow()->show();
    EXPECT_FALSE(meter->instrumentWindow()->close());
    EXPECT_FALSE(meter->instrumentWindow()->isVisible());
    EXPECT_TRUE(meter->logging());
    EXPECT_TRUE(meter->isInDataCollectorThread());
    meter->applicationWillStop();
    EXPECT_FALSE(meter->logging());
    EXPECT_EQ(meter->finishedLogs().size(), 3u);
    for (const auto& finished : meter->finishedLogs())
        KOSPLLogStore::sharedStore().removeLog(finished);
    EXPECT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
}

// The log holds one record for every second of the clock since logging started, stamped with
// the end of its second, however the ticks fall: each second holds what the meter measured in it
// (its maxima), a second in which nothing was measured is a gap at once (no later level can
// belong to it), never the level of another second nor 0.0.
TEST_F(SplMeter, TheLogHoldsOneRecordPerSecondOfTheClock) {
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    double clock = 1000.0;
    meter->setClock([&clock] { return clock; });
    meter->setLogging(true);
    // Only the steps tick: the meter's wall-clock timer would close seconds mid-step.
    EXPECT_FALSE(meter->loggingTimer().isActive());
    settle(*meter);
    const struct {
        const char* what;
        std::uint32_t buffers; // pumped at the start of the step
        double advance;
        bool tick;
        std::uint64_t records;
    } steps[] = {
        {"a second with levels", 2, 1.0, true, 1},
        {"a second without input", 0, 1.0, true, 2},
        {"levels after it", 2, 1.0, true, 3},
        {"levels, no tick", 2, 1.0, false, 3},
        {"no input, no tick", 0, 1.0, false, 3},
        {"levels, and a late tick", 2, 1.5, true, 6},
        {"levels within the next second", 2, 0.5, true, 7},
        {"no input", 0, 1.0, true, 8},
        {"no input, 2 s", 0, 1.0, true, 9},
        {"levels again", 2, 1.0, true, 10},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        SplInput::shared().pump(step.buffers);
        clock += step.advance;
        if (step.tick)
            meter->logSPLLevelsToHistoryView();
        ASSERT_EQ(meter->splMeterSnapshot().log->length(), step.records);
    }
    const std::shared_ptr<KOSPLLog> log = meter->splMeterSnapshot().log;
    const double level = 94.0 + SplInput::weightedLevel(SplInput::kTones[0], kA);
    for (std::uint64_t i = 0; i < log->length(); ++i) {
        SCOPED_TRACE(i);
        const KOSPLRecord record = log->recordAtIndex(i);
        EXPECT_DOUBLE_EQ(record.time, 1001.0 + double(i));
        // Seconds 2, 5, 8 and 9 came without a level.
        const bool gap = i == 1 || i == 4 || i == 7 || i == 8;
        EXPECT_EQ(record.isGap(), gap);
        EXPECT_FALSE(record.isBelowRange());
        if (!gap) {
            EXPECT_NEAR(record.spl, level, kTolerance);
        }
    }
    // A clock set an hour ahead does not fill the log with empty hours.
    clock += 7200.0;
    SplInput::shared().pump(2);
    meter->logSPLLevelsToHistoryView();
    EXPECT_EQ(log->length(), 11u);
    meter->setLogging(false);
    KOSPLLogStore::sharedStore().removeLog(log);
    EXPECT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
}

// The device goes away for three seconds and comes back, and the tick that should close the
// outage comes late, after levels of the rejoined device are in: the outage seconds stay gaps,
// the seconds after it get their own levels, each its own.
TEST_F(SplMeter, ALateTickAfterARejoinLeavesTheOutageSecondsGaps) {
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    double clock = 1000.0;
    meter->setClock([&clock] { return clock; });
    meter->setLogging(true);
    settle(*meter);
    SplInput::shared().pump(2);
    clock += 1.0;
    meter->logSPLLevelsToHistoryView();
    for (int second = 0; second < 3; ++second) {
        SplInput::shared().pumpAway(47); // about a second at 48 kHz
        clock += 1.0;
    }
    // Back, and on: the analysis starts from the rejoin (8 buffers make the first window).
    SplInput::shared().pump(12);
    clock += 1.0;
    SplInput::shared().pump(2);
    clock += 1.4;
    meter->logSPLLevelsToHistoryView();
    const std::shared_ptr<KOSPLLog> log = meter->splMeterSnapshot().log;
    ASSERT_EQ(log->length(), 6u);
    const double level = 94.0 + SplInput::weightedLevel(SplInput::kTones[0], kA);
    for (std::uint64_t i = 0; i < log->length(); ++i) {
        SCOPED_TRACE(i);
        const KOSPLRecord record = log->recordAtIndex(i);
        EXPECT_DOUBLE_EQ(record.time, 1001.0 + double(i));
        EXPECT_EQ(record.isGap(), i >= 1 && i <= 3);
        if (!record.isGap()) {
            EXPECT_NEAR(record.spl, level, kTolerance);
        }
    }
    meter->setLogging(false);
    KOSPLLogStore::sharedStore().removeLog(log);
    EXPECT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
}

// The collector runs seconds behind the audio (a busy machine) and takes, all within one second,
// the levels of three seconds of audio, one of them an outage: each level goes into the second
// of the audio it measured, the outage's second stays a gap, and the second of the late passes
// holds none of them.
TEST_F(SplMeter, ALateCollectorFilesEachLevelUnderTheSecondOfItsAudio) {
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    double clock = 1000.0;
    meter->setClock([&clock] { return clock; });
    meter->setLogging(true);
    settle(*meter); // second 0, taken at once
    clock = 1004.5; // every pass below runs in second 4
    const struct {
        const char* what;
        std::uint32_t buffers;
        bool away;
        double lateness; // how long after its audio the collector takes it
    } audio[] = {
        {"levels of second 1", 2, false, 3.3},
        {"an outage in second 2", 47, true, 2.3},
        // The analysis starts from the rejoin: 8 buffers make the first window.
        {"levels of second 3, after the rejoin", 12, false, 1.3},
    };
    for (const auto& part : audio) {
        SCOPED_TRACE(part.what);
        collectorClock.setLateness(part.lateness);
        if (part.away)
            SplInput::shared().pumpAway(part.buffers);
        else
            SplInput::shared().pump(part.buffers);
    }
    collectorClock.setLateness(0.0);
    clock = 1005.0;
    meter->logSPLLevelsToHistoryView();
    const std::shared_ptr<KOSPLLog> log = meter->splMeterSnapshot().log;
    // The tick came late too: second 4, after the newest audio measured, waits for its audio,
    // which never comes; once the wait is over it is a gap like the seconds after it.
    ASSERT_EQ(log->length(), 4u);
    for (clock = 1006.0; clock <= 1005.0 + KOSplController::kHeldAudioWaitSeconds; clock += 1.0)
        meter->logSPLLevelsToHistoryView();
    ASSERT_EQ(log->length(), 10u);
    const double level = 94.0 + SplInput::weightedLevel(SplInput::kTones[0], kA);
    for (std::uint64_t i = 0; i < log->length(); ++i) {
        SCOPED_TRACE(i);
        const KOSPLRecord record = log->recordAtIndex(i);
        EXPECT_DOUBLE_EQ(record.time, 1001.0 + double(i));
        EXPECT_EQ(record.isGap(), i == 2 || i >= 4);
        if (!record.isGap()) {
            EXPECT_NEAR(record.spl, level, kTolerance);
        }
    }
    meter->setLogging(false);
    KOSPLLogStore::sharedStore().removeLog(log);
    EXPECT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
}

// The program stands still for three seconds (stopped, in a debugger) while the sound server
// keeps its audio. The first tick after it comes before that audio is measured: the seconds it
// belongs to wait for it and then hold its levels, not gaps. Audio that never comes leaves its
// seconds gaps once the wait is over, and so does an input that is away.
TEST_F(SplMeter, SecondsHeldWhileTheProgramStoodStillWaitForTheirAudio) {
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    double clock = 1000.0;
    meter->setClock([&clock] { return clock; });
    meter->setLogging(true);
    settle(*meter); // second 0
    const auto records = [&meter] { return meter->splMeterSnapshot().log->length(); };
    SplInput::shared().pump(2);
    clock = 1001.0;
    meter->logSPLLevelsToHistoryView();
    SplInput::shared().pump(2); // second 1
    clock = 1002.0;
    meter->logSPLLevelsToHistoryView();
    ASSERT_EQ(records(), 2u);

    // Back at 1005.2: the tick comes first, with the audio of seconds 2 to 4 still held.
    clock = 1005.2;
    meter->logSPLLevelsToHistoryView();
    EXPECT_EQ(records(), 2u);
    // Then the held audio, each part taken as long after its audio as it is old, and the
    // present's.
    for (const double age : {2.7, 1.7, 0.7, 0.0}) {
        collectorClock.setLateness(age);
        SplInput::shared().pump(2);
    }
    collectorClock.setLateness(0.0);
    clock = 1006.0;
    meter->logSPLLevelsToHistoryView();
    ASSERT_EQ(records(), 6u);
    const std::shared_ptr<KOSPLLog> log = meter->splMeterSnapshot().log;
    const double level = 94.0 + SplInput::weightedLevel(SplInput::kTones[0], kA);
    for (std::uint64_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const KOSPLRecord record = log->recordAtIndex(i);
        EXPECT_DOUBLE_EQ(record.time, 1001.0 + double(i));
        ASSERT_FALSE(record.isGap());
        EXPECT_NEAR(record.spl, level, kTolerance);
    }

    // Standing still again, but this time the server kept nothing: the seconds wait no longer
    // than the wait allows, then they are gaps.
    clock = 1009.5;
    meter->logSPLLevelsToHistoryView();
    EXPECT_EQ(records(), 6u);
    for (clock = 1010.5; clock < 1009.5 + KOSplController::kHeldAudioWaitSeconds; clock += 1.0) {
        meter->logSPLLevelsToHistoryView();
        EXPECT_EQ(records(), 6u) << clock;
    }
    clock = 1009.5 + KOSplController::kHeldAudioWaitSeconds;
    meter->logSPLLevelsToHistoryView();
    ASSERT_EQ(records(), 14u);

    // A late tick while the input is away writes its seconds at once.
    SplInput::shared().pumpAway(2);
    clock = 1017.0;
    meter->logSPLLevelsToHistoryView();
    ASSERT_EQ(records(), 17u);
    for (std::uint64_t i = 6; i < 17; ++i)
        EXPECT_TRUE(log->recordAtIndex(i).isGap()) << i;
    SplInput::shared().pump(12); // back, with a whole window
    meter->setLogging(false);
    KOSPLLogStore::sharedStore().removeLog(log);
    EXPECT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
}

// The engine handles seconds of audio before the collector comes to a meter (audio a sound
// server kept, a source that hands its audio over in bursts): the meter takes a level of every
// spectrum of it, so its statistics and its log come out as those of a meter that took the same
// audio block by block.
TEST_F(SplMeter, AudioHandledInOneGoFeedsTheStatisticsSpectrumBySpectrum) {
    auto steady = restore(settings(kA, kFast, 0, 94.0));
    auto burst = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(steady, nullptr);
    ASSERT_NE(burst, nullptr);
    double clock = 1000.0;
    for (KOSplController* meter : {steady.get(), burst.get()}) {
        meter->setClock([&clock] { return clock; });
        meter->setLogging(true);
    }
    settle(*steady); // both take the same spectra
    // A quieter tone (a new stream plays it): both meters measure on across the restart.
    const SplInput::Tone tone = SplInput::kTones[0];
    struct Restore {
        ~Restore() {
            SplInput::shared().setSignal(
                0, koru::platform::VirtualSignal::sine(SplInput::kTones[0].frequency,
                                                       float(SplInput::kTones[0].amplitude)));
            koru::test::programAudioDevice().stop();
            koru::test::programAudioDevice().start();
        }
    } restore;
    SplInput::shared().setSignal(0, koru::platform::VirtualSignal::sine(tone.frequency, 0.05f));
    koru::test::programAudioDevice().stop();
    koru::test::programAudioDevice().start();
    SplInput::shared().pump(8);
    // Three seconds of it; passes skip the busy meter meanwhile.
    {
        const std::lock_guard busy(burst->dataCollectionLock());
        SplInput::shared().pump(141);
    }
    SplInput::shared().pump(1);
    const KOSplViewBase::Values expected = steady->statisticsSnapshot();
    const KOSplViewBase::Values values = burst->statisticsSnapshot();
    const double loud = 94.0 + SplInput::weightedLevel(tone, kA);
    ASSERT_LT(expected.leq, loud - 3.0) << "the quiet tone must weigh in";
    ASSERT_LT(expected.primary, loud - 15.0);
    EXPECT_NEAR(values.leq, expected.leq, 0.01);
    EXPECT_NEAR(values.avg, expected.avg, 0.01);
    EXPECT_NEAR(values.primary, expected.primary, 0.01);
    EXPECT_NEAR(values.peak, expected.peak, 0.01);
    clock = 1001.0;
    for (KOSplController* meter : {steady.get(), burst.get()})
        meter->logSPLLevelsToHistoryView();
    const KOSPLRecord record = burst->splMeterSnapshot().log->recordAtIndex(0);
    const KOSPLRecord steadyRecord = steady->splMeterSnapshot().log->recordAtIndex(0);
    ASSERT_FALSE(record.isGap());
    EXPECT_NEAR(record.spl, steadyRecord.spl, 0.01);
    EXPECT_NEAR(record.avg, steadyRecord.avg, 0.01);
    EXPECT_NEAR(record.leq, steadyRecord.leq, 0.01);
    for (KOSplController* meter : {steady.get(), burst.get()}) {
        const std::shared_ptr<KOSPLLog> log = meter->splMeterSnapshot().log;
        meter->setLogging(false);
        KOSPLLogStore::sharedStore().removeLog(log);
    }
    EXPECT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
}

// The device goes away for three seconds and comes back. Meanwhile the read-out says so instead
// of a level, the window shows the overlay, the statistics stand still (neither restarted nor
// fed with the made-up silence), and each of those seconds goes into the log as a gap at once,
// never as a level; afterwards the meter measures on from where it was.
TEST_F(SplMeter, AnOutageShowsAsSuchAndLeavesTheStatisticsAndTheLogWithoutLevels) {
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    double clock = 1000.0;
    meter->setClock([&clock] { return clock; });
    meter->setLogging(true);
    settle(*meter);
    const double level = 94.0 + SplInput::weightedLevel(SplInput::kTones[0], kA);
    SplInput::shared().pump(2);
    clock += 1.0;
    meter->logSPLLevelsToHistoryView();
    const KOSplViewBase::Values before = meter->statisticsSnapshot();
    ASSERT_NEAR(before.leq, level, kTolerance);

    for (int second = 0; second < 3; ++second) {
        SCOPED_TRACE(second);
        SplInput::shared().pumpAway(47); // about a second at 48 kHz
        clock += 1.0;
        meter->logSPLLevelsToHistoryView();
        QCoreApplication::processEvents();
        EXPECT_TRUE(meter->inputAway());
        EXPECT_EQ(meter->splView()->levelText(), QStringLiteral("Device away"));
        meter->updateInputAwayOverlay();
        EXPECT_TRUE(meter->inputAwayShown());
        if (second == 0) {
            // The overlay is drawn over the window's content, where a user looks.
            QMainWindow* window = meter->instrumentWindow();
            window->show();
            QCoreApplication::processEvents();
            meter->updateInputAwayOverlay();
            const auto* overlay = window->findChild<QLabel*>(QStringLiteral("inputAwayOverlay"));
            ASSERT_NE(overlay, nullptr);
            EXPECT_EQ(overlay->text(), QStringLiteral("Input device away"));
            EXPECT_TRUE(window->centralWidget()->geometry().contains(overlay->geometry()));
            const QImage shot = window->grab().toImage();
            if (qEnvironmentVariableIsSet("KORU_TEST_SHOTS"))
                shot.save(qEnvironmentVariable("KORU_TEST_SHOTS") +
                          QStringLiteral("/spl-away.png"));
            const QColor inside = shot.pixelColor(
                overlay->geometry().topLeft() * shot.devicePixelRatio() + QPoint(3, 6));
            EXPECT_GT(inside.red(), 100) << inside.name().toStdString();
            EXPECT_LT(inside.green(), 80) << inside.name().toStdString();
        }
        const KOSplViewBase::Values held = meter->statisticsSnapshot();
        EXPECT_EQ(held.leq, before.leq);
        EXPECT_EQ(held.avg, before.avg);
        EXPECT_EQ(held.peak, before.peak);
        const KOSplMeterSnapshot snapshot = meter->splMeterSnapshot();
        EXPECT_TRUE(snapshot.inputAway);
        EXPECT_TRUE(std::isnan(snapshot.spl));
        ASSERT_EQ(snapshot.log->length(), 2u + std::uint64_t(second));
        EXPECT_TRUE(snapshot.log->recordAtIndex(1 + std::uint64_t(second)).isGap());
    }

    // Back, before a whole window of the returned audio: no level yet, and the document still
    // says why rather than serving an empty level without a word.
    SplInput::shared().pump(1);
    QCoreApplication::processEvents();
    ASSERT_FALSE(meter->inputAway());
    const auto served = [&meter] {
        const std::vector<KOSplOpenInstrument> open{
            {meter->name(), meter->identifier(), meter->splMeterSnapshot()}};
        return KOSplDocuments::meterDocument(open, meter->name(), 0.0).value_or(QByteArray());
    };
    EXPECT_TRUE(served().contains(R"x(<spl unit="dB(A)" state="inputAway"></spl>)x"))
        << served().toStdString();

    // Then the next spectra are measured again and the LEQ goes on from its value.
    SplInput::shared().pump(11);
    clock += 1.0;
    meter->logSPLLevelsToHistoryView();
    QCoreApplication::processEvents();
    EXPECT_FALSE(meter->inputAway());
    EXPECT_NE(meter->splView()->levelText(), QStringLiteral("Device away"));
    meter->updateInputAwayOverlay();
    EXPECT_FALSE(meter->inputAwayShown());
    EXPECT_NEAR(meter->statisticsSnapshot().leq, level, kTolerance);
    EXPECT_NEAR(meter->statisticsSnapshot().primary, level, kTolerance);
    const QByteArray measured = served();
    EXPECT_FALSE(measured.contains("state=")) << measured.toStdString();
    EXPECT_NEAR(QString::fromUtf8(measured)
                    .section(QStringLiteral(R"x(<spl unit="dB(A)">)x"), 1)
                    .section('<', 0, 0)
                    .toDouble(),
                level, kTolerance + 0.05)
        << measured.toStdString();
    const std::shared_ptr<KOSPLLog> log = meter->splMeterSnapshot().log;
    ASSERT_EQ(log->length(), 5u);
    for (std::uint64_t i = 0; i < log->length(); ++i) {
        SCOPED_TRACE(i);
        const KOSPLRecord record = log->recordAtIndex(i);
        EXPECT_DOUBLE_EQ(record.time, 1001.0 + double(i));
        EXPECT_EQ(record.isGap(), i >= 1 && i <= 3);
        if (!record.isGap()) {
            EXPECT_NEAR(record.spl, level, kTolerance);
        }
    }
    meter->setLogging(false);
    KOSPLLogStore::sharedStore().removeLog(log);
    EXPECT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
}

// The source stops after a calibrated tone: the input carries exact zeros (a stopped player, a
// muted input). The meter reads "Below range", never the last level again; AVG and LEQ fall,
// taking the silence at the meter's floor; every logged second of the silence is marked below
// the range with finite levels, read back so from the store in every locale; the remote
// document says so and keeps its order.
// Reads the log store again as the next start would, in C and in a decimal-comma locale, and
// hands `check` the stored copy of `log`.
void expectStoredInEveryLocale(const std::shared_ptr<KOSPLLog>& log,
                               const std::function<void(const KOSPLLog&)>& check) {
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(locale);
        koru::test::ScopedLocale scoped(locale);
        if (!scoped.active())
            continue;
        KOSPLLogStore restarted(koru::platform::applicationSupportDirectory());
        const auto logs = restarted.logs();
        const auto found = std::find_if(logs.begin(), logs.end(), [&log](const auto& each) {
            return each->splData() == log->splData();
        });
        ASSERT_NE(found, logs.end());
        check(**found);
    }
}

TEST_F(SplMeter, DigitalSilenceReadsBelowTheRangeEverywhere) {
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    meter->setName(QStringLiteral("Quiet"));
    double clock = 1000.0;
    meter->setClock([&clock] { return clock; });
    meter->setLogging(true);
    settle(*meter);
    const double level = 94.0 + SplInput::weightedLevel(SplInput::kTones[0], kA);
    const auto second = [&](std::uint32_t buffers) {
        SplInput::shared().pump(buffers);
        clock += 1.0;
        meter->logSPLLevelsToHistoryView();
        QCoreApplication::processEvents();
    };
    second(2);
    const KOSplViewBase::Values tone = meter->statisticsSnapshot();
    ASSERT_NEAR(tone.leq, level, kTolerance);

    // The player stops: the input is restarted with channel 0 silent.
    struct Restore {
        ~Restore() {
            SplInput::shared().setSignal(
                0, koru::platform::VirtualSignal::sine(SplInput::kTones[0].frequency,
                                                       float(SplInput::kTones[0].amplitude)));
            koru::test::programAudioDevice().stop();
            koru::test::programAudioDevice().start();
        }
    } restore;
    SplInput::shared().setSignal(0, koru::platform::VirtualSignal::silence());
    koru::test::programAudioDevice().stop();
    koru::test::programAudioDevice().start();
    second(12);
    float avg = tone.avg;
    float leq = tone.leq;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        second(4);
        const KOSplViewBase::Values quiet = meter->statisticsSnapshot();
        EXPECT_TRUE(quiet.belowRange);
        EXPECT_EQ(quiet.primary, KOSPLData::kFloor);
        EXPECT_EQ(quiet.peak, tone.peak);
        EXPECT_LT(quiet.avg, avg);
        EXPECT_LT(quiet.leq, leq);
        avg = quiet.avg;
        leq = quiet.leq;
        EXPECT_EQ(meter->splView()->levelText(), QStringLiteral("Below range"));
        EXPECT_TRUE(meter->currentBelowRange());
        EXPECT_EQ(meter->currentSPL(), KOSPLData::kFloor);
    }

    const KOSplMeterSnapshot snapshot = meter->splMeterSnapshot();
    const std::vector<KOSplOpenInstrument> open{{meter->name(), meter->identifier(), snapshot}};
    const QByteArray document = *KOSplDocuments::meterDocument(open, "Quiet", 0.0);
    EXPECT_TRUE(document.contains(R"x(<spl unit="dB(A)" state="belowRange">0.0</spl><avg )x"))
        << document.toStdString();
    const auto xml =
        KOSplDocuments::logDocument(open, {{"instrumentName", "Quiet"}, {"resolution", "1"}}, 0.0);
    ASSERT_TRUE(xml);
    EXPECT_EQ(xml->count(R"x(state="belowRange")x"), 5) << xml->toStdString();
    EXPECT_EQ(xml->count("nan"), 0);
    EXPECT_EQ(xml->count("inf"), 0);

    // Second 1 the tone, 2 to 6 the silence (from the first whole window of it).
    const std::shared_ptr<KOSPLLog> log = snapshot.log;
    ASSERT_EQ(log->length(), 6u);
    const auto expectRecords = [&](const KOSPLLog& read) {
        ASSERT_EQ(read.length(), 6u);
        EXPECT_NEAR(read.recordAtIndex(0).spl, level, kTolerance);
        EXPECT_FALSE(read.recordAtIndex(0).isBelowRange());
        float previousAvg = read.recordAtIndex(0).avg;
        for (std::uint64_t i = 1; i < 6; ++i) {
            SCOPED_TRACE(i);
            const KOSPLRecord record = read.recordAtIndex(i);
            EXPECT_TRUE(record.isBelowRange());
            EXPECT_EQ(record.spl, KOSPLData::kFloor);
            EXPECT_TRUE(std::isfinite(record.avg) && std::isfinite(record.leq));
            EXPECT_LT(record.avg, previousAvg);
            previousAvg = record.avg;
        }
    };
    expectRecords(*log);
    // The CSV export writes the silence as numbers, the floor among them: no empty cells.
    auto source = std::make_shared<KOSPLLogExportSource>(log);
    QTemporaryDir exportFolder;
    const QString csvPath = exportFolder.filePath(QStringLiteral("quiet.csv"));
    ASSERT_FALSE(KODataExporter::exporterWithDataSource(source)->startExportCsvToURL(
        QUrl::fromLocalFile(csvPath)));
    QFile csvFile(csvPath);
    ASSERT_TRUE(csvFile.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(csvFile.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 7) << rows.join('|').toStdString();
    for (qsizetype row = 2; row < rows.size(); ++row) {
        SCOPED_TRACE(rows[row].toStdString());
        const QStringList cells = rows[row].split(',');
        ASSERT_EQ(cells.size(), 4);
        for (qsizetype cell = 1; cell < 4; ++cell) {
            bool number = false;
            const double value = cells[cell].toDouble(&number);
            EXPECT_TRUE(number && std::isfinite(value)) << cell;
        }
        EXPECT_EQ(cells[1].toDouble(), 0.0);
    }
    meter->setLogging(false);
    ASSERT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
    expectStoredInEveryLocale(log, expectRecords);
    KOSPLLogStore::sharedStore().removeLog(log);
    EXPECT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
}

// A change of the device's channels at the same rate (a file player added) leaves the LEQ
// running: neither its run time nor its levels start again.
TEST_F(SplMeter, AChangeOfChannelsOnTheSameDeviceKeepsTheLeqRunning) {
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    double clock = 1000.0;
    meter->setClock([&clock] { return clock; });
    meter->resetLEQ();
    settle(*meter);
    clock += 30.0;
    meter->audioPropertiesChanged();
    EXPECT_EQ(meter->currentLeqRunTime(), 30.0);
    SplInput::shared().pump(4);
    EXPECT_EQ(meter->currentLeqRunTime(), 30.0);
    EXPECT_NEAR(meter->statisticsSnapshot().leq,
                94.0 + SplInput::weightedLevel(SplInput::kTones[0], kA), kTolerance);
}

// Another input device and back, on a steady tone (twice): AVG, peak and LEQ hold nothing of the
// other device nor of the switch; they start afresh on the way back and read the tone.
TEST_F(SplMeter, ADeviceSwitchAndBackLeavesTheStatisticsWithTheTone) {
    KOAudioDevice& device = koru::test::programAudioDevice();
    static const std::uint32_t loud = [&device] {
        // Of the same name, so the meter's calibration applies on both devices and nothing but
        // the switch itself can keep their levels apart.
        koru::platform::VirtualInputConfig config;
        config.name = QStringLiteral("SPL Sines");
        config.channels = 4;
        config.sampleRate = SplInput::kRate;
        for (int channel = 0; channel < 4; ++channel)
            config.channelSignals.push_back(koru::platform::VirtualSignal::noise(0.9f, 7));
        config.manual = true;
        return device.deviceRegistry().addVirtualInput(config);
    }();
    const auto pumpLoud = [&](std::uint32_t buffers) {
        auto& collector = KODataCollectorThread::sharedCollectorThread();
        for (std::uint32_t i = 0; i < buffers; ++i) {
            const std::uint64_t before = collector.passCount();
            ASSERT_TRUE(device.deviceRegistry().virtualInput(loud)->pump(SplInput::kBufferFrames));
            ASSERT_TRUE(koru::test::spinUntil(
                [&] { return collector.passCount() > before && collector.isIdle(); }));
        }
    };
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    double clock = 1000.0;
    meter->setClock([&clock] { return clock; });
    settle(*meter);
    const double level = 94.0 + SplInput::weightedLevel(SplInput::kTones[0], kA);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        device.setAudioObjectID(loud);
        device.start();
        ASSERT_TRUE(device.isRunning());
        meter->audioPropertiesChanged();
        pumpLoud(30);
        clock += 100.0;
        device.setAudioObjectID(SplInput::shared().deviceID());
        device.start();
        ASSERT_TRUE(device.isRunning());
        meter->audioPropertiesChanged();
        ASSERT_TRUE(meter->calibrated());
        SplInput::shared().pump(141); // 3 s
        QCoreApplication::processEvents();
        EXPECT_EQ(meter->currentLeqRunTime(), 0.0); // started again at the switch
        const KOSplViewBase::Values values = meter->statisticsSnapshot();
        EXPECT_NEAR(values.primary, level, kTolerance);
        EXPECT_NEAR(values.avg, level, kTolerance);
        EXPECT_NEAR(values.peak, level, kTolerance);
        EXPECT_NEAR(values.leq, level, kTolerance);
    }
}

// A second without a measured level is a gap wherever the log goes: in the store it reads back
// as one (in every locale), the CSV export leaves its levels empty and the XML log document marks
// it, the way it marks a second of an outage; no 0.0 anywhere, no level of another second.
TEST_F(SplMeter, ASecondWithoutALevelIsAGapInTheStoreTheCsvAndTheXml) {
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    meter->setName(QStringLiteral("Gap"));
    double clock = 1000.0;
    meter->setClock([&clock] { return clock; });
    meter->setLogging(true);
    settle(*meter);
    for (const std::uint32_t buffers : {2u, 0u, 2u}) {
        SplInput::shared().pump(buffers);
        clock += 1.0;
        meter->logSPLLevelsToHistoryView();
    }
    const KOSplMeterSnapshot snapshot = meter->splMeterSnapshot();
    const std::shared_ptr<KOSPLLog> log = snapshot.log;
    ASSERT_EQ(log->length(), 3u);
    EXPECT_FALSE(log->recordAtIndex(0).isGap());
    EXPECT_TRUE(log->recordAtIndex(1).isGap());
    EXPECT_FALSE(log->recordAtIndex(2).isGap());

    const std::vector<KOSplOpenInstrument> open{{meter->name(), meter->identifier(), snapshot}};
    const auto xml =
        KOSplDocuments::logDocument(open, {{"instrumentName", "Gap"}, {"resolution", "1"}}, 0.0);
    ASSERT_TRUE(xml);
    EXPECT_EQ(xml->count("<log "), 3) << xml->toStdString();
    EXPECT_EQ(xml->count("gap=\"noLevel\""), 1) << xml->toStdString();
    EXPECT_EQ(xml->count(">0.0<"), 0) << xml->toStdString();
    EXPECT_EQ(xml->count("nan"), 0) << xml->toStdString();

    auto source = std::make_shared<KOSPLLogExportSource>(log);
    QTemporaryDir exportFolder;
    const QString csvPath = exportFolder.filePath(QStringLiteral("log.csv"));
    ASSERT_FALSE(KODataExporter::exporterWithDataSource(source)->startExportCsvToURL(
        QUrl::fromLocalFile(csvPath)));
    QFile csvFile(csvPath);
    ASSERT_TRUE(csvFile.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(csvFile.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 4) << rows.join('|').toStdString();
    EXPECT_EQ(rows[2].section(',', 1), QStringLiteral(",,")) << rows[2].toStdString();
    EXPECT_FALSE(rows[2].section(',', 0, 0).isEmpty());
    EXPECT_NE(rows[3].section(',', 1, 1), QString());

    meter->setLogging(false);
    ASSERT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
    expectStoredInEveryLocale(log, [](const KOSPLLog& read) {
        EXPECT_TRUE(read.recordAtIndex(1).isGap());
        EXPECT_FALSE(read.recordAtIndex(2).isGap());
    });
    KOSPLLogStore::sharedStore().removeLog(log);
    EXPECT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
}

// What an uncalibrated meter shows, serves and logs, wherever it goes: its levels are relative to
// full scale (a tone well below it reads below the meter's range) and say nothing of the room,
// so the read-out and the big display show no level beside "UNCALIBRATED", never "Below range";
// the document served to levelwatch has no level and says why; the log holds its seconds as
// gaps marked uncalibrated, so in the served log, in the CSV and back from the store in every
// locale, never as levels below the range.
void expectNoStatementAboutTheRoom(KOSplController& meter, KOSplBigWindowController& big,
                                   int seconds) {
    EXPECT_FALSE(meter.calibrated());
    EXPECT_FALSE(meter.splView()->calibrated());
    EXPECT_EQ(meter.splView()->levelText(), QStringLiteral("--.- dB"));
    EXPECT_EQ(big.view()->displayedText(), QStringLiteral("--.- dB"));
    EXPECT_FALSE(meter.statisticsSnapshot().belowRange);
    EXPECT_FALSE(meter.currentBelowRange());

    const KOSplMeterSnapshot snapshot = meter.splMeterSnapshot();
    const std::vector<KOSplOpenInstrument> open{{meter.name(), meter.identifier(), snapshot}};
    const QByteArray document =
        KOSplDocuments::meterDocument(open, meter.name(), 0.0).value_or(QByteArray());
    const QString unit =
        QStringLiteral("dB(%1)").arg(KOString::shortStringWithWeightingType(meter.weighting()));
    const QString empty = QStringLiteral(R"x(<spl unit="%1" state="uncalibrated"></spl>)x"
                                         R"x(<avg unit="%1"></avg><leq unit="%1"></leq>)x")
                              .arg(unit);
    EXPECT_TRUE(document.contains(empty.toUtf8())) << document.toStdString();

    const std::shared_ptr<KOSPLLog> log = snapshot.log;
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(log->length(), std::uint64_t(seconds));
    for (std::uint64_t i = 0; i < log->length(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(log->recordAtIndex(i).isUncalibrated());
        EXPECT_FALSE(log->recordAtIndex(i).isBelowRange());
    }
    const auto xml = KOSplDocuments::logDocument(
        open, {{"instrumentName", meter.name()}, {"resolution", "1"}}, 0.0);
    ASSERT_TRUE(xml);
    EXPECT_EQ(xml->count("<log "), seconds) << xml->toStdString();
    EXPECT_EQ(xml->count(R"x(gap="noLevel")x"), seconds) << xml->toStdString();
    const QString logUnit =
        QStringLiteral("db(%1)").arg(KOString::shortStringWithWeightingType(meter.weighting()));
    EXPECT_EQ(xml->count(QStringLiteral(R"x(<spl unit="%1" state="uncalibrated"></spl>)x")
                             .arg(logUnit)
                             .toUtf8()),
              seconds)
        << xml->toStdString();
    EXPECT_EQ(xml->count("belowRange"), 0) << xml->toStdString();
    EXPECT_EQ(xml->count(">0.0<"), 0) << xml->toStdString();

    auto source = std::make_shared<KOSPLLogExportSource>(log);
    QTemporaryDir exportFolder;
    const QString csvPath = exportFolder.filePath(QStringLiteral("raw.csv"));
    ASSERT_FALSE(KODataExporter::exporterWithDataSource(source)->startExportCsvToURL(
        QUrl::fromLocalFile(csvPath)));
    QFile csvFile(csvPath);
    ASSERT_TRUE(csvFile.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(csvFile.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), seconds + 1) << rows.join('|').toStdString();
    for (qsizetype row = 1; row < rows.size(); ++row) {
        EXPECT_EQ(rows[row].section(',', 1), QStringLiteral(",,")) << rows[row].toStdString();
        EXPECT_FALSE(rows[row].section(',', 0, 0).isEmpty());
    }
}

TEST_F(SplMeter, AnUncalibratedMeterShowsServesAndLogsNoLevel) {
    auto meter = restore(settings(kA, kFast, 0, 0.0));
    ASSERT_NE(meter, nullptr);
    ASSERT_FALSE(meter->calibrated());
    meter->setName(QStringLiteral("Raw"));
    KOSplBigWindowController* big = meter->openBigWindow();
    double clock = 1000.0;
    meter->setClock([&clock] { return clock; });
    meter->setLogging(true);
    // Its levels lie below the range, so there is no level to wait for: a whole window first.
    SplInput::shared().pump(24);
    constexpr int kSeconds = 4;
    for (int second = 0; second < kSeconds; ++second) {
        SplInput::shared().pump(2);
        clock += 1.0;
        meter->logSPLLevelsToHistoryView();
    }
    QCoreApplication::processEvents();
    // The statistics do read the tone below the range; only what is shown of it says nothing.
    ASSERT_EQ(meter->statisticsSnapshot().primary, KOSPLData::kFloor);
    expectNoStatementAboutTheRoom(*meter, *big, kSeconds);

    const std::shared_ptr<KOSPLLog> log = meter->splMeterSnapshot().log;
    meter->setLogging(false);
    ASSERT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
    expectStoredInEveryLocale(log, [](const KOSPLLog& read) {
        ASSERT_EQ(read.length(), std::uint64_t(kSeconds));
        for (std::uint64_t i = 0; i < read.length(); ++i)
            EXPECT_TRUE(read.recordAtIndex(i).isUncalibrated()) << i;
    });
    KOSPLLogStore::sharedStore().removeLog(log);
    EXPECT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
}

// A log store that cannot be written is shown in the meter's window, with where, until it is
// written; a quit whose log could not be stored says so in an alert.
TEST_F(SplMeter, AStoreThatCannotBeWrittenIsShownInTheWindowAndAtQuit) {
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    QLabel* label = meter->logSaveProblemLabel();
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->isHidden());
    double clock = 1000.0;
    meter->setClock([&clock] { return clock; });
    meter->setLogging(true);
    settle(*meter);
    for (int second = 0; second < 3; ++second) {
        SplInput::shared().pump(2);
        clock += 1.0;
        meter->logSPLLevelsToHistoryView();
    }
    const std::shared_ptr<KOSPLLog> log = meter->splMeterSnapshot().log;
    KOSPLLogStore& store = KOSPLLogStore::sharedStore();
    ASSERT_TRUE(store.waitUntilSaved());
    koru::test::ScriptedUiPrompter prompter;
    koru::setUiPrompter(&prompter);
    {
        // Room for nothing the store writes.
        koru::test::ScopedFileSizeLimit full(16);
        ASSERT_TRUE(full.active());
        meter->applicationWillStop();
        EXPECT_FALSE(store.waitUntilSaved());
    }
    koru::setUiPrompter(nullptr);
    QCoreApplication::processEvents();
    EXPECT_FALSE(label->isHidden());
    EXPECT_TRUE(label->text().contains(store.path())) << label->text().toStdString();
    // It keeps to the bottom of the read-out as the window is resized.
    QWidget* readout = label->parentWidget();
    readout->window()->show();
    readout->window()->resize(readout->window()->width() + 120, readout->window()->height() + 90);
    QCoreApplication::processEvents();
    EXPECT_EQ(label->geometry().bottom(), readout->height() - 5);
    ASSERT_EQ(prompter.alerts.size(), 1u);
    EXPECT_TRUE(prompter.alerts[0].informativeText.contains(store.path()));
    store.retryFailedWrites();
    EXPECT_TRUE(store.waitUntilSaved());
    QCoreApplication::processEvents();
    EXPECT_TRUE(label->isHidden());
    store.removeLog(log);
    EXPECT_TRUE(store.waitUntilSaved());
}

// Against the wall clock, with the meter's own timer: as many records as whole seconds passed
// since logging started (the last one may still be due), one second apart.
TEST_F(SplMeter, ALogOnTheWallClockShowsItsRealLength) {
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    settle(*meter);
    meter->setLogging(true);
    const double start = meter->now();
    // Fed and ticking until the clock has counted three seconds (bounded).
    for (int i = 0; i < 2000 && meter->now() - start < 3.3; ++i) {
        SplInput::shared().pump(1);
        QTest::qWait(5);
    }
    const double elapsed = meter->now() - start;
    meter->setLogging(false);
    ASSERT_GE(elapsed, 3.3) << "the clock did not count three seconds";
    const std::shared_ptr<KOSPLLog> log = meter->finishedLogs().back();
    const auto whole = std::uint64_t(elapsed);
    EXPECT_GE(log->length() + 1, whole);
    EXPECT_LE(log->length(), whole);
    ASSERT_GE(log->length(), 2u);
    EXPECT_NEAR(log->recordAtIndex(0).time, start + 1.0, 0.002);
    for (std::uint64_t i = 1; i < log->length(); ++i)
        EXPECT_NEAR(log->recordAtIndex(i).time - log->recordAtIndex(i - 1).time, 1.0, 0.002);
    EXPECT_LE(log->recordAtIndex(log->length() - 1).time, start + elapsed);
    KOSPLLogStore::sharedStore().removeLog(log);
    EXPECT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
}

// A finished log reaches the log store at once: a later start (a new store over the same
// folder) finds it with every record, and deleting it there keeps it gone.
TEST_F(SplMeter, AFinishedLogIsFoundAfterARestart) {
    auto meter = restore(settings(kC, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    double clock = 1000.0;
    meter->setClock([&clock] { return clock; });
    meter->setLogging(true);
    settle(*meter);
    for (int second = 0; second < 5; ++second) {
        SplInput::shared().pump(2);
        clock += 1.0;
        meter->logSPLLevelsToHistoryView();
    }
    meter->setLogging(false);
    ASSERT_EQ(meter->finishedLogs().size(), 1u);
    const std::shared_ptr<KOSPLLog> log = meter->finishedLogs()[0];
    ASSERT_EQ(log->length(), 5u);

    const QString folder = koru::platform::applicationSupportDirectory();
    ASSERT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
    {
        KOSPLLogStore restarted(folder);
        ASSERT_EQ(restarted.countOfLogs(), 1);
        const auto found = restarted.logs()[0];
        EXPECT_EQ(found->name(), log->name());
        EXPECT_EQ(found->weight(), kC);
        EXPECT_EQ(found->speed(), kFast);
        EXPECT_EQ(found->splData(), log->splData());
        const double expected = 94.0 + SplInput::weightedLevel(SplInput::kTones[0], kC);
        EXPECT_NEAR(found->recordAtIndex(4).spl, expected, kTolerance);
        restarted.removeLog(found);
        EXPECT_TRUE(restarted.waitUntilSaved());
    }
    EXPECT_EQ(KOSPLLogStore(folder).countOfLogs(), 0);
}

// The remote server's meter document reads the meter as it is: its published level, weighting
// and periods; its log document has the log being recorded from its first record on.
TEST_F(SplMeter, TheRemoteDocumentsReadTheMeter) {
    auto meter = restore(settings(kC, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    meter->setName(QStringLiteral("Stage"));
    double clock = 1000.0;
    meter->setClock([&clock] { return clock; });
    meter->setLogging(true);
    settle(*meter);
    for (int second = 0; second < 3; ++second) {
        SplInput::shared().pump(2);
        clock += 1.0;
        meter->logSPLLevelsToHistoryView();
    }
    const KOSplMeterSnapshot snapshot = meter->splMeterSnapshot();
    EXPECT_EQ(snapshot.weighting, kC);
    EXPECT_EQ(snapshot.speed, kFast);
    EXPECT_EQ(snapshot.spl, meter->currentSPL());
    EXPECT_EQ(snapshot.leqDuration, meter->leqTimerDuration());
    const std::vector<KOSplOpenInstrument> open{{meter->name(), meter->identifier(), snapshot}};
    const QByteArray document = *KOSplDocuments::meterDocument(open, "Stage", 0.0);
    const double expected = 94.0 + SplInput::weightedLevel(SplInput::kTones[0], kC);
    const QString spl =
        QString::fromUtf8(document).section("<spl unit=\"dB(C)\">", 1).section('<', 0, 0);
    EXPECT_NEAR(spl.toDouble(), expected, kTolerance + 0.05) << document.toStdString();
    EXPECT_TRUE(document.contains("<weighting>C-Weighted</weighting><speed>Fast</speed>"));
    const auto log =
        KOSplDocuments::logDocument(open, {{"instrumentName", "Stage"}, {"resolution", "1"}}, 0.0);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->count("<log "), 3) << log->toStdString();
    // The finished log leaves the shared store as it came.
    meter->setLogging(false);
    KOSPLLogStore::sharedStore().removeLog(snapshot.log);
    EXPECT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
}

// A big display shows what its meter measures, in the meter's weighting and speed, follows a
// change of weighting, and leaves the meter when its window closes.
TEST_F(SplMeter, ABigDisplayFollowsItsMeter) {
    auto meter = restore(settings(kA, kFast, 0, 94.0));
    ASSERT_NE(meter, nullptr);
    KOSplBigWindowController* big = meter->openBigWindow();
    ASSERT_EQ(meter->countOfBigWindows(), 1u);
    settle(*meter);
    const double expected = 94.0 + SplInput::weightedLevel(SplInput::kTones[0], kA);
    EXPECT_NEAR(big->view()->values().primary, expected, kTolerance);
    EXPECT_EQ(big->view()->values().primary, shown(*meter));
    EXPECT_EQ(big->view()->displayedText(), KOString::stringFromSpLevel(shown(*meter)));
    EXPECT_EQ(big->view()->infoString(), meter->splView()->infoString());

    meter->setWeighting(kC);
    EXPECT_EQ(big->view()->weightingType(), kC);
    settle(*meter);
    EXPECT_NEAR(big->view()->values().primary,
                94.0 + SplInput::weightedLevel(SplInput::kTones[0], kC), kTolerance);

    // While a big display is open, closing the meter's window only hides it.
    meter->instrumentWindow()->show();
    EXPECT_FALSE(meter->instrumentWindow()->close());
    EXPECT_TRUE(meter->isInDataCollectorThread());

    big->window()->close();
    EXPECT_EQ(meter->countOfBigWindows(), 0u);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    SplInput::shared().pump(4); // the collector no longer reaches the closed display
}

// A new scale starts AVG, LEQ and the peak again: after a calibration, or a change of weighting,
// every figure reads the new scale from the first level on and holds nothing of the old one (the
// old levels lay above the new ones, so any leftover shows in the average and the peak).
TEST_F(SplMeter, ACalibrationOrAWeightingRestartsTheStatistics) {
    const struct {
        const char* what;
        std::uint32_t weighting;
        qint64 channel;
        double calibration;
        std::function<bool(KOSplController&)> change;
        double reads;
    } cases[] = {
        {"calibration to 94 dB", kA, 0, 120.0,
         [](KOSplController& meter) {
             meter.setSelectedSPLCalibrationValue(94);
             return meter.performCalibrationWithPreselectedValue();
         },
         94.0},
        {"weighting C to A", kC, 1, 100.0,
         [](KOSplController& meter) {
             meter.setWeighting(kA);
             return meter.weighting() == kA;
         },
         100.0 + SplInput::weightedLevel(SplInput::kTones[1], kA)},
        {"stored calibration", kA, 0, 120.0,
         [](KOSplController& meter) {
             meter.performCalibrationFromDictionary(
                 KOCalibrationDictionary::dictionaryWithCalibrationValue(
                     80.0f, QStringLiteral("SPL Sines"), QString(), QString()));
             return meter.calibrated();
         },
         80.0 + SplInput::weightedLevel(SplInput::kTones[0], kA)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto meter = restore(settings(c.weighting, kFast, c.channel, c.calibration));
        ASSERT_NE(meter, nullptr);
        double clock = 1000.0;
        meter->setClock([&clock] { return clock; });
        meter->setAvgTime(5.0);
        meter->setLogging(true);
        settle(*meter);
        SplInput::shared().pump(100);
        clock = 1001.0;
        meter->logSPLLevelsToHistoryView(); // the per-second maxima start again too
        SplInput::shared().pump(4);
        ASSERT_GT(meter->statisticsSnapshot().avg, float(c.reads) + 10.0f);
        clock = 1001.5;

        ASSERT_TRUE(c.change(*meter));
        QCoreApplication::processEvents();
        const auto restarted = meter->statisticsSnapshot();
        EXPECT_EQ(restarted.avg, 0.0f);
        EXPECT_EQ(restarted.leq, 0.0f);
        EXPECT_EQ(restarted.peak, 0.0f);
        EXPECT_EQ(meter->splView()->values().leq, 0.0f);
        // Until the first level of the new scale nothing is served, and the document says why:
        // never a reading of 0.0.
        EXPECT_TRUE(std::isnan(meter->currentAVG())) << meter->currentAVG();
        const KOSplMeterSnapshot waiting = meter->splMeterSnapshot();
        EXPECT_TRUE(waiting.inputAway);
        EXPECT_TRUE(std::isnan(waiting.spl)) << waiting.spl;
        EXPECT_EQ(meter->currentLeqRunTime(), 0.0);

        // Within the first second of the 5 s average, and after it.
        for (int spectrum = 0; spectrum < 60; ++spectrum) {
            SplInput::shared().pump(1);
            const auto values = meter->statisticsSnapshot();
            if (values.primary == 0.0f)
                continue; // the instrument's first spectra after a new size
            ASSERT_NEAR(values.avg, c.reads, kTolerance) << "spectrum " << spectrum;
            ASSERT_NEAR(values.leq, c.reads, kTolerance) << "spectrum " << spectrum;
            ASSERT_NEAR(values.peak, c.reads, kTolerance) << "spectrum " << spectrum;
        }
        QCoreApplication::processEvents();
        EXPECT_NEAR(meter->currentAVG(), c.reads, kTolerance);
        // The levels since the change all came at 1001.5: the second they fill is complete by
        // then, in a log restarted by the change (its first) as in one going on (its second).
        clock = 1002.6;
        meter->logSPLLevelsToHistoryView();
        const std::shared_ptr<KOSPLLog> log = meter->splMeterSnapshot().log;
        ASSERT_NE(log, nullptr);
        ASSERT_GE(log->length(), 1u);
        const auto last = log->recordAtIndex(log->length() - 1);
        EXPECT_NEAR(last.spl, c.reads, kTolerance);
        EXPECT_NEAR(last.avg, c.reads, kTolerance);
        EXPECT_NEAR(last.leq, c.reads, kTolerance);
        meter->setLogging(false);
        for (const auto& finished : meter->finishedLogs())
            KOSPLLogStore::sharedStore().removeLog(finished);
    }
    EXPECT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());
}

// The audio device as the meters see it, under another name: what a switch to another device
// looks like to a meter calibrated for the first one.
class OtherDevice : public koru::test::ForwardingAudioDevice {
public:
    OtherDevice() : mReal(InstrumentAudioDevice::shared()) { setShared(this); }
    ~OtherDevice() override { setShared(&mReal); }
    QString currentAudioDeviceName() const override { return QStringLiteral("USB Microphone"); }
    QString currentAudioDeviceUID() const override { return QStringLiteral("usb:microphone"); }

private:
    InstrumentAudioDevice& target() const override { return mReal; }
    InstrumentAudioDevice& mReal;
};

// A calibration that belongs to another device is applied nowhere: after a device switch the
// read-out, a big display and the remote document show what a meter never calibrated shows on
// the same input. Back on its own device the offset applies again.
TEST_F(SplMeter, ACalibrationOfAnotherDeviceIsAppliedNowhere) {
    auto never = restore(settings(kC, kFast, 0, 0.0));
    auto meter = restore(settings(kC, kFast, 0, 94.0));
    ASSERT_NE(never, nullptr);
    ASSERT_NE(meter, nullptr);
    never->setName(QStringLiteral("Never"));
    meter->setName(QStringLiteral("Stage"));
    KOSplBigWindowController* big = meter->openBigWindow();
    const auto served = [&](KOSplController& m) {
        const std::vector<KOSplOpenInstrument> open{
            {m.name(), m.identifier(), m.splMeterSnapshot()}};
        const QByteArray document = *KOSplDocuments::meterDocument(open, m.name(), 0.0);
        return QString::fromUtf8(document).section("<spl ", 1).section('>', 1).section('<', 0, 0);
    };
    const double calibrated = 94.0 + SplInput::weightedLevel(SplInput::kTones[0], kC);
    settle(*meter);
    ASSERT_TRUE(meter->calibrated());
    EXPECT_NEAR(big->view()->values().primary, calibrated, kTolerance);
    EXPECT_NEAR(served(*meter).toDouble(), calibrated, kTolerance + 0.05);

    QTemporaryDir storeFolder;
    KOCalibrationStore store(storeFolder.path());
    ASSERT_TRUE(store.addCalibration(94.0f, QStringLiteral("SPL Sines"), QString(),
                                     QStringLiteral("No information given.")));
    meter->setCalibrationStore(&store);
    {
        OtherDevice other;
        for (KOSplController* m : {meter.get(), never.get()})
            m->audioPropertiesChanged();
        EXPECT_FALSE(meter->calibrated());
        EXPECT_EQ(meter->calibrationValue(), 94.0f); // kept for its own device
        double clock = 1000.0;
        meter->setClock([&clock] { return clock; });
        meter->setLogging(true);
        SplInput::shared().pump(20);
        for (int second = 0; second < 3; ++second) {
            SplInput::shared().pump(2);
            clock += 1.0;
            meter->logSPLLevelsToHistoryView();
        }
        QCoreApplication::processEvents();
        const auto expected = never->statisticsSnapshot();
        for (const KOSplViewBase* view : {static_cast<const KOSplViewBase*>(meter->splView()),
                                          static_cast<const KOSplViewBase*>(big->view())}) {
            EXPECT_EQ(view->values().primary, expected.primary);
            EXPECT_EQ(view->values().avg, expected.avg);
            EXPECT_EQ(view->values().peak, expected.peak);
            EXPECT_EQ(view->values().leq, expected.leq);
        }
        EXPECT_EQ(big->view()->displayedText(), never->splView()->levelText());
        // Relative to full scale the tone lies just below the meter's range, which says
        // nothing of the room.
        EXPECT_EQ(served(*meter), served(*never));
        expectNoStatementAboutTheRoom(*meter, *big, 3);
        meter->setLogging(false);
        for (const auto& finished : meter->finishedLogs())
            KOSPLLogStore::sharedStore().removeLog(finished);

        // The stored list still offers the offset of the first device; taken here, it stays
        // with its device.
        const auto offered = store.calibrations();
        ASSERT_EQ(offered.size(), 1u);
        EXPECT_EQ(offered[0]->audioDeviceName(), QStringLiteral("SPL Sines"));
        meter->performCalibrationFromDictionary(offered[0]);
        SplInput::shared().pump(20);
        QCoreApplication::processEvents();
        EXPECT_FALSE(meter->calibrated());
        EXPECT_EQ(meter->splView()->levelText(), QStringLiteral("--.- dB"));
    }
    EXPECT_TRUE(KOSPLLogStore::sharedStore().waitUntilSaved());

    for (KOSplController* m : {meter.get(), never.get()})
        m->audioPropertiesChanged();
    EXPECT_TRUE(meter->calibrated());
    settle(*meter);
    EXPECT_NEAR(big->view()->values().primary, calibrated, kTolerance);
    EXPECT_NEAR(served(*meter).toDouble(), calibrated, kTolerance + 0.05);
    meter->setCalibrationStore(nullptr);
}

} // namespace
