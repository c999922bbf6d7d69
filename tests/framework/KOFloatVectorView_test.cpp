/*
 * Drives a float-vector view through its reduction of samples to path points, its caching of those
 * reductions, its clamping of values that are not finite, its mouse selection and its painting. A
 * shared fixture gives a shown 200 by 100 view whose subclass counts selection-change calls before
 * passing them on. Point batches are taken through the view's block callback, while pixel checks
 * render the widget and test colours. The final test runs outside the anonymous namespace and
 * builds its own views.
 */
#include "engine/SDFloatVector.h"
#include "framework/KOFloatVectorView.h"

#include <QImage>
#include <QPalette>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using koru::framework::SampleRange;

std::shared_ptr<SDFloatVector> constantVector(std::uint64_t length, float value) {
    auto vector = SDFloatVector::vectorWithLength(length);
    vector->fill(value);
    return vector;
}

// The block may run more than once, and assign replaces the batch, so only the last batch comes
// back; calls counts every run of the block.
std::vector<QPointF> pointsOf(KOFloatVectorView& view, const SDFloatVector& vector,
                              int* calls = nullptr) {
    std::vector<QPointF> points;
    view.inPathPointsForVector(vector, [&](const QPointF* p, std::size_t count) {
        points.assign(p, p + count);
        if (calls != nullptr) {
            ++*calls;
        }
    });
    return points;
}

// A trace pixel is told by colour alone: blue must exceed red by more than 40.
bool isTrace(QRgb pixel) {
    return qBlue(pixel) - qRed(pixel) > 40;
}

// Bounds are inclusive on both axes, and the scan stops at the first matching pixel.
bool traceIn(const QImage& image, int x0, int x1, int y0, int y1) {
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            if (isTrace(image.pixel(x, y))) {
                return true;
            }
        }
    }
    return false;
}

class CountingVectorView : public KOFloatVectorView {
public:
    using KOFloatVectorView::KOFloatVectorView;
    void selectionDidChange() override {
        ++changes;
        KOFloatVectorView::selectionDidChange();
    }
    // Counts every selection notice; the drag tests read it to see when news is sent.
    int changes = 0;
};

class FloatVectorViewTest : public testing::Test {
protected:
    // The fixed 100-pixel height gives the half height of 50 that the expected y values in these
    // tests are built from.
    FloatVectorViewTest() {
        view.resize(200, 100);
        view.show();
    }
    CountingVectorView view;
};

TEST_F(FloatVectorViewTest, ConstantVectorGivesThreePoints) {
    const auto vector = constantVector(1000, 400.0f);
    view.setVector(vector);
    // yMul = (100 / 2) / 1000: 400 draws 20 above the middle.
    const std::vector<QPointF> expected = {{0, 0}, {198.5, 20.5}, {199.5, 20.5}};
    EXPECT_EQ(pointsOf(view, *vector), expected);
}

TEST_F(FloatVectorViewTest, NothingVisibleCallsNoBlock) {
    int calls = 0;
    // A zero-length vector and a zero-width view are both checked against one counter, so neither
    // may call the block.
    pointsOf(view, *SDFloatVector::vectorWithLength(0), &calls);
    view.setVector(constantVector(1000, 1.0f));
    view.resize(0, 100);
    pointsOf(view, *view.vector(), &calls);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(view.pathForVector(view.vector().get()).isEmpty());
}

