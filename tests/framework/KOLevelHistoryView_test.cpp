/*
 * Google tests drive the level history view and its backing layer through Qt. They check grid and
 * time-axis placement, speed clamping, the paths built from ring buffers, the distribution marker
 * and its dragging, and pixel-exact pictures. The fixture sizes a 400×200 view, wires in a
 * delegate that records every call, and shows the view before any grab. The picture tests rebuild
 * the expected image from fresh parts: backing colour, a new grid, and traces stroked and filled
 * with the antialiased polyline helpers. They then count pixels that differ from what the view
 * renders, grabs or keeps in its trace layer, with seeded generators so each run draws the same
 * levels.
 */
#include "framework/AntialiasedPolyline.h"
#include "framework/KOColorAdditions.h"
#include "framework/KOLevelHistoryBackingLayer.h"
#include "framework/KOLevelHistoryView.h"
#include "framework/KOLevelHistoryViewDelegate.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Ring = KOLevelHistoryAndDistributionView::Ring;

// Appends each argument in call order, so tests can check both the latest value and how many calls
// arrived.
struct RecordingDelegate : KOLevelHistoryViewDelegate {
    void historyViewDidChangeSpeed(float speed) override { speeds.push_back(speed); }
    void setDistributionBound(std::uint32_t bound) override { bounds.push_back(bound); }
    std::vector<float> speeds;
    std::vector<std::uint32_t> bounds;
};

// With count 0 this returns an empty ring. Counts above the ring's capacity leave it full of the
// same value.
Ring ringOf(std::size_t count, float value) {
    Ring ring;
    for (std::size_t i = 0; i < count; ++i) {
        ring.Push(value);
    }
    return ring;
}

// The trace colour (blue well above red) against the dark background and the grey grid.
bool isTrace(QRgb pixel) {
    // Grey grid pixels have equal red and blue, so their difference stays near zero and never
    // passes.
    return qBlue(pixel) - qRed(pixel) > 50;
}

// The inclusive bounds are clamped to the image, so a window reaching past an edge only scans
// existing pixels. A window that is empty after clamping yields false.
bool anyOpaqueIn(const QImage& image, int x0, int x1, int y0, int y1) {
    for (int y = std::max(0, y0); y <= std::min(image.height() - 1, y1); ++y) {
        for (int x = std::max(0, x0); x <= std::min(image.width() - 1, x1); ++x) {
            if (qAlpha(image.pixel(x, y)) != 0) {
                return true;
            }
        }
    }
    return false;
}

