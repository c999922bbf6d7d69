#include "engine/KOFloatBuffer.h"
#include "framework/KOFFTBackingLayer.h"
#include "framework/KOFFTDrawingData.h"
#include "framework/KOFFTLayer.h"
#include "framework/KOLogarithmicInstrumentView.h"
#include "framework/KOLogarithmicInstrumentViewDelegate.h"
#include "framework/WindowCoverage.h"
#include "framework/YUpGeometry.h"
#include "platform/plist/PropertyList.h"
#include "support/TestSupport.h"
#include "utility/ui/RangeSlider.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr double kNyquist = 24000.0;
constexpr std::uint32_t kFFTSize = 65536;
constexpr int kWidth = 900;
constexpr int kHeight = 400;

struct RecordingDelegate : KOLogarithmicInstrumentViewDelegate {
    void viewDidChangeFrequencyBounds(float, float) override { ++frequencyCalls; }
    void viewDidChangeMagnitudeBounds(float, float) override { ++magnitudeCalls; }
    int frequencyCalls = 0;
    int magnitudeCalls = 0;
};

class CountingView : public KOLogarithmicInstrumentView {
public:
    using KOLogarithmicInstrumentView::KOLogarithmicInstrumentView;
    std::atomic<int> paints{0};
    // Pixels asked for by the last paint.
    std::int64_t paintedArea = 0;

protected:
    void paintEvent(QPaintEvent* event) override {
        ++paints;
        paintedArea = 0;
        for (const QRect& part : event->region()) {
            paintedArea += std::int64_t(part.width()) * part.height();
        }
        KOLogarithmicInstrumentView::paintEvent(event);
    }
};

class LogViewTest : public testing::Test {
protected:
    LogViewTest() {
        view.resize(kWidth, kHeight);
        view.setMagLimits(-144.0f, 0.0f);
        view.setDelegate(&delegate);
    }
    void setRange(float lower, float upper) {
        view.setHiMagLimit(upper);
        view.setLoMagLimit(lower);
        view.setHiMagLimit(upper);
    }

    RecordingDelegate delegate;
    CountingView view{nullptr, kNyquist};
};

TEST_F(LogViewTest, DecibelBoundsKeepTheSpanAndTheLimits) {
    struct Case {
        float lower, upper, request;
        bool setsLower;
        float expectedLower, expectedUpper;
    };
    const Case cases[] = {
        {-96, -45, -50, true, -50, -40},  // upper pushed up to keep 10 dB
        {-20, 0, -5, true, -10, 0},       // upper cannot pass the limit: lower gives way
        {-96, 0, -200, true, -144, 0},    // outer limit
        {-60, -30, -70, false, -80, -70}, // lower pushed down
        {-140, -100, -150, false, -144, -134},
        {-96, 0, 20, false, -96, 0},
    };
    for (const Case& c : cases) {
        setRange(c.lower, c.upper);
        ASSERT_FLOAT_EQ(view.getLowerMagBound(), c.lower);
        ASSERT_FLOAT_EQ(view.getUpperMagBound(), c.upper);
        if (c.setsLower) {
            view.setLoMagLimit(c.request);
        } else {
            view.setHiMagLimit(c.request);
        }
        EXPECT_FLOAT_EQ(view.getLowerMagBound(), c.expectedLower) << c.request;
        EXPECT_FLOAT_EQ(view.getUpperMagBound(), c.expectedUpper) << c.request;
        EXPECT_DOUBLE_EQ(view.magSlider()->lowValue(), c.expectedLower);
        EXPECT_DOUBLE_EQ(view.magSlider()->highValue(), c.expectedUpper);
    }
}

TEST_F(LogViewTest, UnchangedOrBrokenBoundsNeitherRebuildNorTell) {
    setRange(-96, 0);
    const int calls = delegate.magnitudeCalls;
    view.setHiMagLimit(0.0f);
    view.setLoMagLimit(-96.0f);
    view.setLoMagLimit(std::nanf(""));
    view.setHiMagLimit(INFINITY);
    EXPECT_EQ(delegate.magnitudeCalls, calls);
    view.setHiMagLimit(-1.0f);
    EXPECT_EQ(delegate.magnitudeCalls, calls + 1);
}

TEST_F(LogViewTest, FrequencyBoundsAreClampedAndSnapped) {
    struct Case {
        bool lower;
        float request, expected;
    };
    const Case cases[] = {{true, 5, 10},
                          {true, 60, 50},
                          {true, 1999, 1600},
                          {false, 500, 1000},
                          {false, 1e6f, 24000}};
    for (const Case& c : cases) {
        view.setFrequencyBounds(50.0f, 20000.0f);
        if (c.lower) {
            view.setLowFrequencyBound(c.request);
            EXPECT_FLOAT_EQ(view.getLowerFBound(), c.expected) << c.request;
        } else {
            view.setHiFrequencyBound(c.request);
            EXPECT_FLOAT_EQ(view.getUpperFBound(), c.expected) << c.request;
        }
    }
    // knobs sit over the bounds on the slider's axis
    EXPECT_NEAR(view.frequencySlider()->highValue(),
                view.sliderAxis().frequencyToPosition(view.getUpperFBound()), 1e-9);
}

