#pragma once

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QTransform>

#include <vector>

class QImage;

namespace koru::framework {

// A one-pixel antialiased polyline drawn straight into a premultiplied ARGB32 image (source
// over). The trace layer strokes a point per pixel column every frame: QPainter's raster engine
// hands such strokes to the global thread pool span batch by span batch, which costs more than
// the drawing on a busy machine; this draws the same line on the calling thread alone.
// `toDevice` maps the points to device pixels (a layer painter's deviceTransform()). Segments
// with a non-finite end are left out; the walk along a segment stops at the image's edges.
void strokeAntialiasedPolyline(QImage& image, const std::vector<QPointF>& points,
                               const QTransform& toDevice, const QColor& colour);

// Fills, antialiased, the area between a polyline that runs along x (each vertical line meets it
// once; vertical segments are allowed) and the horizontal line y = baseline, into the same kind
// of image. The level plots fill under jagged traces of thousands of points, which QPainter's
// rasteriser takes tens of milliseconds for. Coverage is exact per pixel column for the
// column's mean height; `toDevice` may scale and translate, not rotate.
void fillAntialiasedAreaUnderPolyline(QImage& image, const std::vector<QPointF>& points,
                                      const QTransform& toDevice, double baseline,
                                      const QColor& colour);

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

} // namespace koru::framework