class LevelHistoryViewTest : public testing::Test {
protected:
    // Every test using this fixture starts with a shown 400×200 view whose delegate calls land in
    // the recorder.
    LevelHistoryViewTest() {
        view.resize(400, 200);
        view.setDelegate(&delegate);
        view.show();
    }
    // Converting to ARGB32 makes the channel reads and whole-image comparisons see one format.
    QImage grab() { return view.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

    RecordingDelegate delegate;
    KOLevelHistoryView view;
};

// Worked cases: -72 in -96…0 with exponent 3 is (24/96)^3 = 1/64 of the height, so 4.6875 of 300.
// The linear 30…130 range puts 40 at 0.1, so 30. The bottom of the range, an empty range, a NaN
// bound and reversed bounds all give no value.
TEST(KOLevelHistoryBackingLayer, GridLinesStandWhereTheExponentPutsThem) {
    struct Case {
        double minDB, maxDB, exponent, value;
        std::optional<double> fraction;
    };
    const Case cases[] = {
        {-96, 0, 3, -72, 1.0 / 64.0},
        {-96, 0, 3, -3, std::pow(93.0 / 96.0, 3.0)},
        {-96, 0, 3, -96, std::nullopt}, // the bottom of the range draws no line
        {30, 130, 1, 40, 0.1},
        {30, 130, 1, 120, 0.9},
        {30, 130, 1, 30, std::nullopt},
        {-50, -50, 3, -30, std::nullopt}, // no range: nothing, rather than inf or NaN
        {std::nan(""), 0, 3, -30, std::nullopt},
        {0, -96, 3, -72, std::nullopt}, // reversed
    };
    for (const Case& c : cases) {
        const auto y =
            KOLevelHistoryBackingLayer::gridLineY(c.value, c.minDB, c.maxDB, c.exponent, 300.0);
        ASSERT_EQ(y.has_value(), c.fraction.has_value()) << c.minDB << " " << c.value;
        if (y) {
            // Fractions are checked against 300 here because the height argument passed above is
            // 300.
            EXPECT_NEAR(*y, *c.fraction * 300.0, 1e-9) << c.value;
        }
    }
}

// For each value the test expects a line of alpha 128 within a row of where gridLineY puts it. It
// also expects column 200 to be transparent everywhere more than two rows from a line.
TEST(KOLevelHistoryBackingLayer, RendersFullScaleAndSplGridsAtTheirRows) {
    struct Case {
        double minDB, maxDB, exponent;
        std::vector<double> visible; // values whose line lies inside the layer
    };
    const Case cases[] = {
        {-96, 0, 3, {-72, -48, -30, -18, -12, -6, -3}},
        {30, 130, 1, {40, 60, 80, 100, 120}},
        {-50, -50, 3, {}},
    };
    constexpr int kHeight = 300;
    for (const Case& c : cases) {
        KOLevelHistoryBackingLayer layer(KOLevelHistoryBackingLayer::kLabelsLeft, 400, kHeight,
                                         c.minDB, c.maxDB, c.exponent);
        const QImage& image = layer.image();
        std::vector<bool> lineRow(kHeight, false);
        for (const double value : c.visible) {
            const double y = *KOLevelHistoryBackingLayer::gridLineY(value, c.minDB, c.maxDB,
                                                                    c.exponent, kHeight);
            // gridLineY measures upward from the bottom while image rows run downward. So -72 at y
            // 4.6875 lands on row floor(295.3125) = 295.
            const int row = int(std::floor(kHeight - y));
            int strongest = 0;
            for (int r = row - 1; r <= row + 1; ++r) {
                strongest = std::max(strongest, qAlpha(image.pixel(200, r)));
            }
            EXPECT_EQ(strongest, 128) << "a line in the grid's colour, alpha 0.5: " << value;
            for (int r = row - 2; r <= row + 2; ++r) {
                // Clamping keeps the index inside the vector when a line sits within two rows of
                // the top or bottom.
                lineRow[std::size_t(std::clamp(r, 0, kHeight - 1))] = true;
            }
        }
        for (int row = 0; row < kHeight; ++row) {
            if (!lineRow[std::size_t(row)]) {
                ASSERT_EQ(qAlpha(image.pixel(200, row)), 0) << c.minDB << " row " << row;
            }
        }
        // A 23-pixel label column at the left, and the plot ends 2 pixels short of the right edge
        // (23 + 375 = 398).
        EXPECT_EQ(layer.plotRect(), QRectF(23, 0, 400 - 25, kHeight));
    }
}

TEST(KOLevelHistoryBackingLayer, TimeStepGrowsWithTheSecondsPerPoint) {
    // Steps grow in fixed stages. Anything above 72 s per point stays at 7200, and NaN or negative
    // seconds fall back to 60.
    const std::pair<double, double> cases[] = {
        {0.5, 60},  {1, 60},    {2, 300},    {6, 600},           {12, 900}, {18, 1800},
        {36, 3600}, {72, 7200}, {1e9, 7200}, {std::nan(""), 60}, {-5, 60},
    };
    for (const auto& [seconds, step] : cases) {
        EXPECT_EQ(KOLevelHistoryBackingLayer::timeAxisStep(seconds), step) << seconds;
    }
}

TEST(KOLevelHistoryBackingLayer, TimeAxisDrawsLinesBackFromTheRightEdge) {
    KOLevelHistoryBackingLayer layer(KOLevelHistoryBackingLayer::kLabelsLeft, 600, 200, 30, 130,
                                     1.0);
    layer.drawTimeAxis(2.0);
    // Drawing the axis moves the plot's y to 15 and shortens it to 184, leaving room for the time
    // labels at the image's bottom rows 186 to 199.
    EXPECT_EQ(layer.plotRect(), QRectF(23, 15, 575, 184));
    const QImage& image = layer.image();
    // 300 s apart at 2 s per point: 150 points; the dashes leave gaps, so look along the line.
    for (const int x : {450, 300, 150}) {
        EXPECT_TRUE(anyOpaqueIn(image, x - 1, x, 25, 55)) << x;
        EXPECT_TRUE(anyOpaqueIn(image, x - 25, x + 25, 186, 199)) << "label under " << x;
    }
    // These are the midpoints between lines, so rows 25 to 55 there must stay empty.
    for (const int x : {375, 225, 75}) {
        EXPECT_FALSE(anyOpaqueIn(image, x - 5, x + 5, 25, 55)) << x;
    }
}

TEST(KOLevelHistoryBackingLayer, TimeAxisEndsForEveryScale) {
    // Infinite, huge, NaN and negative scales must all let drawTimeAxis return and still reserve
    // the 15 label rows.
    for (const double seconds : {std::numeric_limits<double>::infinity(), 1e300,
                                 std::numeric_limits<double>::quiet_NaN(), -1.0}) {
        KOLevelHistoryBackingLayer layer(KOLevelHistoryBackingLayer::kLabelsLeft, 300, 100, 30, 130,
                                         1.0);
        layer.drawTimeAxis(seconds);
        EXPECT_EQ(layer.plotRect().y(), 15.0) << seconds;
    }
}

TEST_F(LevelHistoryViewTest, SpeedIsClampedAndToldToTheDelegate) {
    // The expected range is 0.3f to 2.0. The lower bound is stored as a float, so comparisons use
    // double(0.3f), and -infinity clamps to that floor.
    const std::pair<double, double> cases[] = {
        {5.0, 2.0}, {0.1, double(0.3f)}, {1.5, 1.5}, {-INFINITY, double(0.3f)}};
    for (const auto& [request, stored] : cases) {
        view.setSpeed(request);
        EXPECT_EQ(view.speed(), stored) << request;
        EXPECT_EQ(delegate.speeds.back(), float(stored)) << request;
    }
    // A NaN request must leave the stored speed as it was and send nothing to the delegate.
    const std::size_t heard = delegate.speeds.size();
    view.setSpeed(std::nan(""));
    EXPECT_EQ(view.speed(), double(0.3f));
    EXPECT_EQ(delegate.speeds.size(), heard);
}

// 3000 pushes of (i % 97) / 100 overfill the ring, so the path must still begin with the newest
// values.
TEST_F(LevelHistoryViewTest, TraceStartsWithTheNewestAtTheRightEdge) {
    Ring ring;
    for (int i = 0; i < 3000; ++i) {
        ring.Push(float(i % 97) / 100.0f);
    }
    const QPainterPath path = view.pathWithRingBuffer(ring);
    ASSERT_GT(path.elementCount(), 3);
    // The path opens at the bottom-right corner, y-up 0 at x 400. Then come the newest level times
    // the 200-pixel height, floored, and the one before it a pixel to the left.
    EXPECT_EQ(QPointF(path.elementAt(0)), QPointF(400, 0));
    // The newest value is 2999 % 97 = 89, the one before 88; the spare slot holds 499 % 97.
    EXPECT_EQ(QPointF(path.elementAt(1)), QPointF(400, std::floor(0.89f * 200.0)));
    EXPECT_EQ(QPointF(path.elementAt(2)), QPointF(399, std::floor(0.88f * 200.0)));
}

// The fixture's size and speed carry from one case to the next, so each case sets both itself.
TEST_F(LevelHistoryViewTest, TraceWalksOnlyTheStoredValues) {
    struct Case {
        int width;
        double speed;
        std::size_t pushes;
        double leftEnd; // where the trace closes down
    };
    // At speed 1 each value takes one pixel, so 10 values end at 390. At speed 0.3 the 2500 stored
    // values span 750 pixels, ending at 1200 - 750 = 450. 2501 pushes still hold only 2500 values,
    // so they end at 450 too.
    const Case cases[] = {
        {400, 1.0, 0, 400},     // nothing stored yet
        {400, 1.0, 10, 390},    // a ring still filling
        {400, 1.0, 5000, 20},   // the label column stops it
        {1200, 0.3, 5000, 450}, // the ring's size stops it: 2500 values
        {1200, 0.3, 2501, 450},
    };
    for (const Case& c : cases) {
        view.resize(c.width, 200);
        view.setSpeed(c.speed);
        const QPainterPath path = view.pathWithRingBuffer(ringOf(c.pushes, 0.5f));
        // The last element is where the trace closes back down to y 0.
        const QPointF end = path.elementAt(path.elementCount() - 1);
        EXPECT_NEAR(end.x(), c.leftEnd, 1e-3) << c.width << " " << c.pushes;
        EXPECT_EQ(end.y(), 0.0);
        // At most one point per stored value plus three: the start, the repeat of the last point
        // and the close.
        EXPECT_LE(std::size_t(path.elementCount()), std::min<std::size_t>(c.pushes, 2500) + 3);
    }
}

TEST_F(LevelHistoryViewTest, BrokenValuesNeitherBreakTheTraceNorLeaveTheView) {
    Ring ring;
    // Of the eight values only the two NaNs are dropped. The infinities, 7 and -3 remain but must
    // be pulled into the 0…200 rows.
    const float values[] = {0.5f, std::nanf(""), INFINITY, -INFINITY,
                            7.0f, -3.0f,         0.25f,    std::nanf("")};
    for (const float v : values) {
        ring.Push(v);
    }
    const QPainterPath path = view.pathWithRingBuffer(ring);
    // Start, six drawable values, the last point again and the close: the NaNs are left out.
    EXPECT_EQ(path.elementCount(), 1 + 6 + 2);
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPointF p = path.elementAt(i);
        ASSERT_TRUE(std::isfinite(p.x()) && std::isfinite(p.y())) << i;
        EXPECT_GE(p.y(), 0.0) << i;
        EXPECT_LE(p.y(), 200.0) << i;
    }
}