TEST_F(LogViewTest, FrequencySliderMovesTheBoundsAndSnapsTheKnobs) {
    const ZOLogViewMath& axis = view.sliderAxis();
    view.frequencySlider()->setValues(axis.frequencyToPosition(105.0),
                                      axis.frequencyToPosition(8000.0));
    const int calls = delegate.frequencyCalls;
    view.setFrequencyRange();
    EXPECT_FLOAT_EQ(view.getLowerFBound(), 100.0f);
    EXPECT_NEAR(view.getUpperFBound(), 8000.0f, 0.5f);
    EXPECT_NEAR(view.frequencySlider()->lowValue(), axis.frequencyToPosition(100.0), 1e-6);
    EXPECT_EQ(delegate.frequencyCalls, calls + 1);
}

TEST_F(LogViewTest, NyquistChangeMovesTheUpperBoundAndTheKnobs) {
    view.setNyquistFrequency(11025.0f);
    EXPECT_FLOAT_EQ(view.getUpperFBound(), 11025.0f);
    EXPECT_NEAR(view.frequencySlider()->highValue(), 1.0, 1e-6);
    EXPECT_NEAR(view.frequencySlider()->lowValue(),
                view.sliderAxis().frequencyToPosition(view.getLowerFBound()), 1e-6);
}

TEST_F(LogViewTest, WheelMovesTheBoundOfItsStrip) {
    setRange(-96, 0);
    view.setHiMagLimit(-20.0f);
    const auto wheel = [this](double y, int notches) {
        QWheelEvent event(QPointF(400, y), view.mapToGlobal(QPointF(400, y)), {},
                          QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          false);
        QApplication::sendEvent(&view, &event);
    };
    wheel(kHeight - 5, 3); // bottom strip
    EXPECT_FLOAT_EQ(view.getLowerMagBound(), -93.0f);
    EXPECT_FLOAT_EQ(view.getUpperMagBound(), -20.0f);
    wheel(5, -2); // top strip
    EXPECT_FLOAT_EQ(view.getLowerMagBound(), -93.0f);
    EXPECT_FLOAT_EQ(view.getUpperMagBound(), -22.0f);
    wheel(kHeight / 2.0, 1);
    EXPECT_FLOAT_EQ(view.getLowerMagBound(), -92.0f);
    EXPECT_FLOAT_EQ(view.getUpperMagBound(), -21.0f);
}

TEST_F(LogViewTest, DraggingUpRaisesTheBoundsOfThePressedStrip) {
    const auto mouse = [this](QEvent::Type type, double y, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(400, y), view.mapToGlobal(QPointF(400, y)),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
    };
    setRange(-100, -20); // 0.2 px per dB
    mouse(QEvent::MouseButtonPress, 200, Qt::LeftButton);
    mouse(QEvent::MouseMove, 150, Qt::LeftButton); // 50 px up = 10 dB
    EXPECT_NEAR(view.getLowerMagBound(), -90.0f, 1e-3);
    EXPECT_NEAR(view.getUpperMagBound(), -10.0f, 1e-3);
    mouse(QEvent::MouseButtonRelease, 150, Qt::NoButton);

    mouse(QEvent::MouseButtonPress, kHeight - 5, Qt::LeftButton); // bottom strip
    mouse(QEvent::MouseMove, kHeight - 30, Qt::LeftButton);       // 5 dB up
    EXPECT_NEAR(view.getLowerMagBound(), -85.0f, 1e-3);
    EXPECT_NEAR(view.getUpperMagBound(), -10.0f, 1e-3);
    mouse(QEvent::MouseButtonRelease, kHeight - 30, Qt::NoButton);

    QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    QApplication::sendEvent(&view, &up);
    EXPECT_NEAR(view.getLowerMagBound(), -84.0f, 1e-3);
    EXPECT_NEAR(view.getUpperMagBound(), -9.0f, 1e-3);
    view.zoomIn();
    EXPECT_NEAR(view.getLowerMagBound(), -83.0f, 1e-3);
    EXPECT_NEAR(view.getUpperMagBound(), -10.0f, 1e-3);
}

TEST_F(LogViewTest, ReadOutStaysInsideThePlot) {
    EXPECT_DOUBLE_EQ(view.readOutX(10.0, 100.0), 36.0);
    EXPECT_DOUBLE_EQ(view.readOutX(850.0, 100.0), kWidth - 100.0);
    EXPECT_DOUBLE_EQ(view.readOutX(400.0, 100.0), 400.0);
    setRange(-100, 0);
    const double x = view.logViewMath().frequencyToPosition(1000.0) * kWidth;
    EXPECT_EQ(view.readOutText(QPointF(x, kHeight / 2.0), QStringLiteral(" : ")),
              QStringLiteral("1kHz : -50.0 dB"));
}

