#include "engine/KOFloatBuffer.h"
#include "framework/AntialiasedPolyline.h"
#include "framework/KOFFTDrawingData.h"
#include "framework/KOFFTLayer.h"
#include "framework/ZOLogViewMath.h"

#include <QPainter>
#include <QPainterPath>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint32_t kFFTSize = 65536;
constexpr double kNyquist = 24000.0;
constexpr int kWidth = 1200;
constexpr int kHeight = 600;
constexpr double kLowerMag = -120.0;
constexpr double kUpperMag = 0.0;

int alphaAt(const QImage& image, int x, int y) {
    return qAlpha(image.pixel(x, y));
}

int paintedIn(const QImage& image, QRect area) {
    int count = 0;
    area &= image.rect();
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            count += alphaAt(image, x, y) > 0;
        }
    }
    return count;
}

// Rows (y-down) of a column that hold paint.
std::pair<int, int> paintedRows(const QImage& image, int x) {
    int first = -1;
    int last = -1;
    for (int y = 0; y < image.height(); ++y) {
        if (alphaAt(image, x, y) > 0) {
            first = first < 0 ? y : first;
            last = y;
        }
    }
    return {first, last};
}

// A spectrum of the analyser's size and a trace set up the way the plot does before drawing.
class TraceLayerTest : public testing::Test {
protected:
    TraceLayerTest() {
        fill([](double) { return 1e-4; }); // -80 dB
        data.SetBuffer(&buffer);
        data.UpdateParameters(3, 50.0, 20000.0, kWidth, kNyquist);
        data.SetColor(Qt::white);
    }
    template <typename Magnitude> void fill(Magnitude magnitude) {
        float* bins = buffer.Data();
        for (std::uint32_t i = 0; i < kFFTSize / 2; ++i) {
            bins[i] = float(magnitude(i * kNyquist / (kFFTSize / 2)));
        }
    }
    QImage render(double width = kWidth) {
        KOFFTLayer layer(&data.LogViewMath(), width, kHeight, kLowerMag, kUpperMag);
        layer.draw(&data);
        return layer.image().copy();
    }
    // Image row (y-down) of a level on this plot.
    static int rowOf(double decibels) {
        return kHeight - 1 -
               int(std::floor((decibels - kLowerMag) * kHeight / (kUpperMag - kLowerMag)));
    }

    KOFloatBuffer buffer{kFFTSize};
    KOFFTDrawingData data{KOFFTDrawingData::kContinuous, true, -144.0};
};

TEST_F(TraceLayerTest, PeakNearOneKilohertzLandsOnItsColumn) {
    fill([](double hertz) {
        const double octaves = std::log2(std::max(hertz, 1.0) / 1000.0);
        return 1e-4 + 0.5 * std::exp(-octaves * octaves / (2.0 * 0.15 * 0.15));
    });
    const QImage image = render();
    int top = -1;
    for (int y = 0; y < kHeight && top < 0; ++y) {
        if (paintedIn(image, QRect(0, y, kWidth, 1)) > 0) {
            top = y;
        }
    }
    ASSERT_GE(top, 0);
    double sum = 0.0;
    int count = 0;
    for (int x = 0; x < kWidth; ++x) {
        if (alphaAt(image, x, top) > 0) {
            sum += x;
            ++count;
        }
    }
    const double expected = data.LogViewMath().frequencyToPosition(1000.0) * kWidth;
    EXPECT_NEAR(sum / count, expected, 2.0);
    EXPECT_NEAR(top, rowOf(20.0 * std::log10(0.5)), 8); // the bump, a little lowered by smoothing

    // away from the bump the trace reads the -80 dB floor
    const auto [first, last] = paintedRows(image, 100);
    EXPECT_NEAR(first, rowOf(-80.0), 2);
    EXPECT_NEAR(last, rowOf(-80.0), 2);
}

TEST_F(TraceLayerTest, LevelsMapLinearlyOntoTheHeight) {
    const ZOLogViewMath math(3, 50.0, 20000.0, kNyquist);
    const KOFFTLayer layer(&math, 800, 300, -96.0, 0.0);
    EXPECT_DOUBLE_EQ(layer.yForLevel(0.0), 300.0);
    EXPECT_DOUBLE_EQ(layer.yForLevel(-96.0), 0.0);
    EXPECT_DOUBLE_EQ(layer.transform().map(QPointF(0.5, -48.0)).x(), 400.0);
    EXPECT_DOUBLE_EQ(layer.transform().map(QPointF(0.5, -48.0)).y(), 150.0);
}