// Per these assertions, two calls at speed 0.5 scroll exactly one point, which does not mark the
// view dirty. The third reaches 1.5 and does.
TEST_F(LevelHistoryViewTest, RedrawsOnlyAfterMoreThanAPointOfScroll) {
    view.setSpeed(0.5);
    const Ring ring = ringOf(10, 0.5f);
    view.setNeedsDisplay();
    view.createRMSPathWithRingBuffer(ring);
    view.createRMSPathWithRingBuffer(ring);
    EXPECT_FALSE(view.viewIsDirty()) << "one point exactly is not more than one";
    view.createRMSPathWithRingBuffer(ring);
    EXPECT_TRUE(view.viewIsDirty());
    // Painting through grab resets the scroll counted since the last redraw.
    view.grab();
    EXPECT_EQ(view.scrolledSinceRedraw(), 0.0);
}

// RMS at 0.25 fills y-up 0…50, that is rows 150 to 199. The newest 20 values at 0.75 reach y-up
// 150, so row 100 is covered only at the right end.
TEST_F(LevelHistoryViewTest, RenderedTracesShowTheNewestLevelsAtTheRightEdge) {
    Ring rms = ringOf(2500, 0.25f);
    for (int i = 0; i < 20; ++i) {
        rms.Push(0.75f);
    }
    view.createPeakPathWithRingBuffer(ringOf(2500, 0.8f));
    view.createRMSPathWithRingBuffer(rms);
    const QImage image = grab();
    // y-up level 100 of 200 is row 100; the newest 20 values cover x 381 ... 400.
    for (const int x : {385, 390, 398}) {
        EXPECT_TRUE(isTrace(image.pixel(x, 100))) << x;
    }
    for (const int x : {100, 200, 300, 370}) {
        EXPECT_FALSE(isTrace(image.pixel(x, 100))) << x;
        // Row 180 is y-up 20, under the older 0.25 fill.
        EXPECT_TRUE(isTrace(image.pixel(x, 180))) << "older RMS at " << x;
    }
    // The peak line at 0.8 of the height, y-up 160: rows 39 and 40.
    EXPECT_TRUE(isTrace(image.pixel(200, 39)) || isTrace(image.pixel(200, 40)));
    // Row 30 is y-up 170, above the 0.8 peak line, so it must show no trace.
    EXPECT_FALSE(isTrace(image.pixel(200, 30)));
    // Left of the plot rectangle only the labels stand.
    EXPECT_FALSE(isTrace(image.pixel(10, 180)));
}