TEST_F(LogViewTest, InPlotReadOutFollowsThePointerUnlessHidden) {
    view.show();
    ASSERT_TRUE(koru::test::spinUntil([this] { return view.paints > 0; }));
    const QPointF pointer(kWidth - 5.0, 200.0);
    QMouseEvent move(QEvent::MouseMove, pointer, view.mapToGlobal(pointer), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &move);
    EXPECT_TRUE(view.viewIsDirty());
    // white text pixels per column band in the top rows
    const auto whiteIn = [this](int left, int right) {
        const QImage image = view.grab().toImage();
        int count = 0;
        for (int y = 0; y < 20; ++y) {
            for (int x = left; x < right; ++x) {
                const QRgb pixel = image.pixel(x, y);
                count += qRed(pixel) > 200 && qGreen(pixel) > 200 && qBlue(pixel) > 200;
            }
        }
        return count;
    };
    EXPECT_EQ(whiteIn(0, kWidth), 0);
    view.setFrequencyDetailsSize(12);
    // shifted left so that it ends at the right edge
    EXPECT_GT(whiteIn(kWidth - 60, kWidth), 0);
    EXPECT_EQ(whiteIn(0, kWidth - 200), 0);
}

TEST_F(LogViewTest, SettingsRoundTripAlsoThroughAFileUnderAGermanLocale) {
    setRange(-80, -20);
    view.setLowFrequencyBound(100.0f);
    view.setHiFrequencyBound(10000.0f);
    const QVariantMap settings = view.settingsAsDictionary();
    EXPECT_EQ(settings.keys(), (QStringList{"FFTView.maxFrequency", "FFTView.maxMag",
                                            "FFTView.minFrequency", "FFTView.minMag"}));

    const koru::test::ScopedLocale german("de_DE.UTF-8");
    if (!german.active()) {
        GTEST_SKIP() << "de_DE.UTF-8 not installed";
    }
    const QString path = QDir(koru::test::testRoot()).filePath("logview.plist");
    ASSERT_TRUE(
        koru::platform::PropertyList::write(path, settings, koru::platform::PlistFormat::Xml));
    const auto read = koru::platform::PropertyList::read(path);
    ASSERT_TRUE(read.ok()) << read.error.toStdString();

    KOLogarithmicInstrumentView restored(nullptr, kNyquist);
    restored.setMagLimits(-144.0f, 0.0f);
    restored.restoreSettingsFromDictionary(read.value.toMap());
    EXPECT_EQ(restored.settingsAsDictionary(), settings);
}

TEST_F(LogViewTest, RestoreReadsMissingKeysAsZeroAndSkipsBrokenValues) {
    KOLogarithmicInstrumentView restored(nullptr, kNyquist);
    restored.setMagLimits(-144.0f, 0.0f);
    restored.restoreSettingsFromDictionary({{"FFTView.minMag", -60.0},
                                            {"FFTView.minFrequency", "nonsense"},
                                            {"FFTView.maxFrequency", 5000.0}});
    EXPECT_FLOAT_EQ(restored.getLowerMagBound(), -60.0f);
    EXPECT_FLOAT_EQ(restored.getUpperMagBound(), 0.0f);
    EXPECT_FLOAT_EQ(restored.getLowerFBound(), 50.0f); // left as it was
    EXPECT_FLOAT_EQ(restored.getUpperFBound(), 5000.0f);
}

// A spectrum with a peak at 1 kHz, drawn through the view's trace layer and grabbed.
class LogViewRenderTest : public LogViewTest {
protected:
    LogViewRenderTest() {
        setRange(-120, 0);
        float* bins = buffer.Data();
        for (std::uint32_t i = 0; i < kFFTSize / 2; ++i) {
            const double hertz = i * kNyquist / (kFFTSize / 2);
            const double octaves = std::log2(std::max(hertz, 1.0) / 1000.0);
            bins[i] = float(1e-4 + 0.5 * std::exp(-octaves * octaves / (2.0 * 0.15 * 0.15)));
        }
        data.SetBuffer(&buffer);
        data.UpdateParameters(3, 50.0, 20000.0, kWidth, kNyquist);
        data.SetColor(QColor(255, 0, 0));
    }
    static bool isTrace(QRgb pixel) {
        return qRed(pixel) > 200 && qGreen(pixel) < 90 && qBlue(pixel) < 90;
    }

    KOFloatBuffer buffer{kFFTSize};
    KOFFTDrawingData data{KOFFTDrawingData::kContinuous, true, -144.0};
};

