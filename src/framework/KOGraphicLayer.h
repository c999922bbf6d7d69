#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QRegion>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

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
    // Ends drawing; the layer can then be composited (also from another thread). Fills a frame
    // left for the screen (beginFrame) are put into the pixels first.
    const QImage& image();
    // Ends drawing without that: for a layer whose fills may be left for the screen.
    void finishDrawing();
    // Composites the layer into a y-up context (another layer's, or a widget painter turned
    // y-up with YUpGeometry::flip) with its bottom-left corner at (x, y); only the inked part
    // when image pixels are logical ones.
    void drawAtPoint(QPainter& target, double x, double y);
    // The same, limited to `area` (image pixels): a few small draws rather than one the size of
    // the layer, which the raster engine would split among its thread pool whatever the clip.
    void drawAtPoint(QPainter& target, double x, double y, const QRegion& area);

    void strokePath(const QPainterPath& path, const QColor& colour);
    void fillPath(const QPainterPath& path, double red, double green, double blue, double alpha);
    void releaseLayer();
    // Starts the layer over as a new one of its size: every pixel transparent, the context
    // active again with its settings. A layer redrawn every frame is kept and cleared instead of
    // made anew, which spares allocating its image and touching fresh memory each time.
    void clear();

    // A frame drawn over the last one, for layers redrawn every frame. Between beginFrame and
    // endFrame, rectangles given to fillRectangle are only noted; if nothing else is drawn, the
    // frame ends by redrawing just the pixels whose rectangles changed, with the same result as
    // clearing and filling them all. Anything else drawn (through the context or the pixels)
    // first clears the layer and fills what was noted, as clear() then drawing would.
    //
    // With fillsForTheScreen, a frame of fills alone is not drawn into the pixels at all: the
    // layer keeps it as rectangles of one colour each (the colour the layer's pixel would have)
    // that drawFills paints straight onto the screen, over which they blend exactly as the
    // layer's pixels would. The pixels stay clear meanwhile; image() and any other drawing put
    // the fills into them first.
    void beginFrame(bool fillsForTheScreen = false);
    // The image rectangles whose pixels may differ from the previous frame's; none (nullopt)
    // when the frame was drawn whole, so that any pixel of the layer may have changed.
    std::optional<std::vector<QRect>> endFrame();
    // Whether the last frame's fills were left for the screen (and the pixels are clear).
    bool fillsAreForTheScreen() const { return mFillsAside; }
    // Paints those fills source-over into a painter whose coordinates are the image's pixels
    // (a widget painter without a transform, for a layer of the widget's size at a ratio of 1),
    // within `area` and `clip`.
    void drawFills(QPainter& target, const QRegion& area, const QRect& clip) const;

protected:
    // The layer's pixels, for drawing that bypasses the context (the painter stays active).
    QImage& pixels();
    // The context for drawing whose reach the caller tells with addInk.
    QPainter* contextWithoutInk();
    // Counts the pixels a drawing may have touched (image pixels, rows from the top; a margin
    // is added) as drawn on. A rectangle that is not finite stands for the whole layer.
    void addInk(const QRectF& reach);
    // Source-over fills of whole image pixels with a premultiplied colour, in the order given.
    void fillRectangle(const QRect& pixels, QRgb premultiplied);
    // The context's transform to image pixels, without counting anything as drawn on.
    QTransform deviceTransform() const;
    bool drawable() const { return mContext != nullptr && mContext->isActive(); }
    QSize pixelSize() const { return mLayer.size(); }

private:
    struct Fill {
        QRect pixels;
        QRgb colour;
    };
    // A rectangle of the layer in one colour, ready for QPainter's solid fill.
    struct Cell {
        QRect pixels;
        QColor colour;
        QRgb premultiplied; // the same colour, for writing into pixels
    };
    void beginContext();
    // Clears what was drawn on and starts the context again.
    void clearPixels();
    void clearArea(const QRect& pixels);
    // Clears the layer and fills what the frame noted, in order.
    void drawNotedAfresh();
    // Brings the pixels up to what was drawn so far in a frame, before drawing of another kind.
    void settleFrame();
    // The rectangles in which the colours stacked on a pixel differ between two lists of fills.
    void findChanges(const std::vector<Fill>& before, const std::vector<Fill>& after,
                     std::vector<QRect>& changed);
    // Cuts the fills into rectangles of one composed colour each (mCells).
    void makeCells(const std::vector<Fill>& fills);
    // Keeps the frame's noted fills for the screen instead of the pixels.
    void setFillsAside();
    // Puts the fills left for the screen into the pixels.
    void drawFillsAside();
    // A pixel of colour `under` after a fill of colour `over`.
    QRgb stackedColour(QRgb under, QRgb over);
    // The colour QPainter fills as `premultiplied`.
    QColor fillingColour(QRgb premultiplied);

    QRectF mFrame;
    QImage mLayer;
    std::unique_ptr<QPainter> mContext;
    QRect mInked;
    // While a frame defers its fills: those noted so far. mShown holds the fills the pixels show
    // on a clear layer, when that is all they show (mShownKnown).
    bool mDeferring = false;
    std::vector<Fill> mNoted;
    std::vector<Fill> mShown;
    bool mShownKnown = false;
    // Whether the frame being drawn may leave its fills for the screen, and whether the shown
    // one did (mShown holds them, mCells the rectangles to paint; the pixels are clear).
    bool mFillsForTheScreen = false;
    bool mFillsAside = false;
    std::vector<Cell> mCells;
    struct Blend {
        QRgb under;
        QRgb over;
        QRgb result;
    };
    static constexpr std::size_t kKnownColours = 64;
    std::vector<Blend> mBlends;
    std::vector<std::pair<QRgb, QColor>> mFillColours;
    QImage mStack;
    // Reused by findChanges.
    std::vector<int> mEdges;
    std::vector<int> mRows;
    std::vector<const Fill*> mCoverBefore;
    std::vector<const Fill*> mCoverAfter;
    // Reused by makeCells.
    std::vector<std::size_t> mStarts;
    std::vector<std::size_t> mActive;
    std::vector<std::size_t> mStartsBefore;
    std::vector<std::size_t> mActiveBefore;
};
