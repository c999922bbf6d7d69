#include "framework/KOColorAdditions.h"
#include "framework/KOLevelHistoryView.h"
#include "meters/ui/KOLevelDistributionView.h"
#include "meters/ui/KOLevelHistoryController.h"
#include "meters/ui/MeterInstruments.h"
#include "shell/InstrumentRegistry.h"
#include "support/InstrumentAudioDevices.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <vector>

namespace {

std::unique_ptr<KOInstrumentController> makeHistory(const QVariantMap* saved = nullptr) {
    static auto* registry = [] {
        auto* made = new koru::InstrumentRegistry;
        koru::registerMeterInstruments(*made, koru::test::installedAudioDevice());
        return made;
    }();
    return saved ? registry->createFromDictionary(*saved, nullptr)
                 : registry->createNew(QStringLiteral("KOLevelHistoryController"), nullptr);
}

TEST(KOLevelHistoryController, SavedKeysRestore) {
    auto made = makeHistory();
    auto* history = dynamic_cast<KOLevelHistoryController*>(made.get());
    ASSERT_NE(history, nullptr);
    // 3.0 s in whole 1024-frame collections: 129 at 44.1 kHz, 140 at 48 kHz.
    const double rate = history->instrument()->HostSampleRate();
    if (history->instrument()->HostBufferFrames() != 1024 || (rate != 44100.0 && rate != 48000.0)) {
        GTEST_SKIP() << "figures for 1024-frame buffers at 44.1 or 48 kHz";
    }
    EXPECT_EQ(history->distributionView()->distributionBound(), rate == 44100.0 ? 129u : 140u);
    history->setIntegrationTime(1.0);
    history->setDistributionTime(10.0);
    history->setInputChannel(1);
    history->setColor(QColor(200, 100, 50));
    history->setSpeed(1.5);
    history->instrumentWindow()->resize(600, 250);
    history->instrumentWindow()->show();
    history->setDividerPosition(380.0);
    const QVariantMap saved = history->dictionaryRepresentation();
    EXPECT_DOUBLE_EQ(saved.value(QStringLiteral("LevelHistory.DividerPosition")).toDouble(), 380.0);
    const QVariantMap colour = saved.value(QStringLiteral("LevelHistory.Color")).toMap();
    EXPECT_NEAR(colour.value(QStringLiteral("r")).toDouble(), 200.0 / 255.0, 1e-6);
    EXPECT_NEAR(colour.value(QStringLiteral("a")).toDouble(), 1.0, 1e-6);
    auto again = makeHistory(&saved);
    auto* restored = dynamic_cast<KOLevelHistoryController*>(again.get());
    ASSERT_NE(restored, nullptr);
    EXPECT_NEAR(restored->integrationTime(), 1.0, 1.0 / rate);
    EXPECT_DOUBLE_EQ(restored->distributionTime(), 10.0);
    EXPECT_EQ(restored->distributionView()->distributionBound(), rate == 44100.0 ? 430u : 468u);
    EXPECT_EQ(restored->inputChannel(), 1);
    EXPECT_EQ(restored->color(), QColor(200, 100, 50));
    EXPECT_EQ(restored->distributionView()->color(), QColor(200, 100, 50)) << "both views";
    EXPECT_DOUBLE_EQ(restored->speed(), 1.5);
    restored->instrumentWindow()->resize(600, 250);
    restored->instrumentWindow()->show();
    restored->setDividerPosition(
        saved.value(QStringLiteral("LevelHistory.DividerPosition")).toDouble());
    EXPECT_NEAR(restored->dividerPosition(), 380.0, 1.0);
    // The overlay shows the integration time in use.
    EXPECT_EQ(restored->integrationSlider()->value(), 1000);
    EXPECT_EQ(restored->integrationReadout()->text(), QStringLiteral("1000 msec"));

    // A colour that cannot be read takes a colour of the trace sequence; a missing divider
    // leaves the split as the window has it.
    QVariantMap broken = saved;
    broken.insert(QStringLiteral("LevelHistory.Color"), QStringLiteral("blue"));
    broken.remove(QStringLiteral("LevelHistory.DividerPosition"));
    auto fallback = makeHistory(&broken);
    auto* defaults = dynamic_cast<KOLevelHistoryController*>(fallback.get());
    ASSERT_NE(defaults, nullptr);
    EXPECT_TRUE(defaults->color().isValid());
    EXPECT_EQ(defaults->color().alpha(), 255);
}

TEST(KOLevelHistoryController, ANewWindowDrawsInTheStandardTraceColourAtSpeedOne) {
    auto made = makeHistory();
    auto* history = dynamic_cast<KOLevelHistoryController*>(made.get());
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(history->color(), KOColorAdditions::noBlueColor());
    EXPECT_EQ(history->distributionView()->color(), KOColorAdditions::noBlueColor());
    EXPECT_DOUBLE_EQ(history->speed(), 1.0);
    EXPECT_EQ(history->integrationReadout()->text(), QStringLiteral("250 msec"));
    QMenu* menu = history->instrumentMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), history->name());
    // Setting the integration time from the slider clamps it to 10 ms .. 1 s.
    history->integrationSlider()->setValue(500);
    EXPECT_NEAR(history->integrationTime(), 0.5, 1e-3);
    EXPECT_EQ(history->integrationReadout()->text(), QStringLiteral("500 msec"));
}