TEST_F(LogViewRenderTest, TracePeakAndGridLinesLandOnTheirPixels) {
    view.show();
    ASSERT_TRUE(koru::test::spinUntil([this] { return view.paints > 0; }));
    std::thread collector([this] {
        EXPECT_TRUE(view.buildTraceLayer([this](KOFFTLayer& layer) { layer.draw(&data); }));
    });
    collector.join();
    const QImage image = view.grab().toImage();
    ASSERT_EQ(image.size(), QSize(kWidth, kHeight));

    int top = -1;
    double sum = 0.0;
    int count = 0;
    for (int y = 0; y < kHeight && top < 0; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            if (isTrace(image.pixel(x, y))) {
                top = y;
                sum += x;
                ++count;
            }
        }
    }
    ASSERT_GE(top, 0);
    const double peakX = view.logViewMath().frequencyToPosition(1000.0) * kWidth;
    EXPECT_NEAR(sum / count, peakX, 2.0);
    const int peakRow = kHeight - 1 - int((20.0 * std::log10(0.5) + 120.0) * kHeight / 120.0);
    EXPECT_NEAR(top, peakRow, 8);

    // Octave lines (250 Hz, 4 kHz) are solid from the top down to the labels, third-octave
    // lines (100 Hz) dashed one row in four; beside them lies background crossed only by the
    // decibel lines.
    const QRgb background = image.pixel(kWidth - 3, 30);
    const auto grid = [&](int column) {
        int painted = 0;
        for (int y = 20; y < kHeight - 40; ++y) {
            const QRgb pixel = image.pixel(column, y);
            painted += pixel != background && !isTrace(pixel);
        }
        return painted;
    };
    const auto column = [this](double hertz) {
        return int(std::ceil(view.logViewMath().frequencyToPosition(hertz) * kWidth));
    };
    const int rows = kHeight - 60;
    for (double hertz : {250.0, 4000.0, 100.0}) {
        const bool octave = hertz != 100.0;
        const int painted = grid(column(hertz));
        if (octave) {
            EXPECT_GT(painted, rows - 20) << hertz;
        } else {
            EXPECT_GT(painted, rows / 4 - 10) << hertz;
            EXPECT_LT(painted, rows / 2) << hertz;
        }
        EXPECT_LT(grid(column(hertz) - 3), 60) << hertz;
        EXPECT_LT(grid(column(hertz) + 3), 60) << hertz;
    }
    // Decibel lines every 8 dB from -120 (16 fit into 400 px), dashed across the plot; looked
    // for above the trace, whose area tints the plot below it.
    const auto rowPaint = [&](int row) {
        int painted = 0;
        for (int x = 40; x < kWidth; ++x) {
            const QRgb pixel = image.pixel(x, row);
            painted += pixel != background && !isTrace(pixel);
        }
        return painted;
    };
    for (double level : {-64.0, -40.0, -16.0}) {
        const int row = kHeight - 1 - int(std::round(level * kHeight / 120.0 + kHeight));
        EXPECT_GT(rowPaint(row), (kWidth - 40) / 5) << level;
        EXPECT_LT(rowPaint(row - 3), 60) << level;
        EXPECT_LT(rowPaint(row + 3), 60) << level;
    }
    // left of the margin nothing but labels and decibel lines, the trace is clipped
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < 30; ++x) {
            ASSERT_FALSE(isTrace(image.pixel(x, y))) << x << "," << y;
        }
    }
}

// Frames are drawn over the last one in place: each looks exactly as one drawn by a new view,
// whichever way the frame before was drawn, and a new decibel range maps levels afresh.
TEST_F(LogViewRenderTest, EachFrameLooksAsOneDrawnByANewView) {
    view.show();
    ASSERT_TRUE(koru::test::spinUntil([this] { return view.paints > 0; }));
    const auto frame = [this](CountingView& target) {
        target.setNeedsDisplay();
        EXPECT_TRUE(target.buildTraceLayer([this](KOFFTLayer& layer) { layer.draw(&data); }));
        return target.grab().toImage();
    };
    struct Step {
        std::uint32_t mode;
        float lower;
    };
    const Step steps[] = {{KOFFTDrawingData::kOctaveBars, -120.0f},
                          {KOFFTDrawingData::kContinuous, -120.0f},
                          {KOFFTDrawingData::kFilled, -120.0f},
                          {KOFFTDrawingData::kContinuous, -80.0f},
                          {KOFFTDrawingData::kOctaveBars, -80.0f}};
    for (const Step& step : steps) {
        data.setDrawMode(step.mode);
        view.setLoMagLimit(step.lower);
        const QImage drawnOver = frame(view);
        CountingView fresh{nullptr, kNyquist};
        fresh.resize(kWidth, kHeight);
        fresh.setMagLimits(-144.0f, 0.0f);
        fresh.setLoMagLimit(step.lower);
        fresh.setHiMagLimit(0.0f);
        fresh.show();
        ASSERT_TRUE(koru::test::spinUntil([&fresh] { return fresh.paints > 0; }));
        ASSERT_EQ(drawnOver, frame(fresh)) << step.mode << " " << step.lower;
    }
}

TEST_F(LogViewTest, RedrawRateKeepsOneTimer) {
    view.setRedrawRate(0);
    EXPECT_EQ(view.redrawTimerObject(), nullptr);
    view.setRedrawRate(10);
    view.setRedrawRate(15);
    ASSERT_NE(view.redrawTimerObject(), nullptr);
    EXPECT_EQ(view.redrawTimerObject()->interval(), 66);
    EXPECT_EQ(view.findChildren<QTimer*>().size(), 1);
    view.setRedrawRate(0);
    EXPECT_EQ(view.redrawTimerObject(), nullptr);
}

