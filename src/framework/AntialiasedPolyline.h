#pragma once

#include <QColor>
#include <QPainter>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QRgb>
#include <QSize>
#include <QTransform>

#include <algorithm>
#include <utility>
#include <vector>

class QImage;

namespace koru::framework {

// Rows [first, second) of each pixel column of an image; empty when second <= first.
using ColumnRows = std::vector<std::pair<int, int>>;
// Pixel columns [first, second) of an image that a drawing may write to; the whole image by
// default. A drawing limited to some columns gives them exactly the pixels the whole drawing
// gives them, so a layer can be drawn again in part.
using Columns = std::pair<int, int>;
inline constexpr Columns kAllColumns{0, 1 << 30};

// A one-pixel antialiased polyline drawn straight into a premultiplied ARGB32 image (source
// over). The trace layer strokes a point per pixel column every frame: QPainter's raster engine
// hands such strokes to the global thread pool span batch by span batch, which costs more than
// the drawing on a busy machine; this draws the same line on the calling thread alone.
// `toDevice` maps the points to device pixels (a layer painter's deviceTransform()). Segments
// with a non-finite end are left out; the walk along a segment stops at the image's edges.
void strokeAntialiasedPolyline(QImage& image, const std::vector<QPointF>& points,
                               const QTransform& toDevice, const QColor& colour,
                               Columns columns = kAllColumns);

// Fills, antialiased, the area between a polyline that runs along x (each vertical line meets it
// once; vertical segments are allowed) and the horizontal line y = baseline, into the same kind
// of image. The level plots fill under jagged traces of thousands of points, which QPainter's
// rasteriser takes tens of milliseconds for. Coverage is exact per pixel column for the
// column's mean height; `toDevice` may scale and translate, not rotate.
// `filled`, when given, receives the rows written in each column.
void fillAntialiasedAreaUnderPolyline(QImage& image, const std::vector<QPointF>& points,
                                      const QTransform& toDevice, double baseline,
                                      const QColor& colour, Columns columns = kAllColumns,
                                      ColumnRows* filled = nullptr);

// The same area over a layer that still holds an earlier picture, so that the layer need not be
// cleared first: in each column only the rows `inked` gives (a stroke just drawn onto cleared
// pixels) are blended onto; every other pixel the area touches is written as over a clear pixel.
// `filled` receives the rows written in each column.
void fillAntialiasedAreaUnderPolylineAfresh(QImage& image, const std::vector<QPointF>& points,
                                            const QTransform& toDevice, double baseline,
                                            const QColor& colour, const ColumnRows& inked,
                                            ColumnRows& filled);

// The rows strokeAntialiasedPolyline may ink in each column of an image of `size`, for the same
// points and transform: at least all of them, a row or two more around each segment.
void strokeReach(const std::vector<QPointF>& points, const QTransform& toDevice, QSize size,
                 ColumnRows& reach);

// Fills axis-aligned rectangles, without antialiasing, into the same kind of image: the pixels
// QPainter's aliased fill of the same rectangles gives (a pixel whose centre lies inside, a
// centre on the left or top edge excluded, in 1/64 pixel steps), on the calling thread. The
// octave bars are a few dozen tall rectangles each frame, and QPainter hands fills that tall to
// the global thread pool, which costs more than the fill. The rectangles must not overlap; they
// may be given with negative width or height. Corners are mapped by `before`, then by
// `toDevice` (a layer painter's deviceTransform()); both may scale and translate, not rotate.
void fillAliasedRectangles(QImage& image, const std::vector<QRectF>& rectangles,
                           const QTransform& before, const QTransform& toDevice,
                           const QColor& colour);

// The pieces of fillAliasedRectangles, for callers that fill later or only in part: the pixels
// one rectangle covers in an image of `size` (empty when none), the colour as the fill blends
// it, and the source-over fill of whole pixels.
QRect aliasedRectanglePixels(const QRectF& rectangle, const QTransform& before,
                             const QTransform& toDevice, QSize size);
QRgb premultipliedSolid(const QColor& colour);
// A colour that QPainter's solid fill premultiplies to exactly `premultiplied`, so that filling
// with it blends as drawing a layer pixel of that value does.
QColor colourFillingAs(QRgb premultiplied);
// Blends a premultiplied colour source-over into `area` of a premultiplied or an opaque image.
void fillPixels(QImage& image, const QRect& area, QRgb premultiplied);

// Runs `paint` once for each band of at most `rows` rows of `area` (the painter's coordinates),
// the painter clipped to the band. QPainter hands a paint of more than about a hundred spans (a
// row of an image or a fill is one, a row of an antialiased outline several) to the global
// thread pool and waits for it, which for a frame's drawing costs more in wake-ups than the
// drawing; clipped to bands, the same pixels come out on the calling thread alone.
// Rows of a band for paints of one span a row (images, rectangles, aliased lines).
constexpr int kBandRowsOfSingleSpans = 64;
template <class Paint>
void paintInBands(QPainter& painter, const QRect& area, int rows, Paint&& paint) {
    for (int top = area.top(); top <= area.bottom(); top += rows) {
        painter.save();
        painter.setClipRect(
            QRect(area.left(), top, area.width(), std::min(rows, area.bottom() + 1 - top)),
            Qt::IntersectClip);
        paint();
        painter.restore();
    }
}

} // namespace koru::framework