TEST(KOLevelHistoryController, CollectionsFillTheRingsAndTheDistribution) {
    auto made = makeHistory();
    auto* history = dynamic_cast<KOLevelHistoryController*>(made.get());
    ASSERT_NE(history, nullptr);
    history->instrumentWindow()->show();
    history->instrument()->SetNumberOfChannels(1);
    history->setDistributionBound(4); // the shortest span is 10 values
    EXPECT_EQ(history->distributionView()->distributionBound(), 10u);
    std::vector<float> full(1024, -1.0f);
    std::vector<float> silence(1024, 0.0f);
    AudioBuffer buffer{1, 4096, full.data()};
    const AudioBufferList list{1, &buffer};
    // Full scale nine times, then silence: the held peak falls from 0 dB.
    for (int i = 0; i < 10; ++i) {
        buffer.mData = i < 9 ? full.data() : silence.data();
        history->instrument()->Process(&list, 1024);
        history->dataCollection();
    }
    {
        const std::lock_guard lock(history->dataCollectionLock());
        ASSERT_EQ(history->peakRing().count(), 10u);
        EXPECT_FLOAT_EQ(history->peakRing().newest(1), 1.0f);
        EXPECT_LT(history->peakRing().newest(0), 1.0f);
        EXPECT_GT(history->peakRing().newest(0), 0.98f);
    }
    // Nine of the ten newest peaks are full scale: the upper median is the top row.
    const int rows = history->distributionView()->height();
    ASSERT_GE(rows, 5);
    EXPECT_EQ(history->distributionView()->medianPeak(), double(rows - 1));
    history->reset();
    const std::lock_guard lock(history->dataCollectionLock());
    EXPECT_EQ(history->peakRing().count(), 0u);
}

// The marker of the history view shows the distribution's span and its time; dragging it sets
// the span, which is what the window then saves; the span stays within 10 .. 2490 values.
TEST(KOLevelHistoryController, TheMarkerIsPlacedLabelledDraggedAndClamped) {
    auto made = makeHistory();
    auto* history = dynamic_cast<KOLevelHistoryController*>(made.get());
    ASSERT_NE(history, nullptr);
    const double rate = history->instrument()->HostSampleRate();
    const double frames = history->instrument()->HostBufferFrames();
    KOLevelHistoryView* view = history->historyView();
    history->instrumentWindow()->resize(600, 250);
    history->instrumentWindow()->show();
    history->setDividerPosition(400.0);
    ASSERT_TRUE(view->showDistributionTimeMarker());

    const auto label = [&](std::uint32_t bound) {
        return QString::asprintf("%.0f ms", bound * frames / rate * 1000.0);
    };
    const std::uint32_t shown = history->distributionView()->distributionBound();
    EXPECT_EQ(view->distributionBound(), shown);
    EXPECT_EQ(view->distributionBoundInSeconds(), label(shown));

    // 60 s is far more than the ring holds: the longest span, not an empty histogram.
    history->setDistributionTime(60.0);
    EXPECT_EQ(history->distributionView()->distributionBound(), 2490u);
    EXPECT_EQ(view->distributionBound(), 2490u);
    history->setDistributionTime(0.0);
    EXPECT_EQ(view->distributionBound(), 10u);

    // A drag from the marker to 200 points from the right edge at speed 1.
    history->setSpeed(1.0);
    history->setDistributionBound(100);
    const QPoint marker(int(view->distributionBoundRect().center().x()), view->height() / 2);
    const QPoint target(view->width() - 200, view->height() / 2);
    QTest::mousePress(view, Qt::LeftButton, {}, marker);
    QTest::mouseMove(view, target);
    QTest::mouseRelease(view, Qt::LeftButton, {}, target);
    EXPECT_EQ(view->distributionBound(), 200u);
    EXPECT_EQ(history->distributionView()->distributionBound(), 200u);
    EXPECT_EQ(view->distributionBoundInSeconds(), label(200));
    const QVariantMap saved = history->dictionaryRepresentation();
    EXPECT_DOUBLE_EQ(saved.value(QStringLiteral("LevelHistory.DistributionTime")).toDouble(),
                     200.0 * frames / rate);
    auto again = makeHistory(&saved);
    auto* restored = dynamic_cast<KOLevelHistoryController*>(again.get());
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->distributionView()->distributionBound(), 200u);
}