TEST_F(TraceLayerTest, SilenceDrawsAnUnbrokenLineAtTheBaseLevel) {
    data.setOffset(-100.0);
    fill([](double) { return 0.0; }); // -inf dB
    const QImage image = render();
    for (int x = 1; x < kWidth - 2; x += 7) {
        const auto [first, last] = paintedRows(image, x);
        EXPECT_NEAR(first, rowOf(-100.0), 1) << x;
        EXPECT_NEAR(last, rowOf(-100.0), 1) << x;
    }
}

TEST_F(TraceLayerTest, FilledTraceClosesAlongTheBaseLevel) {
    data.setOffset(-100.0);
    data.setDrawMode(KOFFTDrawingData::kFilled);
    const QImage image = render();
    const auto [first, last] = paintedRows(image, 300);
    EXPECT_NEAR(first, rowOf(-80.0), 2);
    EXPECT_NEAR(last, rowOf(-100.0), 1);
    // the area runs from the first column to the last point and closes along the base level
    for (int x = 1; x < kWidth - 2; x += 11) {
        EXPECT_NEAR(paintedRows(image, x).second, rowOf(-100.0), 1) << x;
    }
    EXPECT_EQ(paintedRows(image, kWidth - 1).first, -1);
}

TEST_F(TraceLayerTest, LaterTracesDrawOverEarlierOnes) {
    KOFFTDrawingData second(KOFFTDrawingData::kFilled, true, -144.0);
    second.SetBuffer(&buffer);
    second.UpdateParameters(3, 50.0, 20000.0, kWidth, kNyquist);
    second.SetColor(QColor(0, 255, 0));
    data.setDrawMode(KOFFTDrawingData::kFilled);
    data.SetColor(QColor(255, 0, 0));
    KOFFTLayer layer(&data.LogViewMath(), kWidth, kHeight, kLowerMag, kUpperMag);
    layer.draw(&data);
    layer.draw(&second);
    const QColor pixel = layer.image().pixelColor(600, rowOf(-100.0));
    EXPECT_EQ(pixel, QColor(0, 255, 0));
}

TEST_F(TraceLayerTest, TracesThatCannotBeDrawnLeaveNoPaint) {
    ASSERT_TRUE(data.TryLock());
    auto busy = std::async(std::launch::async, [this] { return render(); });
    EXPECT_EQ(paintedIn(busy.get(), QRect(0, 0, kWidth, kHeight)), 0);
    data.Unlock();
    EXPECT_GT(paintedIn(render(), QRect(0, 0, kWidth, kHeight)), 0); // only that frame

    data.setVisible(false);
    EXPECT_EQ(paintedIn(render(), QRect(0, 0, kWidth, kHeight)), 0);
    data.setVisible(true);

    EXPECT_EQ(paintedIn(render(1.5), QRect(0, 0, kWidth, kHeight)), 0); // no two columns

    KOFFTDrawingData empty(KOFFTDrawingData::kContinuous, true, -144.0);
    empty.SetBuffer(&buffer);
    empty.UpdateParameters(3, 50.0, kNyquist, 1.0, kNyquist); // no bin a pixel in
    ASSERT_EQ(empty.LogViewMath().numLayerPoints(), 0);
    KOFFTLayer layer(&data.LogViewMath(), kWidth, kHeight, kLowerMag, kUpperMag);
    layer.draw(&empty);
    EXPECT_EQ(paintedIn(layer.image(), QRect(0, 0, kWidth, kHeight)), 0);
    EXPECT_TRUE(empty.TryLock()); // left free
    empty.Unlock();

    layer.draw(nullptr);
}

TEST_F(TraceLayerTest, OctaveBarsRiseFromTheBaseLevel) {
    fill([](double) { return 1e-3; }); // -60 dB
    data.setDrawMode(KOFFTDrawingData::kOctaveBars);
    const QImage image = render();
    const auto& bands = data.LogViewMath().octaves();
    const int centre = int((bands[10].xL + bands[10].xR) / 2.0 * kWidth);
    const auto [first, last] = paintedRows(image, centre);
    EXPECT_NEAR(first, rowOf(-60.0), 1);
    EXPECT_EQ(last, kHeight - 1); // from the base level below the plot
    // the one-pixel gap between neighbouring bars
    const int gap = int(std::ceil(bands[10].xR * kWidth - 0.5));
    EXPECT_EQ(paintedIn(image, QRect(gap, rowOf(-70.0), 1, 1)), 0);
}