TEST_F(FloatVectorViewTest, ReductionsAreCachedByPositionWidthAndZoom) {
    auto vector = SDFloatVector::vectorWithLength(4000);
    for (std::uint64_t i = 0; i < 4000; ++i) {
        // Multiplying by 7919 modulo 1000 scatters the values, so the reduction cannot collapse
        // them into a few points.
        vector->mutableData()[i] = float((i * 7919) % 1000) - 500.0f;
    }
    view.setVector(vector);
    view.setScrollOrigin(100);
    pointsOf(view, *vector);
    view.setScrollOrigin(300);
    pointsOf(view, *vector);
    EXPECT_EQ(view.reductionsMade(), 2u);
    view.setScrollOrigin(100);
    pointsOf(view, *vector);
    EXPECT_EQ(view.reductionsMade(), 2u) << "scrolling back reuses the reduction";
    // The position and zoom match the cached entry, so only the changed contents can force the
    // third reduction.
    vector->mutableData()[150] += 1.0f;
    pointsOf(view, *vector);
    EXPECT_EQ(view.reductionsMade(), 3u) << "new contents, new reduction";
}

// Both zooms show the whole of a short vector from its start: only the target length tells
// the two reductions apart.
TEST_F(FloatVectorViewTest, ZoomOutOfAShortVectorIsNotServedTheOldReduction) {
    auto vector = SDFloatVector::vectorWithLength(300);
    for (std::uint64_t i = 0; i < 300; ++i) {
        // Signs alternate and magnitudes grow, so no two neighbours are equal.
        vector->mutableData()[i] = (i % 2 == 0 ? 1.0f : -1.0f) * float(i) * 20.0f;
    }
    view.setVector(vector);
    // 300 samples at zoom 0.5 span 150 pixels and at 0.25 span 75, both under the 200-pixel width,
    // so both start at sample 0 and show everything.
    view.setZoom(0.5);
    const auto halfZoom = pointsOf(view, *vector);
    view.setZoom(0.25);
    const auto quarterZoom = pointsOf(view, *vector);
    EXPECT_EQ(view.reductionsMade(), 2u);
    EXPECT_EQ(halfZoom.back().x(), 299.5);    // 300 values, one unit apart
    EXPECT_EQ(quarterZoom.back().x(), 298.5); // 150 values, two units apart
}

TEST_F(FloatVectorViewTest, ZoomTooSmallForOnePixelKeepsEverySample) {
    view.setVector(constantVector(300, 0.0f));
    // Zero, negative and NaN zooms are all refused, so the view keeps 1e-4, as the check after
    // them shows.
    view.setZoom(1e-4);
    view.setZoom(0.0);
    view.setZoom(-2.0);
    view.setZoom(std::nan(""));
    EXPECT_EQ(view.zoom(), 1e-4);
    int calls = 0;
    const auto points = pointsOf(view, *view.vector(), &calls);
    // At 1e-4 the 300 samples cover far less than a pixel, yet one batch still ends at 299.5, the
    // last sample's centre.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(points.back(), QPointF(299.5, 0.5));
}

TEST_F(FloatVectorViewTest, BrokenValuesStayOnTheView) {
    std::vector<float> values(200, 0.0f);
    values[10] = std::nanf("");
    values[50] = INFINITY;
    values[51] = -INFINITY;
    values[120] = 1e30f;
    values[199] = std::nanf("");
    const auto vector = SDFloatVector::vectorWithData(values.data(), values.size());
    view.setVector(vector);
    const auto points = pointsOf(view, *vector);
    // NaN, both infinities and 1e30 must all give finite points, with y clamped to half the height
    // plus the half-pixel offset.
    ASSERT_GE(points.size(), 4u);
    for (const QPointF& p : points) {
        ASSERT_TRUE(std::isfinite(p.x()) && std::isfinite(p.y()));
        EXPECT_LE(std::fabs(p.y()), 50.5);
    }
    // The half-pixel offset makes the clamp uneven: the top is 50 + 0.5 and the bottom is -50 +
    // 0.5.
    EXPECT_TRUE(
        std::any_of(points.begin(), points.end(), [](const QPointF& p) { return p.y() == 50.5; }));
    EXPECT_TRUE(
        std::any_of(points.begin(), points.end(), [](const QPointF& p) { return p.y() == -49.5; }));
    const QPainterPath path = view.pathForVector(vector.get());
    for (int i = 0; i < path.elementCount(); ++i) {
        ASSERT_TRUE(std::isfinite(path.elementAt(i).x) && std::isfinite(path.elementAt(i).y));
    }
    // Painting these values must also complete.
    view.grab();
}