// The traces' layer is not cleared as a whole between pictures: whatever earlier pictures drew,
// high, low, jagged or gone, the newest looks as it does on a view that draws it first.
TEST_F(LevelHistoryViewTest, APictureLooksTheSameWhateverWasDrawnBefore) {
    view.setSpeed(0.5);
    // Seed 4 fixes the levels, so the sequence of pictures repeats on every run.
    std::mt19937 generator(4);
    std::uniform_real_distribution<float> level(0.0f, 1.0f);
    const auto jagged = [&](float low, float high) {
        Ring ring;
        for (std::size_t i = 0; i < Ring::capacity(); ++i) {
            ring.Push(low + (high - low) * level(generator));
        }
        return ring;
    };
    // The sequence moves between high, flat, low, empty, jagged and partly filled rings, so
    // leftovers from any earlier picture would show.
    const std::vector<std::pair<Ring, Ring>> pictures = {
        {jagged(0.6f, 1.0f), jagged(0.3f, 0.9f)}, {ringOf(2500, 0.95f), ringOf(2500, 0.9f)},
        {jagged(0.0f, 0.3f), jagged(0.0f, 0.2f)}, {Ring(), Ring()},
        {jagged(0.2f, 0.9f), jagged(0.1f, 0.5f)}, {jagged(0.4f, 0.5f), ringOf(300, 0.45f)}};
    for (const auto& [peak, rms] : pictures) {
        view.createPeakPathWithRingBuffer(peak);
        view.createRMSPathWithRingBuffer(rms);
        const QImage shown = grab();
        // A separate view given only the same size, speed and paths is the reference. It draws its
        // first picture with no earlier ones behind it.
        KOLevelHistoryView fresh;
        fresh.resize(view.size());
        fresh.setSpeed(0.5);
        fresh.show();
        fresh.createPeakPathWithRingBuffer(peak);
        fresh.createRMSPathWithRingBuffer(rms);
        EXPECT_EQ(shown, fresh.grab().toImage().convertToFormat(QImage::Format_ARGB32));
    }
}