// A bar filled by the layer itself must be the context's own fill of it: the pixels (edges off
// pixel centres, a bar given upside down, one reaching past the layer) and the blend of a
// translucent colour over what is drawn.
TEST_F(TraceLayerTest, AFilledBarIsTheContextsFill) {
    const std::vector<std::pair<QRectF, QColor>> bars = {
        {QRectF(10.3, 20.6, 30.2, 400.7), QColor(255, 255, 255, 90)},
        {QRectF(40.5, 420.5, 11.0, -300.25), QColor(20, 180, 240, 200)},
        {QRectF(35.0, 100.0, 20.0, 50.0), QColor(250, 40, 10, 255)},
        {QRectF(1190.6, -5.0, 30.0, 700.0), QColor(0, 0, 0, 128)},
        {QRectF(60.0, 10.0, 0.4, 0.4), QColor(255, 0, 255, 255)},
    };
    KOFFTLayer painted(&data.LogViewMath(), kWidth, kHeight, kLowerMag, kUpperMag);
    KOFFTLayer filled(&data.LogViewMath(), kWidth, kHeight, kLowerMag, kUpperMag);
    for (const auto& [bar, colour] : bars) {
        painted.context()->fillRect(bar, colour);
        filled.fillBar(bar, colour);
    }
    EXPECT_EQ(filled.image(), painted.image());
}

TEST_F(TraceLayerTest, BandsOutOfRangeStayAtTheBaseLevel) {
    data.setOffset(-100.0);
    data.setDrawMode(KOFFTDrawingData::kOctaveBars);
    fill([](double) { return 1e-8; }); // -160 dB: an empty bar
    EXPECT_EQ(paintedIn(render(), QRect(0, 0, kWidth, kHeight)), 0);

    data.setDrawMode(KOFFTDrawingData::kPeakBars);
    fill([](double) { return 1e6; }); // +120 dB: a marker at the base
    const QImage image = render();
    int painted = 0;
    for (int y = 0; y < kHeight; ++y) {
        const int row = paintedIn(image, QRect(0, y, kWidth, 1));
        painted += row;
        if (row > 0) {
            EXPECT_NEAR(y, rowOf(-100.0) - 1, 1) << "marker two pixels tall above the base";
        }
    }
    EXPECT_GT(painted, kWidth / 2);
}

TEST_F(TraceLayerTest, BarLabelsSitOverTheirOwnBars) {
    fill([](double) { return 1e-3; });
    data.setDrawMode(KOFFTDrawingData::kOctaveBars);
    const auto& bands = data.LogViewMath().octaves();
    const int left = int(bands[12].xL * kWidth);
    const int right = int(bands[12].xR * kWidth);
    const QRect aboveBar(left, rowOf(-60.0) - 14, right - left + 1, 13);
    EXPECT_EQ(paintedIn(render(), aboveBar), 0);
    data.setShowDetails(true);
    const QImage labelled = render();
    EXPECT_GT(paintedIn(labelled, aboveBar), 0);
    // centred: as much ink left of the bar's middle as right of it, within a glyph column
    const int middle = (left + right) / 2;
    const int leftInk =
        paintedIn(labelled, QRect(left - 10, aboveBar.top(), middle - left + 10, 13));
    const int rightInk =
        paintedIn(labelled, QRect(middle, aboveBar.top(), right - middle + 10, 13));
    EXPECT_NEAR(leftInk, rightInk, (leftInk + rightInk) / 3 + 2);
}

TEST_F(TraceLayerTest, TraceFillsTheDevicePixelsOfAHighDensityLayer) {
    data.setOffset(-100.0);
    KOFFTLayer layer(&data.LogViewMath(), kWidth, kHeight, kLowerMag, kUpperMag, 2.0);
    layer.draw(&data);
    const QImage& image = layer.image();
    ASSERT_EQ(image.width(), 2 * kWidth);
    for (int x : {20, 1200, 2380}) {
        const auto [first, last] = paintedRows(image, x);
        EXPECT_NEAR(first, 2 * (kHeight - 200), 2) << x; // -80 dB, 200 px above the bottom
        EXPECT_NEAR(last, 2 * (kHeight - 200), 2) << x;
    }
}