TEST_F(FloatVectorViewTest, PathIsPlacedAtTheVisibleRectAndCached) {
    // A null vector throws rather than giving an empty path.
    EXPECT_THROW(view.pathForVector(nullptr), std::invalid_argument);
    const auto vector = constantVector(1000, 400.0f);
    view.setVector(vector);
    view.setScrollOrigin(250);
    const QPainterPath path = view.pathForVector(vector.get());
    ASSERT_EQ(path.elementCount(), 3);
    EXPECT_EQ(QPointF(path.elementAt(0)), QPointF(250, 50));
    EXPECT_EQ(QPointF(path.elementAt(2)), QPointF(250 + 199.5, 50 + 20.5));
    // The path is shifted by the scroll origin on x and by half the height on y, so the reduced
    // points stay relative to the visible rect.
    EXPECT_EQ(view.pathTransformation(), QTransform::fromTranslate(250, 50));
    const std::uint64_t reductions = view.reductionsMade();
    // A second request with nothing changed gives back the same path and makes no reduction.
    EXPECT_EQ(view.pathForVector(vector.get()), path);
    EXPECT_EQ(view.reductionsMade(), reductions);
}

// A whole impulse response on 1200 points: the decimation keeps the single-sample spikes.
TEST(KOFloatVectorViewRendering, SpikesSurviveTheReduction) {
    KOFloatVectorView view;
    view.resize(1200, 200);
    view.show();
    auto vector = SDFloatVector::vectorWithLength(65536);
    vector->mutableData()[40000] = 65536.0f;  // to the top
    vector->mutableData()[20000] = -65536.0f; // to the bottom
    view.setVector(vector);
    // This zoom fits all 65536 samples into 1200 pixels: sample 40000 lands at int(732.4) = 732
    // and sample 20000 at int(366.2) = 366.
    view.setZoom(1200.0 / 65536.0);
    const QImage image = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int up = int(40000 * 1200.0 / 65536.0);
    const int down = int(20000 * 1200.0 / 65536.0);
    EXPECT_TRUE(traceIn(image, up - 3, up + 3, 0, 3));
    EXPECT_TRUE(traceIn(image, down - 3, down + 3, 196, 199));
    EXPECT_FALSE(traceIn(image, 500, 600, 0, 60)) << "quiet stretches stay on the middle";
    // Column 550 is far from both spikes, so its trace must sit on the middle rows near 100.
    EXPECT_TRUE(traceIn(image, 550, 550, 98, 101));
    EXPECT_FALSE(traceIn(image, 0, down - 10, 110, 180));
    EXPECT_FALSE(traceIn(image, down + 10, 1199, 110, 180));
}

TEST_F(FloatVectorViewTest, DragSelectsWholeSamples) {
    view.setVector(constantVector(1000, 0.0f));
    // At zoom 2 each sample takes two points, so point 20 is sample 10.
    view.setZoom(2.0);
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(20, 50)); // sample 10
    QTest::mouseMove(&view, QPoint(45, 50));
    QTest::mouseMove(&view, QPoint(61, 50)); // sample 30.5
    // The press alone sends one notice, and the moves add none.
    EXPECT_EQ(view.changes, 1) << "no news while the drag is under way";
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(61, 50));
    EXPECT_EQ(view.changes, 2);
    ASSERT_TRUE(view.hasSelection());
    // The range is a start and a length: the half sample at 30.5 is dropped, so samples 10 to 30
    // give length 20.
    EXPECT_EQ(view.selection(), (SampleRange{10, 20}));
    // The rect is in samples, not points: x 10 and width 20, across the full height of 100.
    EXPECT_EQ(view.selectionRect(), QRectF(10, 0, 20, 100));

    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(150, 50));
    EXPECT_FALSE(view.hasSelection()) << "a click without a drag clears it";
    EXPECT_EQ(view.selectionRect(), QRectF());
}

