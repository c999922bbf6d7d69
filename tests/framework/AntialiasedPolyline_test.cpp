#include "framework/AntialiasedPolyline.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace {

using koru::framework::fillAliasedRectangles;
using koru::framework::fillAntialiasedAreaUnderPolyline;
using koru::framework::strokeAntialiasedPolyline;

QImage blank() {
    QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
    image.fill(0);
    return image;
}

int alpha(const QImage& image, int x, int y) {
    return qAlpha(image.pixel(x, y));
}

TEST(AntialiasedPolyline, LineThroughPixelCentresFillsOneRow) {
    QImage image = blank();
    strokeAntialiasedPolyline(image, {{0.5, 10.5}, {19.5, 10.5}}, QTransform(), Qt::white);
    for (int x = 0; x < 20; ++x) {
        EXPECT_EQ(alpha(image, x, 10), 255) << x;
        EXPECT_EQ(alpha(image, x, 9), 0) << x;
        EXPECT_EQ(alpha(image, x, 11), 0) << x;
    }
}

TEST(AntialiasedPolyline, LineBetweenRowsSharesItsCoverage) {
    QImage image = blank();
    strokeAntialiasedPolyline(image, {{10.0, 0.5}, {10.0, 19.5}}, QTransform(), Qt::white);
    for (int y = 0; y < 19; ++y) {
        EXPECT_NEAR(alpha(image, 9, y), 128, 1) << y;
        EXPECT_NEAR(alpha(image, 10, y), 128, 1) << y;
    }
}

TEST(AntialiasedPolyline, EveryColumnOfASlopeCarriesOnePixelOfInk) {
    QImage image = blank();
    // through a transform, as the layers hand over y-up points
    const QTransform flip(1, 0, 0, -1, 0, 20);
    strokeAntialiasedPolyline(image, {{0.0, 2.0}, {8.0, 7.0}, {19.0, 15.0}}, flip, Qt::white);
    for (int x = 1; x < 18; ++x) {
        int sum = 0;
        for (int y = 0; y < 20; ++y) {
            sum += alpha(image, x, y);
        }
        EXPECT_NEAR(sum, 255, 3) << x;
    }
    EXPECT_GT(alpha(image, 8, 20 - 7 - 1) + alpha(image, 8, 20 - 7), 200); // the joint, y-up
}

// A steep trace (a level history rising fast) is walked along its rows: every row between its
// ends carries one pixel of ink, joints included, so the line shows no gaps.
TEST(AntialiasedPolyline, EveryRowOfASteepRiseCarriesOnePixelOfInk) {
    const QTransform flip(1, 0, 0, -1, 0, 20);
    const std::vector<std::vector<QPointF>> traces = {
        {{2.0, 1.0}, {3.0, 6.0}, {4.0, 11.0}, {5.0, 16.0}, {6.0, 19.0}},
        {{2.3, 1.2}, {3.1, 6.7}, {4.6, 11.5}, {5.2, 16.1}, {6.0, 19.0}},
        {{6.0, 19.0}, {5.2, 16.1}, {4.6, 11.5}, {3.1, 6.7}, {2.3, 1.2}},
        {{8.0, 1.0}, {7.5, 6.0}, {7.0, 11.0}, {6.5, 16.0}, {6.0, 19.0}},
        {{8.0, 19.0}, {7.5, 16.0}, {7.0, 11.0}, {6.5, 6.0}, {6.0, 1.0}},
        // steep and shallow segments in turn, on whole pixels, as the history hands them over
        {{10.0, 1.0},
         {9.0, 3.0},
         {8.0, 4.0},
         {7.0, 6.0},
         {6.0, 7.0},
         {5.0, 9.0},
         {4.0, 10.0},
         {3.0, 12.0},
         {2.0, 13.0},
         {1.0, 15.0},
         {0.0, 19.0}},
        {{0.0, 1.0},
         {1.0, 3.0},
         {2.0, 4.0},
         {3.0, 6.0},
         {4.0, 7.0},
         {5.0, 9.0},
         {6.0, 10.0},
         {7.0, 12.0},
         {8.0, 13.0},
         {9.0, 15.0},
         {10.0, 19.0}},
    };
    for (const std::vector<QPointF>& trace : traces) {
        QImage image = blank();
        strokeAntialiasedPolyline(image, trace, flip, Qt::white);
        for (int y = 2; y < 18; ++y) {
            int sum = 0;
            for (int x = 0; x < 20; ++x) {
                sum += alpha(image, x, y);
            }
            EXPECT_NEAR(sum, 255, 40) << "row " << y << " of trace from " << trace.front().x();
        }
    }
}