// RMS at 0.25 covers rows 150 to 199, so rows 0 to 139 at column 200 hold only grid lines above
// the trace.
TEST_F(LevelHistoryViewTest, BrokenRangesDrawTracesWithoutAGrid) {
    view.createRMSPathWithRingBuffer(ringOf(2500, 0.25f));
    struct Case {
        float low, high;
        int lines; // grid rows above the trace
    };
    // -96 ... 0 dB: -30 at row 135, -18 at 92, -12 at 66, -6 at 35, -3 at 18.
    const Case cases[] = {{-96.0f, 0.0f, 5},
                          {-50.0f, -50.0f, 0},
                          {std::nanf(""), 0.0f, 0},
                          {-INFINITY, 0.0f, 0},
                          {0.0f, -96.0f, 0}};
    for (const Case& c : cases) {
        view.setLowerBound(c.low, c.high);
        const QImage image = grab();
        EXPECT_TRUE(isTrace(image.pixel(200, 180))) << c.low << " " << c.high;
        int lines = 0;
        for (int row = 0; row < 140; ++row) {
            // Green above 60 at column 200 is counted as a grid row.
            lines += qGreen(image.pixel(200, row)) > 60 ? 1 : 0;
        }
        EXPECT_EQ(lines, c.lines) << c.low << " " << c.high;
    }
}

TEST_F(LevelHistoryViewTest, MarkerIsDrawnAtItsBound) {
    view.setSpeed(1.0);
    // At speed 1 a bound of 100 points puts the marker at 400 - 100 = 300. Its rectangle is 4 wide
    // around it (298…302) and full height.
    view.setDistributionBound(100);
    view.setDistributionBoundInSeconds(QStringLiteral("2995 ms"));
    EXPECT_EQ(view.distributionBoundRect(), QRectF(298, 0, 4, 200));
    QImage image = grab();
    EXPECT_LT(qGreen(image.pixel(300, 100)), 100) << "hidden until asked for";
    view.setShowDistributionTimeMarker(true);
    image = grab();
    EXPECT_GT(std::max(qGreen(image.pixel(299, 100)), qGreen(image.pixel(300, 100))), 120);
    EXPECT_LT(qGreen(image.pixel(310, 100)), 100);
    // The marker's label must show green somewhere in x 240…297 and rows 2…13.
    EXPECT_TRUE([&] {
        for (int x = 240; x < 298; ++x) {
            for (int y = 2; y < 14; ++y) {
                if (qGreen(image.pixel(x, y)) > 80) {
                    return true;
                }
            }
        }
        return false;
    }()) << "the label stands left of the marker, below the top";
}