TEST(KOGraphicLayer, CompositesUprightAtAYUpPoint) {
    KOGraphicLayer source(100, 50);
    QPainterPath square;
    square.addRect(0, 0, 10, 10); // bottom-left corner, y-up
    source.fillPath(square, 1, 0, 0, 1);
    KOGraphicLayer target(200, 100);
    source.drawAtPoint(*target.context(), 20, 30);
    const QImage& image = target.image();
    EXPECT_EQ(image.pixelColor(25, 100 - 30 - 5), QColor(Qt::red));
    EXPECT_EQ(alphaAt(image, 25, 100 - 30 - 15), 0);
    EXPECT_EQ(alphaAt(image, 25, 100 - 30 + 5), 0);
}

// Clearing and compositing leave out what lies outside the inked rectangle, so every way of
// drawing must count all it touched; a clear then leaves no pixel behind.
TEST_F(TraceLayerTest, EveryDrawingLiesInsideTheInkedRectangleAndIsCleared) {
    QPainterPath diagonal;
    diagonal.moveTo(3.3, 590.0);
    diagonal.lineTo(700.5, 0.2);
    QPainterPath small;
    small.addEllipse(QRectF(500.2, 300.7, 3.0, 2.0));
    const std::pair<const char*, std::function<void(KOFFTLayer&)>> drawings[] = {
        {"line", [this](KOFFTLayer& layer) { layer.draw(&data); }},
        {"area",
         [this](KOFFTLayer& layer) {
             data.setDrawMode(KOFFTDrawingData::kFilled);
             layer.draw(&data);
         }},
        {"bars",
         [this](KOFFTLayer& layer) {
             data.setDrawMode(KOFFTDrawingData::kOctaveBars);
             layer.draw(&data);
         }},
        {"markers",
         [this](KOFFTLayer& layer) {
             data.setDrawMode(KOFFTDrawingData::kPeakBars);
             layer.draw(&data);
         }},
        {"stroked path", [&](KOFFTLayer& layer) { layer.strokePath(diagonal, Qt::red); }},
        {"filled path", [&](KOFFTLayer& layer) { layer.fillPath(small, 1, 1, 1, 1); }},
        {"painter",
         [](KOFFTLayer& layer) { layer.context()->fillRect(QRectF(1000, 10, 5, 5), Qt::green); }},
    };
    KOFFTLayer layer(&data.LogViewMath(), kWidth, kHeight, kLowerMag, kUpperMag);
    EXPECT_TRUE(layer.inkedRect().isEmpty());
    for (const auto& [name, draw] : drawings) {
        data.setDrawMode(KOFFTDrawingData::kContinuous);
        fill([](double hertz) { return hertz > 900.0 && hertz < 1100.0 ? 0.9 : 1e-4; });
        draw(layer);
        const QImage image = layer.image().copy();
        const QRect inked = layer.inkedRect();
        EXPECT_GT(paintedIn(image, image.rect()), 0) << name;
        EXPECT_EQ(paintedIn(image, image.rect()), paintedIn(image, inked)) << name;
        if (std::string_view(name) == "filled path") {
            EXPECT_LE(inked.width() * inked.height(), 10 * 10) << "a small shape's reach is small";
        }
        layer.clear();
        EXPECT_TRUE(layer.inkedRect().isEmpty()) << name;
        EXPECT_EQ(paintedIn(layer.image(), layer.image().rect()), 0) << name;
        layer.clear(); // looking at the image ended drawing; a clear starts it again
    }
}