// A window as it first opens, new or restored without a divider position, draws the marker
// and its label over the history without any drag of the divider; closing the distribution
// view takes the marker away and opening it again brings it back.
TEST(KOLevelHistoryController, AWindowDrawsItsMarkerFromTheStart) {
    QVariantMap withoutDivider;
    {
        auto made = makeHistory();
        withoutDivider = made->dictionaryRepresentation();
        withoutDivider.remove(QStringLiteral("LevelHistory.DividerPosition"));
    }
    for (const bool restored : {false, true}) {
        SCOPED_TRACE(restored ? "restored" : "new");
        auto made = makeHistory(restored ? &withoutDivider : nullptr);
        auto* history = dynamic_cast<KOLevelHistoryController*>(made.get());
        ASSERT_NE(history, nullptr);
        history->instrumentWindow()->show();
        KOLevelHistoryView* view = history->historyView();
        ASSERT_TRUE(view->showDistributionTimeMarker());
        EXPECT_TRUE(view->distributionBoundInSeconds().endsWith(QStringLiteral(" ms")))
            << view->distributionBoundInSeconds().toStdString();

        // The marker's line is lighter than the history a few points to its right, top to
        // bottom below its label.
        const QImage image = view->grab().toImage();
        const int x = int(view->distributionBoundRect().center().x());
        ASSERT_GT(x, 0);
        ASSERT_LT(x + 3, image.width());
        int lighter = 0;
        for (int y = 20; y < image.height(); ++y) {
            lighter += qGray(image.pixel(x, y)) > qGray(image.pixel(x + 3, y)) + 20 ? 1 : 0;
        }
        EXPECT_GT(lighter, (image.height() - 20) * 3 / 4);

        history->instrumentWindow()->resize(700, 300);
        EXPECT_TRUE(view->showDistributionTimeMarker()) << "after a resize";
        history->setDividerPosition(1.0e6);
        EXPECT_FALSE(view->showDistributionTimeMarker()) << "distribution closed";
        history->setDividerPosition(300.0);
        EXPECT_TRUE(view->showDistributionTimeMarker()) << "distribution open again";
    }
}

// The toolbar's pause button stops the history: no value is added while paused, but both views
// still rebuild their paths; released, collection goes on.
TEST(KOLevelHistoryController, ThePauseButtonStopsCollectionButNotDrawing) {
    auto made = makeHistory();
    auto* history = dynamic_cast<KOLevelHistoryController*>(made.get());
    ASSERT_NE(history, nullptr);
    history->instrumentWindow()->show();
    history->instrument()->SetNumberOfChannels(1);
    std::vector<float> full(1024, -1.0f);
    AudioBuffer buffer{1, 4096, full.data()};
    const AudioBufferList list{1, &buffer};
    const auto collect = [&] {
        history->instrument()->Process(&list, 1024);
        history->dataCollection();
    };
    collect();
    const auto count = [&] {
        const std::lock_guard lock(history->dataCollectionLock());
        return history->peakRing().count();
    };
    ASSERT_EQ(count(), 1u);

    auto* pause = history->instrumentWindow()->findChild<QToolButton*>(
        QString::fromLatin1(KOInstrumentController::kPauseItemIdentifier));
    ASSERT_NE(pause, nullptr);
    QTest::mouseClick(pause, Qt::LeftButton);
    EXPECT_TRUE(history->pause());
    EXPECT_TRUE(history->instrument()->IsPaused());
    collect();
    collect();
    EXPECT_EQ(count(), 1u);
    // Cleared while paused: the paths follow the empty rings at the next pass.
    ASSERT_FALSE(history->historyView()->peakPath().isEmpty());
    history->resetAll();
    collect();
    EXPECT_TRUE(history->historyView()->peakPath().isEmpty()) << "the views still draw";
    EXPECT_EQ(count(), 0u);

    QTest::mouseClick(pause, Qt::LeftButton);
    EXPECT_FALSE(history->pause());
    EXPECT_FALSE(history->instrument()->IsPaused());
    collect();
    EXPECT_EQ(count(), 1u);
}