// While the window system counts its window wholly covered, the view does not tick.
TEST_F(LogViewTest, TheRedrawTimerRestsWhileTheWindowIsWhollyCovered) {
    view.setRedrawRate(10);
    view.show();
    ASSERT_TRUE(koru::test::spinUntil([this] { return view.paints > 0; }));
    const auto tell = [this](bool covered) {
        WindowCoverage::Changed change(covered);
        QCoreApplication::sendEvent(view.window(), &change);
    };
    EXPECT_TRUE(view.redrawTimerObject()->isActive());
    tell(true);
    EXPECT_FALSE(view.redrawTimerObject()->isActive());
    tell(false);
    EXPECT_TRUE(view.redrawTimerObject()->isActive());
    view.hide();
    tell(false);
    EXPECT_FALSE(view.redrawTimerObject()->isActive()) << "hidden stays resting";
}

// A hidden window costs no drawing, however many ticks pass; shown again, the collector's next
// pass draws and the trace is on the screen without waiting for a tick.
TEST_F(LogViewRenderTest, HiddenViewDrawsNothingAndDrawsAtOnceWhenShown) {
    view.show();
    ASSERT_TRUE(koru::test::spinUntil([this] { return view.paints > 0; }));
    int draws = 0;
    const auto build = [this, &draws] {
        return view.buildTraceLayer([this, &draws](KOFFTLayer& layer) {
            ++draws;
            layer.draw(&data);
        });
    };
    view.hide();
    for (int tick = 0; tick < 3; ++tick) {
        view.redrawTimer();
        QApplication::processEvents();
        EXPECT_FALSE(build()) << tick;
    }
    EXPECT_EQ(draws, 0);

    view.show();
    EXPECT_TRUE(build());
    EXPECT_EQ(draws, 1);
    const QImage image = view.grab().toImage();
    bool traced = false;
    for (int y = 0; y < image.height() && !traced; ++y) {
        for (int x = 0; x < image.width() && !traced; ++x) {
            traced = isTrace(image.pixel(x, y));
        }
    }
    EXPECT_TRUE(traced);
}

namespace {

// What a repaint costs as the view counts it: its pixels and a fixed amount per rectangle.
std::int64_t repaintCostOf(const QRegion& region) {
    std::int64_t total = 0;
    for (const QRect& part : region) {
        total += 512 + std::int64_t(part.width()) * part.height();
    }
    return total;
}

QRegion regionOf(const std::vector<QRect>& strips) {
    QRegion region;
    for (const QRect& strip : strips) {
        region += strip;
    }
    return region;
}

// The strips stretched over the rows they span together.
QRegion bandOf(const std::vector<QRect>& strips) {
    QRect rows;
    for (const QRect& strip : strips) {
        rows |= strip;
    }
    QRegion band;
    for (const QRect& strip : strips) {
        band += QRect(strip.left(), rows.top(), strip.width(), rows.height());
    }
    return band;
}

} // namespace

// A frame of bars changes a strip at each bar's top; tops that moved by a few rows each at
// different heights make a region cut into a band at every top. Stretching the strips over
// shared rows makes far fewer rectangles for few more pixels, and is repainted where it costs
// less; tops that moved far apart keep their strips.
TEST(LogViewRepaint, ChangedStripsAreRepaintedInSharedRowsWhereThatIsCheaper) {
    struct Case {
        const char* name;
        std::vector<QRect> strips;
        bool exact;
    };
    std::vector<QRect> smallMoves;
    for (int i = 0; i < 30; ++i) {
        smallMoves.emplace_back(40 + 20 * i, 200 + (i * 7) % 40, 19, 8 + (i * 5) % 20);
    }
    const Case cases[] = {
        {"thirty bars moved by a few rows each", smallMoves, false},
        {"two bars moved at the top and the bottom",
         {QRect(100, 10, 20, 4), QRect(700, 560, 20, 4)},
         true},
        {"one bar", {QRect(300, 120, 20, 30)}, true},
    };
    for (const Case& c : cases) {
        const QRegion repaint = KOLogarithmicInstrumentView::cheaperRepaint(c.strips);
        const QRegion exact = regionOf(c.strips);
        for (const QRect& strip : c.strips) {
            EXPECT_TRUE(repaint.contains(strip)) << c.name;
        }
        EXPECT_LE(repaintCostOf(repaint), repaintCostOf(exact)) << c.name;
        EXPECT_LE(repaintCostOf(repaint), repaintCostOf(bandOf(c.strips))) << c.name;
        if (c.exact) {
            EXPECT_EQ(repaint, exact) << c.name;
        } else {
            EXPECT_LT(repaint.rectCount(), exact.rectCount() / 2) << c.name;
        }
    }
}