TEST_F(LevelHistoryViewTest, DraggingTheMarkerTellsTheDelegateOnly) {
    view.setSpeed(0.5);
    // The bound is in points, so at speed 0.5 the marker sits 50 pixels left of the right edge.
    view.setDistributionBound(100); // marker at 400 - 50 = 350
    // A press far from the marker must not start a drag.
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(200, 100));
    EXPECT_FALSE(view.isDraggingDistributionBound());
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(200, 100));

    // Pressing at 351, inside the marker's rectangle, starts the drag and sets an override cursor.
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(351, 100));
    ASSERT_TRUE(view.isDraggingDistributionBound());
    EXPECT_NE(QGuiApplication::overrideCursor(), nullptr);
    // At speed 0.5, x 300 is (400 - 300) / 0.5 = 200 points back. x 450 lies past the right edge
    // and is reported as 0.
    QTest::mouseMove(&view, QPoint(300, 100));
    QTest::mouseMove(&view, QPoint(450, 100));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(450, 100));
    EXPECT_FALSE(view.isDraggingDistributionBound());
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    // The delegate hears each move and the release restores the cursor. The view's own bound stays
    // 100, because only the delegate is told.
    EXPECT_EQ(delegate.bounds, (std::vector<std::uint32_t>{200, 0}));
    EXPECT_EQ(view.distributionBound(), 100u);
}

} // namespace

namespace {

// The view's current peak stroked and RMS filled (at 0.7 alpha) on a clear layer.
QImage tracesDrawnPlainly(const KOLevelHistoryView& view, const QColor& colour) {
    // Builds the traces layer against which the view's own trace drawing is compared.
    const int h = view.height();
    QImage traces(view.size(), QImage::Format_ARGB32_Premultiplied);
    traces.fill(0);
    const auto pointsOf = [](const QPainterPath& path) {
        std::vector<QPointF> points;
        for (int i = 0; i < path.elementCount(); ++i) {
            points.emplace_back(path.elementAt(i));
        }
        return points;
    };
    // Maps the paths' y-up coordinates onto image rows as h - y; with h 200, y 160 becomes row 40.
    const QTransform toDevice(1.0, 0.0, 0.0, -1.0, 0.0, double(h));
    QColor traceColour = colour;
    koru::framework::strokeAntialiasedPolyline(traces, pointsOf(view.peakPath()), toDevice,
                                               traceColour);
    // The peak is stroked at the colour's own alpha, then the RMS area down to 0 is filled at 0.7
    // alpha.
    traceColour.setAlphaF(0.7f);
    koru::framework::fillAntialiasedAreaUnderPolyline(traces, pointsOf(view.rmsPath()), toDevice,
                                                      0.0, traceColour);
    return traces;
}

// The picture a level history shows, composed plainly from fresh parts: the backing colour, a
// new grid over it, and the traces drawn plainly over that, clipped to the plot with the traces
// running on to the right edge.
QImage composedPlainly(const KOLevelHistoryView& view, const QColor& colour) {
    const int w = view.width();
    const int h = view.height();
    QImage expected(view.size(), QImage::Format_ARGB32_Premultiplied);
    expected.fill(KOColorAdditions::darkKORUBackingColor());
    // A lower bound at or below zero is drawn with exponent 3, any other with exponent 1.
    const double exponent = view.lowerBound() <= 0.0f ? 3.0 : 1.0;
    KOLevelHistoryBackingLayer grid(KOLevelHistoryBackingLayer::kLabelsLeft, w, h,
                                    view.lowerBound(), view.upperBound(), exponent);
    const QImage traces = tracesDrawnPlainly(view, colour);
    QPainter painter(&expected);
    // The grid is drawn into y-up coordinates, so the painter is flipped first.
    painter.translate(0.0, h);
    painter.scale(1.0, -1.0);
    grid.drawAtPoint(painter, 0.0, 0.0);
    QRectF clip = grid.plotRect();
    // Only the plot's right side is widened to the image edge, so traces stay out of the label
    // column yet run to the right edge.
    clip.setRight(w);
    painter.setClipRect(clip);
    // This second flip undoes the first inside the clip, so the traces image is drawn in its own
    // row order.
    painter.translate(0.0, h);
    painter.scale(1.0, -1.0);
    painter.drawImage(QPointF(0.0, 0.0), traces);
    painter.end();
    return expected;
}

// Compares only the area both images share. first stays (-1, -1) when nothing differs, otherwise
// it holds the first mismatch in row-major order.
int differingPixels(const QImage& a, const QImage& b, QPoint& first) {
    int differing = 0;
    first = QPoint(-1, -1);
    for (int y = 0; y < std::min(a.height(), b.height()); ++y) {
        for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y)) {
                differing += 1;
                first = first.x() < 0 ? QPoint(x, y) : first;
            }
        }
    }
    return differing;
}

} // namespace