// A three-finger swipe over the history, either way, clears it: the window holds one
// measurement, so resetting the current one and resetting all are the same.
TEST(KOLevelHistoryController, ATouchpadSwipeEitherWayClearsTheHistory) {
    for (const double travel : {-60.0, 60.0}) {
        SCOPED_TRACE(travel);
        auto made = makeHistory();
        auto* history = dynamic_cast<KOLevelHistoryController*>(made.get());
        ASSERT_NE(history, nullptr);
        history->instrument()->SetNumberOfChannels(1);
        std::vector<float> full(1024, -1.0f);
        AudioBuffer buffer{1, 4096, full.data()};
        const AudioBufferList list{1, &buffer};
        for (int k = 0; k < 3; ++k) {
            history->instrument()->Process(&list, 1024);
            history->dataCollection();
        }
        const auto count = [&] {
            const std::lock_guard lock(history->dataCollectionLock());
            return history->peakRing().count() + history->rmsRing().count();
        };
        ASSERT_EQ(count(), 6u);

        QWidget* target = history->historyView();
        const QPointF at(20.0, 20.0);
        for (const auto& [type, delta] : {std::pair{Qt::BeginNativeGesture, QPointF()},
                                          std::pair{Qt::PanNativeGesture, QPointF(travel, 4.0)},
                                          std::pair{Qt::EndNativeGesture, QPointF()}}) {
            QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 3, at, at,
                                      target->mapToGlobal(at), 0.0, delta);
            QApplication::sendEvent(target, &event);
        }
        EXPECT_EQ(count(), 0u);
    }
}

} // namespace

namespace {

struct PaintCounter : QObject {
    bool eventFilter(QObject*, QEvent* event) override {
        paints += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
    int paints = 0;
};

} // namespace

// A collection only hands the views new paths and marks them dirty: the history once it has
// scrolled by a point, the distribution each time. Their redraw timers (15 a second each) do the
// painting, so the main thread draws no more often than that however often the collector runs.
TEST(KOLevelHistoryController, CollectionsLeaveThePaintingToTheViewsTimers) {
    auto made = makeHistory();
    auto* history = dynamic_cast<KOLevelHistoryController*>(made.get());
    ASSERT_NE(history, nullptr);
    history->instrumentWindow()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(history->instrumentWindow()));
    KOInstrumentView* const views[] = {history->historyView(), history->distributionView()};
    for (KOInstrumentView* view : views) {
        ASSERT_NE(view->redrawTimerObject(), nullptr);
        EXPECT_NEAR(view->redrawTimerObject()->interval(), 1000 / 15, 1);
    }
    QApplication::processEvents();
    // Timers stopped: whatever paints now was asked for by the collections.
    PaintCounter counter;
    for (KOInstrumentView* view : views) {
        view->setRedrawRate(0);
        view->installEventFilter(&counter);
    }
    history->instrument()->SetNumberOfChannels(1);
    std::vector<float> samples(1024, -0.5f);
    AudioBuffer buffer{1, 4096, samples.data()};
    const AudioBufferList list{1, &buffer};
    for (int i = 0; i < 20; ++i) {
        history->instrument()->Process(&list, 1024);
        history->dataCollection();
    }
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, 0);
    for (KOInstrumentView* view : views) {
        EXPECT_TRUE(view->viewIsDirty());
        view->removeEventFilter(&counter);
    }
}