TEST(AntialiasedPolyline, BlendsSourceOverWhatIsThere) {
    QImage image = blank();
    image.fill(QColor(0, 0, 255));
    strokeAntialiasedPolyline(image, {{0.5, 5.5}, {19.5, 5.5}}, QTransform(),
                              QColor(255, 0, 0, 128));
    const QColor mixed = image.pixelColor(5, 5);
    EXPECT_NEAR(mixed.red(), 128, 2);
    EXPECT_NEAR(mixed.blue(), 127, 2);
    EXPECT_EQ(mixed.alpha(), 255);
    // points off the image are clipped, not written
    strokeAntialiasedPolyline(image, {{-50.0, -50.0}, {100.0, -10.0}}, QTransform(), Qt::red);
    EXPECT_EQ(image.pixelColor(0, 0), QColor(0, 0, 255));
}

// A steep step inks two neighbouring pixels at once inside the image and one at a time at its
// left and right edges: either way, over ink already there, each pixel gets what it gets in a
// wider image.
TEST(AntialiasedPolyline, SteepStepsAtTheEdgesInkAsInsideTheImage) {
    const QColor background = QColor::fromRgb(qUnpremultiply(qRgba(30, 90, 10, 140)));
    const std::vector<QColor> colours = {Qt::white, QColor(200, 40, 90, 160),
                                         QColor(255, 255, 0, 30)};
    // x of a zig-zag rising and falling over its own ink, across the left edge, the right edge
    // and inside
    for (const double x : {-0.7, -0.2, 0.3, 9.6, 18.7, 19.4, 19.9}) {
        const std::vector<QPointF> trace = {
            {x, 0.5}, {x + 0.3, 18.2}, {x - 0.4, 3.1}, {x + 0.2, 19.5}, {x - 0.1, 1.0}};
        for (const QColor& colour : colours) {
            QImage image = blank();
            image.fill(background);
            strokeAntialiasedPolyline(image, trace, QTransform(), colour);
            QImage wide(40, 20, QImage::Format_ARGB32_Premultiplied);
            wide.fill(background);
            strokeAntialiasedPolyline(wide, trace, QTransform::fromTranslate(10.0, 0.0), colour);
            EXPECT_EQ(image, wide.copy(10, 0, 20, 20))
                << "x " << x << ", " << colour.name().toStdString();
        }
    }
}

TEST(AntialiasedPolyline, EndsOffTheImageOrBrokenEndTheWalkQuickly) {
    QImage image = blank();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A walk over every unit of these would not end in any test's lifetime.
    strokeAntialiasedPolyline(image,
                              {{0.5, 10.5}, {1e15, 10.5}, {1e15, -1e15}, {nan, 3.0}, {19.5, 3.5}},
                              QTransform(), Qt::white);
    EXPECT_EQ(alpha(image, 10, 10), 255) << "the part on the image is drawn";
    EXPECT_EQ(alpha(image, 10, 3), 0) << "segments to a non-finite point are left out";
}