// The repaint is made without adding strips to a region one by one, which costs more than the
// frame: it must still be the region, rectangle for rectangle, that adding them would give, of
// the cheapest of the exact strips, the strips stretched to rows of a grid of 16 or of 64, and
// the band over all their rows.
TEST(LogViewRepaint, TheRepaintIsTheRegionTheStripsWouldMakeRectangleForRectangle) {
    const auto rectangles = [](const QRegion& region) {
        return std::vector<QRect>(region.begin(), region.end());
    };
    std::mt19937 random(7);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        // Bars side by side, some touching, some overlapping, some of equal rows; now and then
        // two strips in one column, as a bar and its peak marker.
        std::vector<QRect> strips;
        const int count = int(random() % 60);
        for (int i = 0; i < count; ++i) {
            const int left = int(random() % 50) * 20 + int(random() % 3) - 1;
            const int top = round % 3 == 0 ? 100 : int(random() % 400);
            strips.emplace_back(left, top, 1 + int(random() % 30), 1 + int(random() % 40));
        }
        const QRect rows = bandOf(strips).boundingRect();
        QRegion expected = regionOf(strips);
        const auto consider = [&](const QRegion& candidate) {
            if (repaintCostOf(candidate) < repaintCostOf(expected)) {
                expected = candidate;
            }
        };
        for (const int grid : {16, 64}) {
            QRegion snapped;
            for (const QRect& strip : strips) {
                const int top = std::max(rows.top(), strip.top() / grid * grid);
                const int end = std::min(rows.bottom() + 1, (strip.bottom() / grid + 1) * grid);
                snapped += QRect(strip.left(), top, strip.width(), end - top);
            }
            consider(snapped);
        }
        consider(bandOf(strips));
        const QRegion repaint = KOLogarithmicInstrumentView::cheaperRepaint(strips);
        EXPECT_EQ(rectangles(repaint), rectangles(expected));
        EXPECT_EQ(repaint, expected);
    }
}

TEST_F(LogViewTest, PaintsOnlyDirtyFramesAndBuildsAtMostOnePerPaint) {
    view.show();
    ASSERT_TRUE(koru::test::spinUntil([this] { return view.paints > 0; }));
    // Showing paints more than once, a paint posting the next: settled when a round adds none.
    for (int before = -1, rounds = 0; before != view.paints && rounds < 100; ++rounds) {
        before = view.paints;
        QApplication::processEvents();
    }
    const auto tick = [this] {
        view.redrawTimer();
        QApplication::processEvents();
    };
    // A pointer left over the window by an earlier test marks the read-out dirty on showing.
    tick();
    // Drawn through the painter: the whole layer counts as changed, so every frame is painted.
    const auto drawn = [](KOFFTLayer& layer) {
        layer.context()->fillRect(QRectF(10, 10, 4, 4), Qt::red);
    };
    view.paints = 0;

    // a tick without new content paints nothing
    tick();
    EXPECT_EQ(view.paints, 0);

    // a frame pending on the screen holds the next one back
    EXPECT_TRUE(view.buildTraceLayer(drawn));
    EXPECT_FALSE(view.buildTraceLayer(drawn));
    tick();
    EXPECT_EQ(view.paints, 1);
    // a frame without drawing clears the last one and is painted; the same again changes no
    // pixel and is not
    EXPECT_TRUE(view.buildTraceLayer([](KOFFTLayer&) {}));
    tick();
    EXPECT_EQ(view.paints, 2);
    EXPECT_TRUE(view.buildTraceLayer([](KOFFTLayer&) {}));
    tick();
    EXPECT_EQ(view.paints, 2);
    EXPECT_TRUE(view.buildTraceLayer(drawn));
    view.paints = 0;

    // the collector on its own thread: every built frame is painted once, none is built over
    // an unshown one
    constexpr int kFrames = 20;
    std::atomic<int> builds{1};
    std::atomic<int> skipped{0};
    std::atomic<bool> givenUp{false};
    const auto done = [&] { return builds >= kFrames && skipped > 0; };
    std::thread collector([&] {
        while (!givenUp && !done()) {
            const bool built = view.buildTraceLayer(drawn);
            (built ? builds : skipped)++;
            std::this_thread::yield();
        }
    });
    // Each tick waits until the collector has tried once more, so a slow build (a loaded
    // machine, a sanitizer) costs ticks no faster than frames; the tick count bounds only a
    // collector that never gets anywhere, and then the collector is stopped, not waited for.
    for (int ticks = 0; ticks < 100000 && !done(); ++ticks) {
        const int attempts = builds + skipped;
        tick();
        while (builds + skipped == attempts && !done()) {
            std::this_thread::yield();
        }
    }
    givenUp = true;
    collector.join();
    tick();

    EXPECT_GE(builds, kFrames);
    EXPECT_GT(skipped, 0);
    EXPECT_EQ(view.paints, builds);
}

} // namespace

// The picture a view shows is the one composed plainly from fresh parts: the backing colour, a
// new grid over it and a new trace layer over that, clipped to the plot. The frames are drawn one
// after another into the same view, so whatever one leaves behind (a taller trace, another size,
// another colour) would show in the next.
class LogViewPictureTest : public testing::Test {
protected:
    static constexpr std::uint32_t kSize = 8192;

    struct Trace {
        KOFloatBuffer buffer{kSize};
        KOFFTDrawingData data{KOFFTDrawingData::kOctaveBars, true, -144.0};
    };

    struct Frame {
        QSize size;
        std::uint32_t mode;
        int traces;
        float lower;
        float upper;
        QColor backing;
    };