// The pictures follow each other in the same view, so whatever one leaves behind would show.
TEST(LevelHistoryPicture, EveryPictureIsTheOneComposedPlainly) {
    // One view draws all five pictures, changing size, range, speed and colour between them.
    struct Picture {
        QSize size;
        float lower;
        float upper;
        double speed;
        QColor colour;
        float low;
        float high;
    };
    const QColor blue = KOColorAdditions::noBlueColor();
    const Picture pictures[] = {
        {{1200, 600}, -96.0f, 0.0f, 0.3, blue, 0.3f, 0.9f},
        {{1200, 600}, -96.0f, 0.0f, 0.3, blue, 0.0f, 0.2f},
        {{1200, 600}, 40.0f, 120.0f, 1.0, QColor(230, 120, 20), 0.5f, 1.0f},
        {{640, 300}, -72.0f, -3.0f, 2.0, QColor(90, 200, 90), 0.1f, 0.6f},
        {{640, 300}, -96.0f, 0.0f, 0.5, blue, 0.95f, 1.0f},
    };
    std::mt19937 generator(8);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    KOLevelHistoryView view;
    view.show();
    for (const Picture& p : pictures) {
        Ring peak;
        Ring rms;
        for (std::size_t i = 0; i < Ring::capacity(); ++i) {
            const float level = p.low + (p.high - p.low) * unit(generator);
            // RMS is always 0.8 of the same sample's peak, so the fill lies under the stroked
            // line.
            rms.Push(level * 0.8f);
            peak.Push(level);
        }
        view.resize(p.size);
        // Handles the resize before the new range and paths are set.
        QGuiApplication::processEvents();
        view.setLowerBound(p.lower, p.upper);
        view.setSpeed(p.speed);
        view.setColor(p.colour);
        view.createPeakPathWithRingBuffer(peak);
        view.createRMSPathWithRingBuffer(rms);
        QImage shown(p.size, QImage::Format_ARGB32_Premultiplied);
        // Magenta fill: any pixel the render leaves unpainted shows up as a difference.
        shown.fill(Qt::magenta);
        view.render(&shown, QPoint(), QRegion(), QWidget::RenderFlags());
        QPoint first;
        EXPECT_EQ(differingPixels(shown, composedPlainly(view, p.colour), first), 0)
            << p.size.width() << "x" << p.size.height() << " " << p.lower << ".." << p.upper
            << ", first at " << first.x() << "," << first.y();
    }
}

