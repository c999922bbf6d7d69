/*
 * Tests a delay finder window: a controller over a fake measurement, a view that plots the
 * selected impulse response, and a time ruler that carries the delay and zero-point markers. The
 * fixture points the shared distance formatter at a fixed 48 kHz rate and meters, and adds two
 * impulse responses before it builds and shows the controller. It puts the formatter back after
 * the controller is gone. Tests select result rows, drag over the view or the ruler, zoom and
 * change the unit. They then read back the measurement's delay, the marker locations and pixels
 * grabbed from the view. Further tests check a controller that outlives its measurement, and that
 * the view is opaque only over an opaque backing.
 */
#include "analysers/KODelayFinderData.h"
#include "analysers/KODelayFinderMeasurement.h"
#include "analysers/KODelayFinderResults.h"
#include "analysers/ui/DoubleSlider.h"
#include "analysers/ui/KODelayFinderController.h"
#include "analysers/ui/KODelayFinderView.h"
#include "framework/KOTimeRulerView.h"
#include "utility/KODistanceFormatter.h"
#include "utility/SampleRateSource.h"

#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// Samples in every impulse response; the zoom test takes the slider minimum as the view width
// divided by this.
constexpr std::uint32_t kLength = 65536;
// Marker checks compare pixels for exact equality, so a blended or antialiased pixel of another
// shade does not count.
constexpr QRgb kMarkerLine = 0xffc0c0c0; // light grey

// The delay arithmetic of a real-time measurement: it reads the source `total` samples behind
// the response, and shows the delay counted from its offset.
class FakeMeasurement : public KODelayFinderMeasurement {
public:
    QString delayFinderTitle() const override { return QStringLiteral("Transfer 7"); }
    // Gives total minus offset, e.g. total 100 and offset 40 read 60; the throw lets a test see
    // how the controller treats an unreadable delay.
    qint64 sourceDelay() const override {
        if (failing)
            throw std::runtime_error("no analyser");
        return total - offset;
    }
    void setSourceDelay(qint64 d) override {
        // Keeps the offset and moves the total, so sourceDelay reads back d; the announcement is
        // what makes the controller move its markers.
        total = offset + d;
        results.announceDelayChange();
    }
    qint64 delayOffset() const override { return offset; }
    void setDelayOffset(qint64 o) override {
        // Leaves the total alone, so sourceDelay falls by as much as the offset rises: total 480
        // with offset 480 reads 0.
        offset = o;
        results.announceDelayChange();
    }
    KODelayFinderResults& delayFinderResults() override { return results; }
    // Starts no work: it only counts the request and holds the completion until finishRun.
    void computeDelayWithCompletionBlock(Completion completion) override {
        ++runs;
        pending = std::move(completion);
    }
    void finishRun(const std::shared_ptr<KODelayFinderData>& data) {
        // The result joins the list before the completion runs, so the completion already finds
        // the new row; clearing pending afterwards runs each completion at most once.
        results.add(data);
        if (pending)
            pending(*this, data);
        pending = {};
    }

    // The delay as an absolute sample position; tests read it to see where a drag put the delay.
    std::int64_t total = 0;
    std::int64_t offset = 0;
    bool failing = false;
    // How many times a recompute was asked for.
    int runs = 0;
    Completion pending;
    KODelayFinderResults results;
};

// An impulse response with its main peak at 2000 and a smaller one at 300.
std::shared_ptr<KODelayFinderData> impulseResponse(std::int64_t main = 2000,
                                                   std::int64_t secondary = 300) {
    std::vector<float> samples(kLength, 0.0f);
    // main and secondary + 4 must lie below kLength, or these writes go past the buffer.
    samples[std::size_t(main)] = 60000.0f;
    samples[std::size_t(secondary)] = -9000.0f;
    // A stretch covering 300 finds the larger-magnitude negative sample there, while one from 302
    // to 310 leaves it out and finds 304, as the selection test expects.
    samples[std::size_t(secondary + 4)] = 4000.0f;
    return KODelayFinderData::delayFinderDataWithFloatBuffer(samples.data(), kLength);
}

// At 48000 Hz, 480 samples read as 10.0 msec in the delay readout.
struct FixedRate : koru::utility::SampleRateSource {
    double currentSampleRate() const override { return 48000.0; }
};