// y-up, as the level plots draw: the baseline at the bottom edge of a 20 x 20 image.
TEST(AntialiasedArea, FillsUnderTheTraceWithPartialTopRows) {
    const QTransform flip(1.0, 0.0, 0.0, -1.0, 0.0, 20.0);
    struct Case {
        const char* name;
        std::vector<QPointF> points;
        int column;
        double height; // covered from the bottom
    };
    const Case cases[] = {
        {"flat", {{0, 10.5}, {20, 10.5}}, 7, 10.5},
        {"right to left, closed at both ends", {{20, 0}, {20, 4.25}, {0, 4.25}, {0, 0}}, 12, 4.25},
        {"slope: the column's mean height", {{0, 0}, {20, 20}}, 5, 5.5},
        {"above the image", {{0, 30}, {20, 30}}, 3, 20},
        {"off the columns", {{-40, 8}, {-20, 8}}, 3, 0},
    };
    for (const Case& c : cases) {
        QImage image = blank();
        fillAntialiasedAreaUnderPolyline(image, c.points, flip, 0.0, Qt::white);
        for (int row = 0; row < 20; ++row) {
            const double covered = std::clamp(c.height - (19 - row), 0.0, 1.0);
            EXPECT_NEAR(alpha(image, c.column, row), 255.0 * covered, 2.0)
                << c.name << " row " << row;
        }
    }
}

TEST(AntialiasedArea, BrokenPointsAreLeftOut) {
    QImage image = blank();
    const double inf = std::numeric_limits<double>::infinity();
    fillAntialiasedAreaUnderPolyline(image,
                                     {{0, 5}, {10, 5}, {10, inf}, {15, std::nan("")}, {20, 5}},
                                     QTransform(1.0, 0.0, 0.0, -1.0, 0.0, 20.0), 0.0, Qt::white);
    EXPECT_EQ(alpha(image, 5, 17), 255);
    EXPECT_EQ(alpha(image, 12, 17), 0);
    EXPECT_EQ(alpha(image, 5, 10), 0);
}

} // namespace

// The octave bars were filled by QPainter: the same rectangles must give the same pixels,
// edges on and off pixel centres, translucent colours over what is already drawn included.
TEST(AliasedRectangles, MatchPainterFill) {
    std::mt19937 generator(7);
    std::uniform_real_distribution<double> coordinate(-0.2, 1.2);
    std::uniform_int_distribution<int> channel(0, 255);
    // Normalised x and a level scale, as the bars layer maps them; the painter draws y-up.
    const QTransform toLayer(40.0, 0.0, 0.0, 0.75, 0.0, 30.0);
    for (int trial = 0; trial < 400; ++trial) {
        QImage expected(40, 30, QImage::Format_ARGB32_Premultiplied);
        expected.fill(qPremultiply(qRgba(10, 200, 90, trial % 2 == 0 ? 0 : 160)));
        QImage actual = expected.copy();
        // Side by side, as the bars are; every third trial on quarter pixels.
        std::vector<QRectF> bars;
        const auto snap = [trial](double v) {
            return trial % 3 == 0 ? std::round(v * 160.0) / 160.0 : v;
        };
        double left = snap(coordinate(generator) / 4.0);
        for (int k = 0; k < 4; ++k) {
            const double right = snap(left + std::abs(coordinate(generator)) / 4.0);
            const double level = snap(coordinate(generator) * 40.0 - 40.0);
            bars.emplace_back(left, -10.0, right - left, level + 10.0);
            left = snap(right + 1.0 / 40.0);
        }
        const QColor colour(channel(generator), channel(generator), channel(generator),
                            trial % 4 == 0 ? 255 : channel(generator));
        QPainter painter(&expected);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.translate(0.0, 30.0);
        painter.scale(1.0, -1.0);
        QPainterPath path;
        for (const QRectF& bar : bars) {
            path.addPolygon(toLayer.map(QPolygonF(bar)));
        }
        painter.fillPath(path, colour);
        fillAliasedRectangles(actual, bars, toLayer, painter.deviceTransform(), colour);
        painter.end();
        ASSERT_EQ(actual, expected) << trial;
    }
}