// Frames as the collector makes them, on a thread of its own: the traces drawn there for the
// next tick reach the screen as the picture composed plainly from the paths of that frame, also
// when newer paths came in before the tick (the main thread does not draw them again), and a
// paint for any other reason shows the newest paths.
TEST(LevelHistoryPicture, FramesDrawnByTheCollectorReachTheScreenUnchanged) {
    std::mt19937 generator(9);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const QColor colour = KOColorAdditions::noBlueColor();
    KOLevelHistoryView view;
    view.resize(900, 400);
    view.setSpeed(1.5);
    view.show();
    // Grabbing from the screen needs the window exposed first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    Ring peak;
    Ring rms;
    const auto collect = [&](int values, float low, float high) {
        for (int i = 0; i < values; ++i) {
            const float level = low + (high - low) * unit(generator);
            rms.Push(level * 0.7f);
            peak.Push(level);
        }
        // Paths are built on a separate thread that is joined before the main thread goes on.
        std::thread collector([&] {
            view.createPeakPathWithRingBuffer(peak);
            view.createRMSPathWithRingBuffer(rms);
        });
        collector.join();
    };
    // Pending paints are handled before the window is read back from the screen.
    const auto screen = [&] {
        QGuiApplication::processEvents();
        return view.screen()
            ->grabWindow(view.winId())
            .toImage()
            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    const float ranges[][2] = {{0.2f, 0.9f}, {0.6f, 1.0f}, {0.0f, 0.1f}, {0.3f, 0.5f}};
    for (std::size_t f = 0; f < std::size(ranges); ++f) {
        // A full ring's worth of values must mark the view dirty. The expected picture is composed
        // from exactly these paths.
        collect(2500, ranges[f][0], ranges[f][1]);
        ASSERT_TRUE(view.viewIsDirty()) << f;
        const QImage expected = composedPlainly(view, colour);
        // Forty newer values arrive before the tick, yet the screen must still show the frame
        // composed above.
        collect(40, 0.0f, 1.0f);
        view.redrawTimer();
        QPoint first;
        EXPECT_EQ(differingPixels(screen(), expected, first), 0)
            << "frame " << f << ", first at " << first.x() << "," << first.y();
    }
    // New paths without a tick: the next paint of another cause draws them itself.
    view.setSpeed(0.3);
    // One value at speed 0.3 scrolls less than a point, so the view stays clean and only update()
    // paints it.
    collect(1, 0.4f, 0.6f);
    EXPECT_FALSE(view.viewIsDirty());
    view.update();
    QPoint first;
    EXPECT_EQ(differingPixels(screen(), composedPlainly(view, colour), first), 0)
        << "first at " << first.x() << "," << first.y();
}

// Frames of a history that keep scrolling: each picture drawn by moving the last one and drawing
// only what changed is, over the whole layer, the one drawn whole from the same paths. Values
// walk up and down, leave gaps, run off both edges of the scale; a frame may bring no value or
// several, the view changes size and the history is cleared midway.
TEST(LevelHistoryPicture, ScrolledPicturesAreTheOnesDrawnWhole) {
    struct Case {
        double speed;
        QSize size;
        QSize resized;
        bool scrolls; // only whole pixels of scroll move the last picture
    };
    const Case cases[] = {
        {1.0, {700, 300}, {520, 260}, true},
        {2.0, {640, 240}, {700, 300}, true},
        {1.5, {600, 250}, {610, 250}, false},
    };
    // Resizing happens at frame 80 and clearing at frame 120.
    constexpr int kFrames = 160;
    for (const Case& c : cases) {
        std::mt19937 generator(12);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        std::uniform_int_distribution<int> valuesPerFrame(0, 4);
        KOLevelHistoryView view;
        view.resize(c.size);
        view.setSpeed(c.speed);
        view.show();
        QGuiApplication::processEvents();
        Ring peak;
        Ring rms;
        float level = 0.5f;
        int gap = 0;
        const auto push = [&](int values) {
            for (; values > 0; --values) {
                // The level walks in steps of at most ±0.15 and may reach -0.3 or 1.3, running off
                // both ends of the scale.
                level = std::clamp(level + 0.3f * (unit(generator) - 0.5f), -0.3f, 1.3f);
                // A running gap counts down. Otherwise about 3% of values start a gap of 1 to 8
                // values.
                gap = gap > 0 ? gap - 1
                              : (unit(generator) < 0.03f ? 1 + int(unit(generator) * 8) : 0);
                const float shown = gap > 0 ? std::nanf("") : level;
                // During gaps the peak is NaN, and about 1% of values are infinite.
                peak.Push(unit(generator) < 0.01f ? INFINITY : shown);
                // RMS is NaN in gaps and otherwise a random fraction of the level.
                rms.Push(gap > 0 ? shown : level * unit(generator));
            }
        };
        // Short of the left end by a few frames: the trace first grows, then stops there.
        push(int(c.size.width() / c.speed) - 60);
        for (int frame = 0; frame < kFrames; ++frame) {
            if (frame == kFrames / 2) {
                view.resize(c.resized);
                QGuiApplication::processEvents();
            }
            if (frame == kFrames * 3 / 4) {
                peak = Ring();
                rms = Ring();
                push(int(c.resized.width() / c.speed) - 60);
            }
            push(valuesPerFrame(generator));
            view.createPeakPathWithRingBuffer(peak);
            view.createRMSPathWithRingBuffer(rms);
            // Lets the view draw the frame's traces into its layer so the test can read it back.
            view.drawTracesAhead();
            const QImage drawn = view.traceLayer();
            const QImage whole = tracesDrawnPlainly(view, view.color());
            ASSERT_EQ(drawn.size(), whole.size()) << frame;
            QPoint first;
            ASSERT_EQ(differingPixels(drawn, whole, first), 0)
                << "speed " << c.speed << ", frame " << frame << ", first at " << first.x() << ","
                << first.y();
        }
        // Speeds 1 and 2 scroll by whole pixels, so over half the frames must have moved the
        // previous picture. At 1.5 none may.
        if (c.scrolls) {
            EXPECT_GT(view.scrolledFrames(), std::uint64_t(kFrames / 2)) << c.speed;
        } else {
            EXPECT_EQ(view.scrolledFrames(), 0u) << c.speed;
        }
    }
}