    LogViewPictureTest() {
        view.setMagLimits(-144.0f, 0.0f);
        // Live, average and hold of one input: a peak, a slope and a level under them both.
        const QColor colours[] = {QColor(255, 200, 0, 180), QColor(0, 160, 255, 120),
                                  QColor(255, 255, 255)};
        for (std::size_t t = 0; t < traces.size(); ++t) {
            float* bins = traces[t].buffer.Data();
            for (std::uint32_t i = 0; i < kSize / 2; ++i) {
                const double hertz = i * kNyquist / (kSize / 2);
                const double octaves = std::log2(std::max(hertz, 1.0) / (500.0 * double(t + 1)));
                bins[i] = float(1e-6 * double(t + 1) / std::max(hertz, 20.0) +
                                0.3 * std::exp(-octaves * octaves / 0.1));
            }
            bins[700 + 40 * t] = 0.02f;
            traces[t].data.SetBuffer(&traces[t].buffer);
            traces[t].data.SetColor(colours[t]);
        }
    }

    void draw(KOFFTLayer& layer, const Frame& frame) {
        for (int t = 0; t < frame.traces; ++t) {
            layer.draw(&traces[std::size_t(t)].data);
        }
    }

    QImage composedPlainly(const Frame& frame) {
        const int w = frame.size.width();
        const int h = frame.size.height();
        QImage image(frame.size, QImage::Format_ARGB32_Premultiplied);
        image.fill(frame.backing);
        KOFFTBackingLayer grid(view.logViewMath(), w, h, frame.lower, frame.upper);
        KOFFTLayer layer(&view.logViewMath(), w, h, frame.lower, frame.upper);
        draw(layer, frame);
        QPainter painter(&image);
        koru::framework::YUpGeometry::flip(painter, h);
        grid.drawAtPoint(painter, 0.0, 0.0);
        painter.setClipRect(grid.plotRect());
        layer.drawAtPoint(painter, 0.0, 0.0);
        return image;
    }

    QImage shown(const Frame& frame) {
        if (view.size() != frame.size) {
            view.resize(frame.size);
        }
        view.setBackingColor(frame.backing);
        view.setHiMagLimit(frame.upper);
        view.setLoMagLimit(frame.lower);
        view.setHiMagLimit(frame.upper);
        for (Trace& trace : traces) {
            trace.data.UpdateParameters(3, 50.0, 20000.0, frame.size.width(), kNyquist);
            trace.data.setDrawMode(frame.mode);
        }
        view.setNeedsDisplay();
        EXPECT_TRUE(view.buildTraceLayer([&](KOFFTLayer& layer) { draw(layer, frame); }));
        // The view alone, without the settings overlay over it.
        QImage image(frame.size, QImage::Format_ARGB32_Premultiplied);
        view.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground);
        return image;
    }

    std::array<Trace, 3> traces;
    CountingView view{nullptr, kNyquist};
};

TEST_F(LogViewPictureTest, EveryFrameIsTheOneComposedPlainly) {
    const QColor dark(33, 33, 33);
    const Frame frames[] = {
        {{1000, 600}, KOFFTDrawingData::kOctaveBars, 3, -96.0f, 0.0f, dark},
        {{1000, 600}, KOFFTDrawingData::kPeakBars, 3, -96.0f, 0.0f, dark},
        {{1000, 600}, KOFFTDrawingData::kContinuous, 2, -96.0f, 0.0f, dark},
        {{1000, 600}, KOFFTDrawingData::kFilled, 3, -96.0f, 0.0f, dark},
        {{1000, 600}, KOFFTDrawingData::kOctaveBars, 1, -60.0f, -20.0f, dark},
        {{1000, 600}, KOFFTDrawingData::kContinuous, 3, -140.0f, 0.0f, dark},
        {{900, 400}, KOFFTDrawingData::kOctaveBars, 2, -120.0f, 0.0f, QColor(0, 40, 90)},
        {{900, 400}, KOFFTDrawingData::kFilled, 1, -120.0f, 0.0f, QColor(0, 40, 90)},
        {{320, 180}, KOFFTDrawingData::kOctaveBars, 3, -96.0f, 0.0f, dark},
        {{320, 180}, KOFFTDrawingData::kContinuous, 3, -96.0f, 0.0f, dark},
        {{1000, 600}, KOFFTDrawingData::kOctaveBars, 0, -96.0f, 0.0f, dark},
    };
    view.resize(frames[0].size);
    view.show();
    ASSERT_TRUE(koru::test::spinUntil([this] { return view.paints > 0; }));
    for (const Frame& frame : frames) {
        const QImage actual = shown(frame);
        const QImage expected = composedPlainly(frame);
        ASSERT_EQ(actual.size(), expected.size());
        int differing = 0;
        QPoint first(-1, -1);
        for (int y = 0; y < actual.height(); ++y) {
            for (int x = 0; x < actual.width(); ++x) {
                if (actual.pixel(x, y) != expected.pixel(x, y)) {
                    differing += 1;
                    first = first.x() < 0 ? QPoint(x, y) : first;
                }
            }
        }
        EXPECT_EQ(differing, 0) << frame.size.width() << "x" << frame.size.height() << " mode "
                                << frame.mode << " traces " << frame.traces << ", first at "
                                << first.x() << "," << first.y();
    }
}