class DelayFinderWindow : public testing::Test {
protected:
    DelayFinderWindow() {
        // The formatter is set up before the controller exists, and the unit is saved so the
        // destructor can restore it for other tests.
        formatter().setSampleRateSource(&rate);
        savedUnit = formatter().unit();
        formatter().setUnit(KODistanceFormatter::Meter);
        // Two results go in before the controller is built, so its list starts with rows 0 and 1:
        // peaks at 2000 and 5000.
        measurement.results.add(impulseResponse());
        measurement.results.add(impulseResponse(5000, 800));
        controller.emplace(measurement);
        controller->window()->resize(900, 400);
        controller->showWindow();
        // Waits until the window is exposed, so grabs and synthetic mouse events reach a laid-out
        // view.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    }
    ~DelayFinderWindow() override {
        // The controller goes first; then the shared formatter drops its pointer to rate, which
        // dies with this fixture.
        controller.reset();
        formatter().setUnit(savedUnit);
        formatter().setSampleRateSource(nullptr);
    }
    static KODistanceFormatter& formatter() {
        return KODistanceFormatter::sharedDistanceFormatter();
    }

    KODelayFinderView* view() const { return controller->delayFinderView(); }
    KOTimeRulerView* ruler() const { return controller->timeRuler(); }
    void selectRow(int row) {
        // ClearAndSelect leaves exactly this row selected, replacing any earlier selection.
        controller->resultsView()->selectionModel()->select(measurement.results.index(row),
                                                            QItemSelectionModel::ClearAndSelect);
    }
    double markerLocation(const char* identifier) const {
        for (const auto& marker : ruler()->markers()) {
            if (marker.identifier == QLatin1String(identifier))
                return marker.location;
        }
        // NaN equals nothing, so an equality check on a marker that does not exist fails instead
        // of passing by chance.
        return NAN;
    }
    // Drags the view's mouse selection between two widget x positions.
    void dragSelection(int fromX, int toX) {
        // Press, move and release form a single drag; equal fromX and toX make a plain click.
        QTest::mousePress(view(), Qt::LeftButton, {}, QPoint(fromX, 40));
        QTest::mouseMove(view(), QPoint(toX, 40));
        QTest::mouseRelease(view(), Qt::LeftButton, {}, QPoint(toX, 40));
    }
    // To the nearest whole ruler x.
    void dragMarker(const char* identifier, double toRulerX) {
        // The press lands on the marker's current ruler position, rounded to a whole pixel.
        const double from = ruler()->rulerX(markerLocation(identifier));
        const int to = int(std::lround(toRulerX));
        QTest::mousePress(ruler(), Qt::LeftButton, {}, QPoint(int(std::lround(from)), 10));
        QTest::mouseMove(ruler(), QPoint(to, 10));
        QTest::mouseRelease(ruler(), Qt::LeftButton, {}, QPoint(to, 10));
    }
    int markerLinesAt(int x) {
        const QImage image = view()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // A line counts only if the pixel 5 from the top and the one 5 from the bottom both have
        // the marker colour; the result is 1 or 0.
        return image.pixel(x, 5) == kMarkerLine &&
                       image.pixel(x, view()->height() - 5) == kMarkerLine
                   ? 1
                   : 0;
    }

    FixedRate rate;
    std::uint32_t savedUnit = 0;
    FakeMeasurement measurement;
    // Optional, so it is built after the formatter setup and destroyed before the formatter is
    // restored.
    std::optional<KODelayFinderController> controller;
};

TEST_F(DelayFinderWindow, WithoutASelectionShowsTheMessageAndNoMarkers) {
    EXPECT_EQ(controller->window()->windowTitle(), QStringLiteral("Delay Finder for Transfer 7"));
    EXPECT_EQ(view()->data(), nullptr);
    // Even with a delay set, no marker may be drawn while nothing is selected.
    measurement.setSourceDelay(40);
    const QImage empty = view()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int markerPixels = 0;
    int messagePixels = 0;
    for (int y = 0; y < empty.height(); ++y) {
        for (int x = 0; x < empty.width(); ++x) {
            const QColor c = empty.pixelColor(x, y);
            markerPixels += empty.pixel(x, y) == kMarkerLine ? 1 : 0;
            // Bluish pixels (blue above 150, red below 120) stand for the message text.
            messagePixels += c.blue() > 150 && c.red() < 120 ? 1 : 0;
        }
    }
    EXPECT_EQ(markerPixels, 0);
    EXPECT_GT(messagePixels, 50) << "the blue message";

    // Row 2 is a result with zero samples.
    measurement.results.add(KODelayFinderData::delayFinderDataWithFloatBuffer(nullptr, 0));
    selectRow(2);
    EXPECT_EQ(view()->vector(), nullptr) << "a result without samples shows the message too";
    EXPECT_EQ(markerLinesAt(40), 0);

    selectRow(1);
    EXPECT_EQ(view()->data(), measurement.results.at(1));
    // At zoom 1 widget x equals sample, so x 40 is the delay of 40 set above, with offset 0.
    EXPECT_EQ(markerLinesAt(40), 1) << "the delay line once there is data";
    EXPECT_EQ(markerLinesAt(0), 1) << "the zero line";
}

TEST_F(DelayFinderWindow, SelectingAStretchMovesTheDelayToItsPeak) {
    selectRow(0);
    // At zoom 1 the drag x positions below are sample positions.
    ASSERT_EQ(view()->zoom(), 1.0);
    // An offset of 100 makes total and sourceDelay differ, so both can be checked.
    measurement.setDelayOffset(100);
    const struct {
        const char* what;
        int from;
        int to;
        std::int64_t total; // the measurement's delay afterwards
    } cases[] = {
        {"around the smaller peak", 250, 350, 300},
        {"a click selects nothing", 500, 500, 300},
        {"a silent stretch has no peak", 400, 600, 300},
        {"beside the smaller peak, dragged leftwards", 310, 302, 304},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dragSelection(c.from, c.to);
        EXPECT_EQ(measurement.total, c.total);
        EXPECT_EQ(measurement.sourceDelay(), c.total - 100) << "counted from the offset";
        EXPECT_EQ(markerLocation(KODelayFinderView::kDelayTimeMarker), double(c.total));
        EXPECT_EQ(view()->delayTimeMarkerPosition(), double(c.total));
    }
    // The last case left the delay at 304, which is drawn at x 304.
    EXPECT_EQ(markerLinesAt(304), 1);
}

TEST_F(DelayFinderWindow, DraggedMarkersSetTheDelayAndTheZeroPoint) {
    selectRow(0);
    view()->setScrollOrigin(0.7);
    // The ruler's document starts 0.7 points left of the view: x 100 is sample 100.7.
    dragMarker(KODelayFinderView::kDelayTimeMarker, ruler()->rulerX(100.7));
    // The drop at sample 100.7 is cut to 100, not rounded to 101.
    EXPECT_EQ(measurement.total, 100) << "whole samples, truncated";
    EXPECT_EQ(markerLocation(KODelayFinderView::kDelayTimeMarker), 100.0);

    dragMarker(KODelayFinderView::kZeroPointMarker, ruler()->rulerX(40.7));
    // The zero dropped at 40.7 sets an offset of 40, and sourceDelay becomes 100 - 40 = 60.
    EXPECT_EQ(measurement.offset, 40);
    EXPECT_EQ(measurement.total, 100) << "moving the zero keeps the total delay";
    EXPECT_EQ(measurement.sourceDelay(), 60);
    EXPECT_NEAR(markerLocation(KODelayFinderView::kZeroPointMarker), 40.7, 1e-9)
        << "a reload leaves the zero marker where it was dropped";
    EXPECT_NEAR(view()->zeroTimeMarkerPosition(), 40.7, 1e-9);
    // The ruler counts from the whole sample 40, while the marker stays at 40.7.
    EXPECT_DOUBLE_EQ(ruler()->zero(), ruler()->rulerX(40.0)) << "the labels count from it";

    // Later delay changes move only the delay marker; the zero stays, also after a zoom.
    measurement.setSourceDelay(10);
    // Offset 40 plus delay 10 puts the total, and so the marker, at 50.
    EXPECT_EQ(markerLocation(KODelayFinderView::kDelayTimeMarker), 50.0);
    EXPECT_NEAR(markerLocation(KODelayFinderView::kZeroPointMarker), 40.7, 1e-9);
    view()->zoomOut();
    EXPECT_DOUBLE_EQ(ruler()->zero(), ruler()->rulerX(40.0));

    measurement.failing = true;
    measurement.results.announceDelayChange();
    // With sourceDelay throwing, the controller takes 0, so the marker sits at offset + 0 = 40.
    EXPECT_EQ(markerLocation(KODelayFinderView::kDelayTimeMarker), 40.0)
        << "an unreadable delay reads 0: the marker sits at the offset";
}

TEST_F(DelayFinderWindow, ZoomStaysBetweenTheWholeResponseAndOnePointPerSample) {
    selectRow(0);
    koru::analysers::DoubleSlider* slider = controller->zoomSlider();
    // The zoom at which all kLength samples fit across the view.
    const double whole = double(view()->width()) / double(kLength);
    EXPECT_DOUBLE_EQ(slider->doubleMinimum(), whole);
    EXPECT_DOUBLE_EQ(slider->doubleMaximum(), 1.0);

    const struct {
        const char* what;
        std::function<void()> act;
        double zoom;
    } steps[] = {
        {"zoom in at the top", [&] { view()->zoomIn(); }, 1.0},
        {"zoom out halves", [&] { view()->zoomOut(); }, 0.5},
        {"zoom out again", [&] { view()->zoomOut(); }, 0.25},
        {"the slider's low end shows everything", [&] { QTest::keyClick(slider, Qt::Key_Home); },
         whole},
        {"zoom out stops there", [&] { view()->zoomOut(); }, whole},
        {"Ctrl and the wheel zoom in",
         [&] {
             // One wheel notch (120) with Control held multiplies the zoom by 1.25.
             QWheelEvent wheel(QPointF(50, 50), view()->mapToGlobal(QPointF(50, 50)), {},
                               QPoint(0, 120), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase,
                               false);
             QCoreApplication::sendEvent(view(), &wheel);
         },
         whole * 1.25},
        {"a pinch grows it by its scale change",
         [&] {
             // A pinch value of 1.0 doubles the zoom, giving whole × 1.25 × 2.
             QNativeGestureEvent pinch(Qt::ZoomNativeGesture,
                                       QPointingDevice::primaryPointingDevice(), 2, QPointF(50, 50),
                                       QPointF(50, 50), view()->mapToGlobal(QPointF(50, 50)), 1.0,
                                       QPointF(), 0);
             QCoreApplication::sendEvent(view(), &pinch);
         },
         whole * 1.25 * 2.0},
        {"the slider's high end", [&] { QTest::keyClick(slider, Qt::Key_End); }, 1.0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_NEAR(view()->zoom(), step.zoom, 1e-12);
        EXPECT_NEAR(slider->doubleValue(), step.zoom, 1e-12);
    }
    QTest::keyClick(slider, Qt::Key_Home);
    // At the minimum the visible rectangle spans every sample.
    EXPECT_NEAR(view()->visibleRect().width(), double(kLength), 1e-6);

    controller->window()->resize(700, 400);
    // Lets the resize lay out the view, so the slider minimum follows the new width.
    QCoreApplication::processEvents();
    EXPECT_DOUBLE_EQ(slider->doubleMinimum(), double(view()->width()) / double(kLength));
}

TEST_F(DelayFinderWindow, RulerFollowsTheDistanceUnit) {
    selectRow(0);
    // 480 samples at 48 kHz are 10.0 msec, and the readout shows 3.43 m, or 11.25 ft, for them.
    measurement.setSourceDelay(480);
    const struct {
        std::uint32_t unit;
        const char* name;
        const char* readout;
    } units[] = {{KODistanceFormatter::Samples, "samples", "Delay 480 smp / 10.0 msec / 3.43 m"},
                 {KODistanceFormatter::Msec, "msec", "Delay 480 smp / 10.0 msec / 3.43 m"},
                 {KODistanceFormatter::Feet, "feet", "Delay 480 smp / 10.0 msec / 11.25 ft"},
                 {KODistanceFormatter::Meter, "meter", "Delay 480 smp / 10.0 msec / 3.43 m"}};
    for (const auto& u : units) {
        SCOPED_TRACE(u.name);
        formatter().setUnit(u.unit);
        // Lets the unit change reach the ruler before it is read.
        QCoreApplication::processEvents();
        EXPECT_EQ(ruler()->measurementUnits(), QString::fromLatin1(u.name));
        EXPECT_EQ(markerLocation(KODelayFinderView::kDelayTimeMarker), 480.0) << "in samples";
        EXPECT_EQ(markerLocation(KODelayFinderView::kZeroPointMarker), 0.0);
        EXPECT_EQ(controller->delayLabel()->text(), QString::fromLatin1(u.readout));
    }
    measurement.setDelayOffset(480);
    EXPECT_EQ(controller->delayLabel()->text(), QStringLiteral("Delay 0 smp / 0.0 msec / 0.00 m"))
        << "the delay counts from the offset";
}

TEST_F(DelayFinderWindow, RecomputeSelectsTheNewResultAndDeleteRemovesTheSelection) {
    selectRow(0);
    // The run only starts here; finishRun below delivers its result.
    QTest::mouseClick(controller->recomputeButton(), Qt::LeftButton);
    EXPECT_EQ(measurement.runs, 1);
    const auto fresh = impulseResponse(1234, 50);
    measurement.finishRun(fresh);
    const QModelIndexList selected = controller->resultsView()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    // The fresh result becomes row 2 and the completion selects it alone.
    EXPECT_EQ(selected.first().row(), 2);
    EXPECT_EQ(view()->data(), fresh);

    // Two rows go with the button, the last one with the Delete key.
    controller->resultsView()->selectionModel()->select(measurement.results.index(0),
                                                        QItemSelectionModel::Select);
    // Rows 0 and 2 are removed together, leaving the response whose peak is at 5000.
    QTest::mouseClick(controller->deleteButton(), Qt::LeftButton);
    ASSERT_EQ(measurement.results.count(), 1);
    EXPECT_EQ(measurement.results.at(0)->findPeakPosition(), 5000);
    EXPECT_EQ(view()->data(), nullptr) << "nothing selected is left";

    selectRow(0);
    EXPECT_NE(view()->data(), nullptr);
    controller->resultsView()->setFocus();
    // The Delete key works only while the list has focus.
    QTest::keyClick(controller->resultsView(), Qt::Key_Delete);
    EXPECT_EQ(measurement.results.count(), 0);
    EXPECT_EQ(view()->data(), nullptr);
}

// The measurement may go before its window (the transfer window closing): the window then shows
// nothing and changes nothing.
TEST(DelayFinderWindowLife, OutlivedByNothingItUses) {
    auto measurement = std::make_unique<FakeMeasurement>();
    measurement->results.add(impulseResponse());
    KODelayFinderController controller(*measurement);
    controller.resultsView()->selectionModel()->select(measurement->results.index(0),
                                                       QItemSelectionModel::ClearAndSelect);
    ASSERT_NE(controller.delayFinderView()->data(), nullptr);
    // The measurement is destroyed while the controller is alive; afterwards the view shows
    // nothing and the calls below change nothing.
    measurement.reset();
    EXPECT_EQ(controller.delayFinderView()->data(), nullptr);
    controller.setDelayTime(5);
    controller.recomputeDelay();
    controller.deleteSelected();
    // Without a measurement the delay reads 0.
    EXPECT_EQ(controller.delayTime(), 0);
}

} // namespace

// The plot claims its whole area only with an opaque backing: a translucent one lets the window
// show through, which Qt must then draw beneath it.
TEST(DelayFinderViewPicture, OpaqueOnlyWithAnOpaqueBacking) {
    struct Case {
        QColor backing;
        bool opaque;
    };
    const Case cases[] = {{QColor::fromRgbF(0.0f, 0.0f, 0.0f, 0.9f), false},
                          {QColor(20, 30, 40), true},
                          {QColor(20, 30, 40, 254), false}};
    for (const Case& c : cases) {
        KODelayFinderView view;
        view.resize(320, 160);
        view.setBackingColor(c.backing);
        const std::string name = c.backing.name(QColor::HexArgb).toStdString();
        EXPECT_EQ(view.testAttribute(Qt::WA_OpaquePaintEvent), c.opaque) << name;
        // Over two different grounds: whatever differs is the ground showing through.
        std::array<QImage, 2> pictures;
        const QRgb grounds[] = {qRgb(255, 0, 255), qRgb(0, 255, 0)};
        // Renders over magenta and over green; any difference between the pictures is the ground
        // showing through.
        for (std::size_t g = 0; g < pictures.size(); ++g) {
            pictures[g] = QImage(view.size(), QImage::Format_ARGB32_Premultiplied);
            pictures[g].fill(grounds[g]);
            view.render(&pictures[g], QPoint(), QRegion(), QWidget::RenderFlags());
        }
        EXPECT_EQ(pictures[0] != pictures[1], !c.opaque) << name;
    }
}

TEST(DelayFinderViewPicture, StartsWithTheTranslucentBacking) {
    KODelayFinderView view;
    // A new view has the translucent backing, so it is not opaque.
    EXPECT_FALSE(view.testAttribute(Qt::WA_OpaquePaintEvent));
}