// Frames of bars are drawn over the last one, redrawing only where the stacked colours changed:
// each frame must equal one drawn on a fresh layer, and every pixel that differs from the frame
// before must lie in the rectangles reported changed. Frames of other kinds in between (a line,
// labels) draw the whole layer and the next bar frame starts afresh; a frame of no bars clears
// what the last one drew.
TEST_F(TraceLayerTest, FramesOfBarsRedrawOnlyWhatChangedAndEqualAFreshDrawing) {
    struct Trace {
        KOFloatBuffer buffer{kFFTSize};
        KOFFTDrawingData data{KOFFTDrawingData::kOctaveBars, true, -144.0};
    };
    // A live trace, a translucent average over it, peak markers: as the analyser draws them.
    std::array<Trace, 3> traces;
    const QColor colours[] = {QColor(40, 170, 230), QColor(230, 90, 160, 200),
                              QColor(170, 230, 90)};
    for (std::size_t t = 0; t < traces.size(); ++t) {
        traces[t].data.SetBuffer(&traces[t].buffer);
        traces[t].data.UpdateParameters(3, 50.0, 20000.0, kWidth, kNyquist);
        traces[t].data.SetColor(colours[t]);
    }
    traces[2].data.setDrawMode(KOFFTDrawingData::kPeakBars);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> step(-4.0, 4.0);
    std::array<double, 3> levels{-30.0, -32.0, -25.0};
    const auto newSpectra = [&] {
        for (std::size_t t = 0; t < traces.size(); ++t) {
            float* bins = traces[t].buffer.Data();
            for (std::uint32_t i = 0; i < kFFTSize / 2; i += 64) {
                const auto value = float(std::pow(10.0, (levels[t] + step(random)) / 20.0));
                std::fill(bins + i, bins + i + 64, value);
            }
        }
    };
    enum Kind { kBars, kSame, kLine, kLabels, kEmpty };
    const Kind frames[] = {kBars, kBars,   kBars, kSame, kBars,  kLine, kBars, kBars,
                           kBars, kLabels, kBars, kBars, kEmpty, kBars, kBars, kBars};
    KOFFTLayer layer(&traces[0].data.LogViewMath(), kWidth, kHeight, kLowerMag, kUpperMag);
    QImage before(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    before.fill(0);
    int partial = 0;
    for (std::size_t f = 0; f < std::size(frames); ++f) {
        const Kind kind = frames[f];
        if (kind != kSame) {
            newSpectra();
        }
        for (Trace& trace : traces) {
            trace.data.setShowDetails(kind == kLabels);
        }
        traces[1].data.setDrawMode(kind == kLine ? KOFFTDrawingData::kContinuous
                                                 : KOFFTDrawingData::kOctaveBars);
        const auto drawAll = [&](KOFFTLayer& target) {
            if (kind != kEmpty) {
                for (Trace& trace : traces) {
                    target.draw(&trace.data);
                }
            }
        };
        layer.beginFrame();
        drawAll(layer);
        const std::optional<std::vector<QRect>> changed = layer.endFrame();
        const QImage drawnOver = layer.image().copy();
        KOFFTLayer fresh(&traces[0].data.LogViewMath(), kWidth, kHeight, kLowerMag, kUpperMag);
        drawAll(fresh);
        const QImage expected = fresh.image().copy();
        ASSERT_EQ(drawnOver, expected) << "frame " << f;
        EXPECT_EQ(paintedIn(expected, expected.rect()), paintedIn(expected, layer.inkedRect()))
            << "frame " << f;
        if (changed.has_value()) {
            ++partial;
            QRegion area;
            for (const QRect& rectangle : *changed) {
                area += rectangle;
            }
            int outside = 0;
            std::int64_t differing = 0;
            for (int y = 0; y < kHeight; ++y) {
                for (int x = 0; x < kWidth; ++x) {
                    const bool differs = expected.pixel(x, y) != before.pixel(x, y);
                    outside += differs && !area.contains({x, y});
                    differing += differs;
                }
            }
            EXPECT_EQ(outside, 0) << "frame " << f;
            std::int64_t changedPixels = 0;
            for (const QRect& rectangle : area) {
                changedPixels += std::int64_t(rectangle.width()) * rectangle.height();
            }
            // Nothing more either: a pixel whose fills are the same as before is left alone.
            EXPECT_EQ(changedPixels, differing) << "frame " << f;
            if (kind == kSame) {
                EXPECT_EQ(changedPixels, 0) << "frame " << f;
            } else if (kind == kBars && f > 0 &&
                       (frames[f - 1] == kBars || frames[f - 1] == kSame)) {
                // Tops that move a few decibels: a small part of the layer.
                EXPECT_LT(changedPixels, kWidth * kHeight / 5) << "frame " << f;
            }
        }
        before = expected;
    }
    // The bar frames right after the line and the labels start afresh; every other frame of bars
    // (the first, over the new layer's clear pixels, and the empty one too) is drawn over.
    EXPECT_EQ(partial, 12);
}

// Frames of bars left for the screen are painted from rectangles straight onto the view: over
// any background they must give the picture a fresh layer composited there gives, also across
// frames of other kinds and when the layer's pixels are asked for in between.
TEST_F(TraceLayerTest, FramesLeftForTheScreenPaintAsAFreshLayerComposited) {
    struct Trace {
        KOFloatBuffer buffer{kFFTSize};
        KOFFTDrawingData data{KOFFTDrawingData::kOctaveBars, true, -144.0};
    };
    std::array<Trace, 3> traces;
    const QColor colours[] = {QColor(40, 170, 230, 250), QColor(230, 90, 160, 133),
                              QColor(170, 230, 90, 77)};
    for (std::size_t t = 0; t < traces.size(); ++t) {
        traces[t].data.SetBuffer(&traces[t].buffer);
        traces[t].data.UpdateParameters(3, 50.0, 20000.0, kWidth, kNyquist);
        traces[t].data.SetColor(colours[t]);
    }
    traces[2].data.setDrawMode(KOFFTDrawingData::kPeakBars);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> level(-70.0, -10.0);
    enum Kind { kBars, kLine, kLabels, kEmpty, kAskPixels };
    const Kind frames[] = {kBars,   kBars, kLine,      kBars,  kBars, kAskPixels, kBars,
                           kLabels, kBars, kAskPixels, kEmpty, kBars, kBars,      kBars};
    const QColor backgrounds[] = {QColor(33, 33, 33), QColor(200, 180, 20), QColor(0, 40, 90)};
    KOFFTLayer layer(&traces[0].data.LogViewMath(), kWidth, kHeight, kLowerMag, kUpperMag);
    for (std::size_t f = 0; f < std::size(frames); ++f) {
        const Kind kind = frames[f];
        for (Trace& trace : traces) {
            float* bins = trace.buffer.Data();
            for (std::uint32_t i = 0; i < kFFTSize / 2; i += 64) {
                std::fill(bins + i, bins + i + 64, float(std::pow(10.0, level(random) / 20.0)));
            }
            trace.data.setShowDetails(kind == kLabels);
        }
        traces[1].data.setDrawMode(kind == kLine ? KOFFTDrawingData::kContinuous
                                                 : KOFFTDrawingData::kOctaveBars);
        const auto drawAll = [&](KOFFTLayer& target) {
            if (kind != kEmpty) {
                for (Trace& trace : traces) {
                    target.draw(&trace.data);
                }
            }
        };
        layer.beginFrame(true);
        drawAll(layer);
        layer.endFrame();
        layer.finishDrawing();
        EXPECT_EQ(layer.fillsAreForTheScreen(), kind != kLine && kind != kLabels) << f;
        KOFFTLayer fresh(&traces[0].data.LogViewMath(), kWidth, kHeight, kLowerMag, kUpperMag);
        drawAll(fresh);
        const QColor background = backgrounds[f % std::size(backgrounds)];
        QImage expected(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
        expected.fill(background);
        QImage screen = expected.copy();
        {
            QPainter painter(&expected);
            painter.translate(0.0, kHeight);
            painter.scale(1.0, -1.0);
            fresh.drawAtPoint(painter, 0.0, 0.0);
        }
        // A clip like the plot's, off the layer's edges.
        const QRect clip(35, 0, kWidth - 35, kHeight - 14);
        {
            QPainter painter(&screen);
            if (layer.fillsAreForTheScreen()) {
                layer.drawFills(painter, QRegion(screen.rect()), clip);
            } else {
                painter.setClipRect(clip);
                painter.translate(0.0, kHeight);
                painter.scale(1.0, -1.0);
                layer.drawAtPoint(painter, 0.0, 0.0);
            }
        }
        int differing = 0;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const QRgb want = clip.contains(x, y) ? expected.pixel(x, y) : background.rgb();
                differing += screen.pixel(x, y) != want;
            }
        }
        EXPECT_EQ(differing, 0) << "frame " << f;
        if (kind == kAskPixels) {
            ASSERT_EQ(layer.image(), fresh.image()) << "frame " << f;
        }
    }
}

// Every premultiplied colour a layer pixel can hold is filled by QPainter as that very value.
TEST(KOGraphicLayer, SolidFillsBlendAsLayerPixels) {
    int wrong = 0;
    for (int alpha = 0; alpha <= 255; ++alpha) {
        for (int value = 0; value <= alpha; ++value) {
            const QRgb pixel = qRgba(value, alpha - value, value / 2, alpha);
            wrong += koru::framework::premultipliedSolid(koru::framework::colourFillingAs(pixel)) !=
                     pixel;
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST(KOGraphicLayer, HoldsDevicePixels) {
    KOGraphicLayer layer(120, 60, 2.0);
    EXPECT_EQ(layer.frame(), QRectF(0, 0, 120, 60));
    EXPECT_EQ(layer.image().size(), QSize(240, 120));
    layer.releaseLayer();
    EXPECT_EQ(layer.context(), nullptr);
}

} // namespace
