/*
 * Draws text with VEStringDrawing into a white 300 by 60 image and then locates the box of
 * non-white pixels. Right-aligned text must end at or just left of the anchor's x and sit above
 * its y. Centred text must have its ink centred on the anchor's x within three pixels.
 */
#include "utility/ui/VEStringDrawing.h"
#include "utility/ui/VETextAttributes.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

// Columns and rows holding any pixel that is not white.
struct InkBox {
    // -1 means no ink was seen yet, so a box still holding -1 after inkOf means the image is
    // blank.
    int left = -1, right = -1, top = -1, bottom = -1;
};

InkBox inkOf(const QImage& image) {
    InkBox box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) == Qt::white)
                continue;
            // The first ink pixel seeds left and top, and each later pixel can only widen the box;
            // right and bottom need no seed because any x or y is at least 0 and so beats -1.
            box.left = box.left < 0 ? x : std::min(box.left, x);
            box.right = std::max(box.right, x);
            box.top = box.top < 0 ? y : std::min(box.top, y);
            box.bottom = std::max(box.bottom, y);
        }
    }
    return box;
}

QImage drawn(const std::function<void(QPainter&)>& draw) {
    QImage image(300, 60, QImage::Format_ARGB32);
    // The image starts all white, so antialiased edges count as ink too.
    image.fill(Qt::white);
    QPainter painter(&image);
    draw(painter);
    return image;
}

TEST(VEStringDrawing, RightAlignedTextEndsAtThePointAndSitsAboveIt) {
    const VETextAttributes attributes =
        VETextAttributes::fontAttributesDictionaryForSize(14, Qt::black);
    const QImage image = drawn([&](QPainter& p) {
        VEStringDrawing::drawRightAlignedAtPoint(p, "8888 Hz", QPointF(200, 40), attributes);
    });
    const InkBox ink = inkOf(image);
    ASSERT_GE(ink.left, 0) << "nothing drawn";
    // The ink may end up to 10 pixels left of x = 200, which allows for the last glyph's side
    // bearing.
    EXPECT_LE(ink.right, 200);
    EXPECT_GE(ink.right, 190);
    // A seven-character string at 14 pixels spans more than 30 pixels, so its left edge falls
    // before x = 170.
    EXPECT_LT(ink.left, 170);
    // The ink lies wholly above y = 40 yet reaches below y = 25, which shows the point marks the
    // bottom of the text rather than its top.
    EXPECT_LT(ink.bottom, 40);
    EXPECT_GT(ink.bottom, 25);
}

TEST(VEStringDrawing, CentredTextStraddlesThePoint) {
    const VETextAttributes attributes =
        VETextAttributes::fontAttributesDictionaryForSize(14, Qt::black);
    const QImage image = drawn([&](QPainter& p) {
        VEStringDrawing::drawCenteredAtPoint(p, "1k25", QPointF(150, 40), attributes);
    });
    const InkBox ink = inkOf(image);
    ASSERT_GE(ink.left, 0) << "nothing drawn";
    // The midpoint of the leftmost and rightmost ink columns stands in for the text's centre.
    EXPECT_NEAR((ink.left + ink.right) / 2.0, 150.0, 3.0);
}

} // namespace