// A wide bar is filled several pixels at a time, a one-pixel bar pixel by pixel: over a
// background whose every pixel differs, each width and offset must give what the pixels filled
// one by one give, so no pixel takes its neighbour's value.
TEST(AliasedRectangles, WideSpansMatchPixelByPixel) {
    std::mt19937 generator(11);
    std::uniform_int_distribution<int> channel(0, 255);
    QImage background(24, 1, QImage::Format_ARGB32_Premultiplied);
    for (int x = 0; x < background.width(); ++x) {
        background.setPixel(x, 0,
                            qPremultiply(qRgba(channel(generator), channel(generator),
                                               channel(generator), channel(generator))));
    }
    for (const QColor& colour : {QColor(30, 140, 250, 90), QColor(250, 10, 60, 255)}) {
        for (int left = 0; left < 4; ++left) {
            for (int width = 1; width <= 13; ++width) {
                QImage wide = background.copy();
                fillAliasedRectangles(wide, {QRectF(left, 0, width, 1)}, QTransform(), QTransform(),
                                      colour);
                QImage single = background.copy();
                for (int x = left; x < left + width; ++x) {
                    fillAliasedRectangles(single, {QRectF(x, 0, 1, 1)}, QTransform(), QTransform(),
                                          colour);
                }
                EXPECT_EQ(wide, single)
                    << "left " << left << " width " << width << " alpha " << colour.alpha();
            }
        }
    }
}

// Painting in bands must give the pixels of one paint, whatever the paint: a scaled image added
// over a background (the spectral history), an antialiased fill, a translucent aliased line.
TEST(PaintInBands, GivesThePixelsOfOnePaint) {
    std::mt19937 generator(3);
    std::uniform_int_distribution<int> channel(0, 255);
    QImage background(173, 301, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < background.height(); ++y) {
        for (int x = 0; x < background.width(); ++x) {
            background.setPixel(x, y, qRgb(channel(generator), channel(generator), 0));
        }
    }
    QImage picture(37, 19, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            picture.setPixel(x, y, qRgb(channel(generator), 0, channel(generator)));
        }
    }
    QPainterPath outline(QPointF(170.0, 3.3));
    for (int k = 1; k < 60; ++k) {
        outline.lineTo(170.0 - 2.7 * k, 3.3 + 4.9 * k + 7.0 * std::sin(k));
    }
    outline.lineTo(170.0, 298.0);
    outline.closeSubpath();
    const std::vector<std::pair<const char*, std::function<void(QPainter&)>>> paints = {
        {"scaled image added",
         [&picture](QPainter& painter) {
             painter.setCompositionMode(QPainter::CompositionMode_Plus);
             painter.drawImage(QRectF(0.0, -12.0, 173.0, 301.0), picture, QRectF(picture.rect()));
         }},
        {"antialiased fill",
         [&outline](QPainter& painter) {
             painter.setRenderHint(QPainter::Antialiasing, true);
             painter.fillPath(outline, QColor(40, 200, 255, 120));
         }},
        {"aliased translucent line",
         [](QPainter& painter) {
             painter.setPen(QPen(QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.5f), 1.0));
             painter.drawLine(QPointF(80.4, 0.0), QPointF(80.4, 301.0));
         }},
    };
    for (const auto& [name, paint] : paints) {
        for (const int rows : {1, 7, 64}) {
            QImage whole = background.copy();
            {
                QPainter painter(&whole);
                paint(painter);
            }
            QImage banded = background.copy();
            {
                QPainter painter(&banded);
                koru::framework::paintInBands(painter, banded.rect(), rows,
                                              [&] { paint(painter); });
            }
            EXPECT_EQ(banded, whole) << name << ", bands of " << rows << " rows";
        }
    }
}