// Painted into part of a larger picture, of either pixel format, the view's pixels land at its
// place there within the region asked for, as composed plainly, and no pixel outside is touched.
TEST_F(LogViewPictureTest, APaintAtAnOffsetTouchesOnlyItsRegion) {
    const Frame frame{{640, 360},        KOFFTDrawingData::kOctaveBars, 3, -96.0f, 0.0f,
                      QColor(33, 33, 33)};
    view.resize(frame.size);
    view.show();
    ASSERT_TRUE(koru::test::spinUntil([this] { return view.paints > 0; }));
    view.hideControlView();
    shown(frame);
    const QImage expected = composedPlainly(frame);
    const QPoint at(23, 11);
    QRegion inside(QRect(0, 0, 200, 360));
    inside += QRect(300, 100, 120, 40);
    const QRegion partlyOff = inside + QRect(500, 300, 400, 200);
    const QColor untouched(250, 0, 250);
    for (const QRegion& region : {inside, partlyOff}) {
        for (const QImage::Format format :
             {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
            QImage picture(700, 400, format);
            picture.fill(untouched);
            view.render(&picture, at, region, QWidget::DrawWindowBackground);
            const QRegion painted = (region & QRect(QPoint(), frame.size)).translated(at);
            int differing = 0;
            for (int y = 0; y < picture.height(); ++y) {
                for (int x = 0; x < picture.width(); ++x) {
                    const QRgb want = painted.contains(QPoint(x, y))
                                          ? expected.pixel(QPoint(x, y) - at)
                                          : untouched.rgb();
                    differing += picture.pixel(x, y) != want;
                }
            }
            EXPECT_EQ(differing, 0)
                << "format " << format << ", " << region.rectCount() << " rectangles";
        }
    }
}

// What reaches the screen after each tick, when frames of bars repaint only the strips where
// their tops moved, is still the picture composed plainly from fresh parts; a frame of another
// kind in between repaints the whole view.
TEST_F(LogViewPictureTest, TheScreenAfterEachTickIsTheFrameComposedPlainly) {
    const Frame bars{{1000, 600},       KOFFTDrawingData::kOctaveBars, 3, -96.0f, 0.0f,
                     QColor(33, 33, 33)};
    std::array<std::vector<float>, 3> shapes;
    for (std::size_t t = 0; t < traces.size(); ++t) {
        shapes[t].assign(traces[t].buffer.Data(), traces[t].buffer.Data() + kSize / 2);
    }
    std::mt19937 random(3);
    std::uniform_real_distribution<float> gain(0.5f, 2.0f);
    const auto newSpectra = [&] {
        for (std::size_t t = 0; t < traces.size(); ++t) {
            float* bins = traces[t].buffer.Data();
            for (std::uint32_t i = 0; i < kSize / 2; i += 32) {
                const float g = gain(random);
                for (std::uint32_t k = i; k < i + 32; ++k) {
                    bins[k] = shapes[t][k] * g;
                }
            }
        }
    };
    view.resize(bars.size);
    view.setBackingColor(bars.backing);
    view.setHiMagLimit(bars.upper);
    view.setLoMagLimit(bars.lower);
    view.setHiMagLimit(bars.upper);
    for (Trace& trace : traces) {
        trace.data.UpdateParameters(3, 50.0, 20000.0, bars.size.width(), kNyquist);
    }
    traces[2].data.setDrawMode(KOFFTDrawingData::kPeakBars);
    view.show();
    ASSERT_TRUE(koru::test::spinUntil([this] { return view.paints > 0; }));
    // The settings overlay, shown while the pointer may be over the view, is no part of it.
    view.hideControlView();
    QApplication::processEvents();
    const bool lineFrames[] = {false, false, false, true, false, false, false, false};
    for (std::size_t f = 0; f < std::size(lineFrames); ++f) {
        newSpectra();
        traces[1].data.setDrawMode(lineFrames[f] ? KOFFTDrawingData::kContinuous
                                                 : KOFFTDrawingData::kOctaveBars);
        const int paintsBefore = view.paints;
        ASSERT_TRUE(view.buildTraceLayer([&](KOFFTLayer& layer) { draw(layer, bars); }));
        view.redrawTimer();
        ASSERT_TRUE(koru::test::spinUntil([&] { return view.paints > paintsBefore; }));
        QApplication::processEvents();
        const QImage screen = view.screen()
                                  ->grabWindow(view.winId())
                                  .toImage()
                                  .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const QImage expected = composedPlainly(bars);
        ASSERT_EQ(screen.size(), expected.size());
        int differing = 0;
        for (int y = 0; y < screen.height(); ++y) {
            for (int x = 0; x < screen.width(); ++x) {
                differing += screen.pixel(x, y) != expected.pixel(x, y);
            }
        }
        EXPECT_EQ(differing, 0) << "frame " << f;
        const std::int64_t whole = std::int64_t(bars.size.width()) * bars.size.height();
        if (f > 0 && !lineFrames[f] && !lineFrames[f - 1]) {
            EXPECT_LT(view.paintedArea, whole / 4) << "frame " << f;
        } else {
            EXPECT_EQ(view.paintedArea, whole) << "frame " << f;
        }
    }
}