TEST_F(FloatVectorViewTest, ShiftMovesTheNearerEdge) {
    view.setVector(constantVector(1000, 0.0f));
    view.setZoom(2.0);
    auto select = [&](int from, int to) {
        QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(from, 50));
        QTest::mouseMove(&view, QPoint(to, 50));
        QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(to, 50));
    };
    auto shiftDrag = [&](int from, int to) {
        QTest::mousePress(&view, Qt::LeftButton, Qt::ShiftModifier, QPoint(from, 50));
        QTest::mouseMove(&view, QPoint(to, 50));
        QTest::mouseRelease(&view, Qt::LeftButton, Qt::ShiftModifier, QPoint(to, 50));
    };
    struct Case {
        int from, to;
        SampleRange expected;
    };
    // Each starts from samples 10 ... 30 (points 20 ... 60).
    const Case cases[] = {
        {12, 8, {4, 26}},   // nearer the start
        {66, 90, {10, 35}}, // nearer the end
        {40, 44, {10, 12}}, // a tie moves the end
        {58, 4, {2, 8}},    // the end may cross the start
    };
    for (const Case& c : cases) {
        select(20, 60);
        ASSERT_EQ(view.selection(), (SampleRange{10, 20}));
        shiftDrag(c.from, c.to);
        EXPECT_EQ(view.selection(), c.expected) << c.from << " -> " << c.to;
    }
}

TEST_F(FloatVectorViewTest, SelectionIsDrawnUnderTheCurve) {
    view.setVector(constantVector(1000, 0.0f));
    view.setZoom(2.0);
    // Points 40 to 100 cover samples 20 to 50. Column 70 lies inside them and columns 20 and 120
    // lie outside, while row 20 keeps clear of the curve at the middle.
    QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(40, 50));
    QTest::mouseMove(&view, QPoint(100, 50));
    QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(100, 50));
    const QImage image = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb highlight = view.palette().color(QPalette::Highlight).rgb();
    EXPECT_EQ(image.pixel(70, 20), highlight);
    EXPECT_NE(image.pixel(20, 20), highlight);
    EXPECT_NE(image.pixel(120, 20), highlight);
}

} // namespace

// The view tells Qt that it paints every pixel itself, so nothing is drawn beneath it first; a
// pixel it left unpainted would then show whatever the window held there before.
TEST(KOFloatVectorViewRendering, DeclaresAndPaintsAnOpaquePicture) {
    const QRgb sentinel = qRgb(255, 0, 255);
    struct Case {
        const char* name;
        QSize size;
        bool withVector;
    };
    // The narrow case is 7 by 41, small enough to hit edge cases in the painting code.
    const Case cases[] = {{"empty", {300, 120}, false},
                          {"with a vector", {640, 200}, true},
                          {"narrow", {7, 41}, true}};
    for (const Case& c : cases) {
        KOFloatVectorView view;
        view.resize(c.size);
        if (c.withVector) {
            auto vector = SDFloatVector::vectorWithLength(4096);
            vector->mutableData()[100] = 4096.0f;
            view.setVector(vector);
            // The zoom makes all 4096 samples fit the width of each case.
            view.setZoom(double(c.size.width()) / 4096.0);
        }
        EXPECT_TRUE(view.testAttribute(Qt::WA_OpaquePaintEvent)) << c.name;
        QImage image(c.size, QImage::Format_ARGB32_Premultiplied);
        // The sentinel colour shows through wherever the view left a pixel unpainted.
        image.fill(sentinel);
        view.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        int unpainted = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // A pixel fails if it still holds the sentinel or is not fully opaque.
                unpainted += image.pixel(x, y) == sentinel || qAlpha(image.pixel(x, y)) != 255;
            }
        }
        EXPECT_EQ(unpainted, 0) << c.name;
    }
}
