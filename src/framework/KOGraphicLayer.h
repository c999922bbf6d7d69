#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRectF>

#include <memory>

class QPainterPath;

// A fixed-size offscreen layer with its drawing context. Built on the collector thread (a
// QImage, never a pixmap) and composited on main; the context draws y-up (origin bottom-left)
// with antialiasing off. Sizes are logical pixels; the image holds devicePixelRatio times as
// many, so the layer is sharp on the screen whose ratio the view captured on main.
class KOGraphicLayer {
public:
    explicit KOGraphicLayer(const QRectF& rect, double devicePixelRatio = 1.0);
    KOGraphicLayer(double width, double height, double devicePixelRatio = 1.0);
    virtual ~KOGraphicLayer();
    KOGraphicLayer(const KOGraphicLayer&) = delete;
    KOGraphicLayer& operator=(const KOGraphicLayer&) = delete;

    const QRectF& frame() const { return mFrame; }
    double devicePixelRatio() const { return mLayer.devicePixelRatio(); }
    // Null once the layer was released. Whatever is drawn through it could reach any pixel, so
    // asking for it counts the whole layer as drawn on until the next clear.
    QPainter* context();
    // The pixels drawn on since the last clear (image pixels, rows from the top); every pixel
    // outside is clear, so clearing and compositing can leave them out.
    const QRect& inkedRect() const { return mInked; }
    // Ends drawing; the layer can then be composited (also from another thread).
    const QImage& image();
    // Composites the layer into a y-up context (another layer's, or a widget painter turned
    // y-up with YUpGeometry::flip) with its bottom-left corner at (x, y); only the inked part
    // when image pixels are logical ones.
    void drawAtPoint(QPainter& target, double x, double y);

    void strokePath(const QPainterPath& path, const QColor& colour);
    void fillPath(const QPainterPath& path, double red, double green, double blue, double alpha);
    void releaseLayer();
    // Starts the layer over as a new one of its size: every pixel transparent, the context
    // active again with its settings. A layer redrawn every frame is kept and cleared instead of
    // made anew, which spares allocating its image and touching fresh memory each time.
    void clear();

protected:
    // The layer's pixels, for drawing that bypasses the context (the painter stays active).
    QImage& pixels() { return mLayer; }
    // The context for drawing whose reach the caller tells with addInk.
    QPainter* contextWithoutInk() { return mContext.get(); }
    // Counts the pixels a drawing may have touched (image pixels, rows from the top; a margin
    // is added) as drawn on. A rectangle that is not finite stands for the whole layer.
    void addInk(const QRectF& reach);

private:
    void beginContext();

    QRectF mFrame;
    QImage mLayer;
    std::unique_ptr<QPainter> mContext;
    QRect mInked;
};
