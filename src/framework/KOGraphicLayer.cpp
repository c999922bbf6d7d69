/*
 * Owns an off-screen premultiplied ARGB image, drawn y-up either through one QPainter or by direct
 * rectangle fills. It tracks mInked, the pixel rectangle that may hold anything but transparent,
 * so clearing and blitting touch only that. Between beginFrame and endFrame, rectangle fills are
 * only noted. endFrame compares them with the previous frame's fills and then either redraws just
 * the changed pixels or keeps the fills aside as cells that drawFills puts straight onto a target.
 * Any access to the painter or pixels settles a pending frame first. image() ends the painter and
 * puts back fills kept aside; the painter is begun again when the pixels are next cleared or a
 * frame begins.
 */
#include "KOGraphicLayer.h"

#include "AntialiasedPolyline.h"
#include "DirectPixels.h"
#include "YUpGeometry.h"

#include <QPainterPath>
#include <algorithm>

#include <cmath>
#include <cstring>

using koru::framework::YUpGeometry;

// A zero-size frame still gets a 1x1 image, and sizes round up: 100.5 wide at ratio 2 is 201
// pixels. A ratio that is not positive, NaN included, is treated as 1.
KOGraphicLayer::KOGraphicLayer(const QRectF& rect, double devicePixelRatio)
    : mFrame(0.0, 0.0, rect.width(), rect.height()) {
    const double ratio = devicePixelRatio > 0.0 ? devicePixelRatio : 1.0;
    const int pixelWidth = std::max(1, int(std::ceil(mFrame.width() * ratio)));
    const int pixelHeight = std::max(1, int(std::ceil(mFrame.height() * ratio)));
    mLayer = QImage(pixelWidth, pixelHeight, QImage::Format_ARGB32_Premultiplied);
    mLayer.setDevicePixelRatio(ratio);
    // New memory holds anything.
    mInked = mLayer.rect();
    // clear() zeroes the inked area, here the whole image, and begins the painter.
    clear();
}

KOGraphicLayer::KOGraphicLayer(double width, double height, double devicePixelRatio)
    : KOGraphicLayer(QRectF(0.0, 0.0, width, height), devicePixelRatio) {}

KOGraphicLayer::~KOGraphicLayer() {
    // Ends the painter before the image is dropped.
    releaseLayer();
}

const QImage& KOGraphicLayer::image() {
    // The painter is ended so its drawing is in the image, and fills kept aside are drawn into the
    // pixels; the painter stays ended until the pixels are next cleared or a frame begins.
    finishDrawing();
    drawFillsAside();
    return mLayer;
}

void KOGraphicLayer::finishDrawing() {
    if (mContext != nullptr && mContext->isActive()) {
        mContext->end();
    }
}

QPainter* KOGraphicLayer::context() {
    settleFrame();
    // Painter drawing has unknown reach, so the whole layer counts as inked, and the last frame's
    // fills no longer describe the pixels.
    mShownKnown = false;
    mInked = mLayer.rect();
    return mContext.get();
}

// Callers must report what they draw with addInk; otherwise clearing and drawAtPoint can miss it.
QPainter* KOGraphicLayer::contextWithoutInk() {
    settleFrame();
    mShownKnown = false;
    return mContext.get();
}

// Direct pixel access follows the same rule as contextWithoutInk.
QImage& KOGraphicLayer::pixels() {
    settleFrame();
    mShownKnown = false;
    return mLayer;
}

QTransform KOGraphicLayer::deviceTransform() const {
    // Identity when no painter exists yet.
    return mContext != nullptr ? mContext->deviceTransform() : QTransform();
}

void KOGraphicLayer::addInk(const QRectF& reach) {
    const QRectF r = reach.normalized();
    // A non-finite edge makes the whole layer count as inked.
    if (!std::isfinite(r.left()) || !std::isfinite(r.right()) || !std::isfinite(r.top()) ||
        !std::isfinite(r.bottom())) {
        mInked = mLayer.rect();
        return;
    }
    // Two pixels of margin: an antialiased edge spreads into the pixel beyond the one it ends in.
    constexpr int kMargin = 2;
    // Coordinates are clamped to plus or minus 1e6 before the int conversion so huge values cannot
    // overflow it.
    const auto index = [](double v) { return int(std::clamp(v, -1e6, 1e6)); };
    // A QRect made from two points is inclusive: reach (10.3, 5.7)-(20.1, 8.2) gives pixels 8..23
    // across and 3..11 down, which are then clipped to the image.
    const QRect touched =
        QRect(
            QPoint(index(std::floor(r.left())) - kMargin, index(std::floor(r.top())) - kMargin),
            QPoint(index(std::ceil(r.right())) + kMargin, index(std::ceil(r.bottom())) + kMargin)) &
        mLayer.rect();
    if (touched.isEmpty()) {
        return;
    }
    // Ink only grows by union; only clearing resets it.
    mInked = mInked.isEmpty() ? touched : mInked.united(touched);
}

void KOGraphicLayer::drawAtPoint(QPainter& target, double x, double y) {
    const QImage& picture = image();
    // At any other ratio YUpGeometry draws the whole image; the ink shortcut is used only at ratio
    // 1, where ink pixels equal target units.
    if (picture.devicePixelRatio() != 1.0) {
        YUpGeometry::drawImage(target, QPointF(x, y), picture);
        return;
    }
    if (mInked.isEmpty()) {
        return;
    }
    target.save();
    // The target is flipped about the layer's height so image row 0 ends up at y + height, and
    // only the inked rectangle is copied.
    target.translate(x, y + picture.height());
    target.scale(1.0, -1.0);
    target.drawImage(QPointF(mInked.topLeft()), picture, QRectF(mInked));
    target.restore();
}

void KOGraphicLayer::drawAtPoint(QPainter& target, double x, double y, const QRegion& area) {
    const QImage& picture = image();
    if (picture.devicePixelRatio() != 1.0) {
        // At a ratio other than 1 the region is ignored and the whole image is drawn.
        drawAtPoint(target, x, y);
        return;
    }
    if (mInked.isEmpty()) {
        return;
    }
    target.save();
    target.translate(x, y + picture.height());
    target.scale(1.0, -1.0);
    // Each part of the region is cut down to the ink, so empty parts are not copied.
    for (const QRect& part : area) {
        const QRect inked = part & mInked;
        if (!inked.isEmpty()) {
            target.drawImage(QPointF(inked.topLeft()), picture, QRectF(inked));
        }
    }
    target.restore();
}

void KOGraphicLayer::strokePath(const QPainterPath& path, const QColor& colour) {
    QPainter* painter = contextWithoutInk();
    if (painter == nullptr || !painter->isActive()) {
        return;
    }
    // Ink is the path's control-point rectangle mapped to device pixels, which contains the path;
    // addInk adds the margin.
    addInk(painter->deviceTransform().mapRect(path.controlPointRect()));
    mContext->strokePath(path, QPen(colour, 1.0));
}

void KOGraphicLayer::fillPath(const QPainterPath& path, double red, double green, double blue,
                              double alpha) {
    QPainter* painter = contextWithoutInk();
    if (painter == nullptr || !painter->isActive()) {
        return;
    }
    addInk(painter->deviceTransform().mapRect(path.controlPointRect()));
    // Components run from 0 to 1, as QColor::fromRgbF takes them.
    mContext->fillPath(path, QColor::fromRgbF(float(red), float(green), float(blue), float(alpha)));
}

void KOGraphicLayer::clear() {
    // Drops any pending frame and any fills kept aside. An empty mShown then matches the cleared
    // pixels exactly, so mShownKnown lets the next endFrame compare against nothing instead of
    // redrawing everything.
    mDeferring = false;
    mFillsAside = false;
    mCells.clear();
    mNoted.clear();
    clearPixels();
    mShown.clear();
    mShownKnown = !mLayer.isNull();
}

void KOGraphicLayer::clearPixels() {
    if (mLayer.isNull()) {
        return;
    }
    // The painter is ended before bytes are written behind it, and begun again afterwards.
    if (mContext != nullptr && mContext->isActive()) {
        mContext->end();
    }
    // Only what was drawn on needs it.
    clearArea(mInked);
    mInked = QRect();
    beginContext();
}

// Transparent is all zero bits; QImage::fill would hand a large image to the thread pool, which
// costs more than the clear itself on a busy machine.
void KOGraphicLayer::clearArea(const QRect& pixels) {
    const QRect area = pixels & mLayer.rect();
    if (area.isEmpty()) {
        return;
    }
    const auto rowBytes = std::size_t(area.width()) * sizeof(QRgb);
    // Full-width rows with no padding are contiguous, so one memset clears them all; otherwise
    // each row's span is cleared on its own.
    if (area.width() == mLayer.width() && mLayer.bytesPerLine() == qsizetype(rowBytes)) {
        std::memset(mLayer.scanLine(area.top()), 0, rowBytes * std::size_t(area.height()));
        return;
    }
    for (int row = area.top(); row <= area.bottom(); ++row) {
        std::memset(mLayer.scanLine(row) + std::size_t(area.left()) * sizeof(QRgb), 0, rowBytes);
    }
}

void KOGraphicLayer::drawNotedAfresh() {
    // Every noted fill is replayed in order onto clear pixels, and the ink grows as it goes.
    clearPixels();
    for (const Fill& fill : mNoted) {
        koru::framework::fillPixels(mLayer, fill.pixels, fill.colour);
        mInked = mInked.isEmpty() ? fill.pixels : mInked.united(fill.pixels);
    }
}

void KOGraphicLayer::beginFrame(bool fillsForTheScreen) {
    if (mLayer.isNull()) {
        return;
    }
    // A frame drawn over in the pixels needs the last one there.
    if (!fillsForTheScreen) {
        drawFillsAside();
    }
    if (mContext == nullptr || !mContext->isActive()) {
        beginContext();
    }
    // mNoted collects this frame's fills. fillsForTheScreen decides in endFrame whether they are
    // kept aside for drawFills or drawn into the pixels.
    mDeferring = true;
    mFillsForTheScreen = fillsForTheScreen;
    mNoted.clear();
}

void KOGraphicLayer::fillRectangle(const QRect& pixels, QRgb premultiplied) {
    const QRect inside = pixels & mLayer.rect();
    // Fills clipped to nothing are not noted either, so they never count as changes.
    if (inside.isEmpty()) {
        return;
    }
    if (mDeferring) {
        mNoted.push_back({inside, premultiplied});
        return;
    }
    // Fills kept aside go into the pixels first so this fill lands on top of them, which keeps the
    // order.
    drawFillsAside();
    koru::framework::fillPixels(mLayer, inside, premultiplied);
    mInked = mInked.isEmpty() ? inside : mInked.united(inside);
    // The pixels no longer match mShown, so the next frame is drawn in full.
    mShownKnown = false;
}

void KOGraphicLayer::settleFrame() {
    // Outside a frame, settling only puts fills kept aside back into the pixels.
    if (!mDeferring) {
        drawFillsAside();
        return;
    }
    // A frame interrupted by painter or pixel access gives up comparing. Its fills so far are
    // drawn in full, and mShownKnown set to false makes the next endFrame draw in full too.
    mDeferring = false;
    mFillsAside = false;
    mCells.clear();
    drawNotedAfresh();
    mNoted.clear();
    mShownKnown = false;
}

std::optional<std::vector<QRect>> KOGraphicLayer::endFrame() {
    // Without beginFrame there is nothing to compare against, so nullopt comes back, as for a full
    // redraw.
    if (!mDeferring) {
        mShownKnown = false;
        return std::nullopt;
    }
    mDeferring = false;
    // When the previous frame's fills are not known to match the pixels, the frame is drawn in
    // full and nullopt is returned in place of a change list.
    if (!mShownKnown) {
        if (mFillsForTheScreen) {
            clearPixels();
            setFillsAside();
        } else {
            drawNotedAfresh();
        }
        // setFillsAside reads mNoted, so it must run before this swap; afterwards mShown holds the
        // same fills that drawFillsAside replays.
        mShown.swap(mNoted);
        mNoted.clear();
        mShownKnown = true;
        return std::nullopt;
    }
    std::vector<QRect> changed;
    // changed lists the pixels whose stack of fill colours differs; it may be empty.
    findChanges(mShown, mNoted, changed);
    if (mFillsForTheScreen) {
        // The pixels may still show the last frame, drawn into them.
        if (!mFillsAside) {
            // If the fills were already aside the pixels are clear; otherwise the last frame's
            // drawing is wiped before switching to cells.
            clearArea(mInked);
        }
        setFillsAside();
    } else {
        // Each changed pixel is made again from clear through the frame's fills in order, which
        // is what clearing the layer and filling them all gives there; the rest already is.
        for (const QRect& area : changed) {
            clearArea(area);
            for (const Fill& fill : mNoted) {
                koru::framework::fillPixels(mLayer, fill.pixels & area, fill.colour);
            }
        }
    }
    // Ink becomes the union of this frame's fills, which is what the pixels or the cells now hold.
    mInked = QRect();
    for (const Fill& fill : mNoted) {
        mInked = mInked.isEmpty() ? fill.pixels : mInked.united(fill.pixels);
    }
    mShown.swap(mNoted);
    mNoted.clear();
    return changed;
}

void KOGraphicLayer::setFillsAside() {
    // The pixels are left untouched; ink is set to the fills' reach, ready for drawFillsAside.
    makeCells(mNoted);
    mFillsAside = true;
    mInked = QRect();
    for (const Fill& fill : mNoted) {
        mInked = mInked.isEmpty() ? fill.pixels : mInked.united(fill.pixels);
    }
}

void KOGraphicLayer::drawFillsAside() {
    if (!mFillsAside) {
        return;
    }
    mFillsAside = false;
    mCells.clear();
    // The pixels are clear and mInked already covers the fills.
    for (const Fill& fill : mShown) {
        koru::framework::fillPixels(mLayer, fill.pixels, fill.colour);
    }
}

void KOGraphicLayer::makeCells(const std::vector<Fill>& fills) {
    mCells.clear();
    mEdges.clear();
    for (const Fill& fill : fills) {
        // Right edges are exclusive (left + width), so touching fills share one edge.
        mEdges.push_back(fill.pixels.left());
        mEdges.push_back(fill.pixels.left() + fill.pixels.width());
    }
    std::sort(mEdges.begin(), mEdges.end());
    mEdges.erase(std::unique(mEdges.begin(), mEdges.end()), mEdges.end());
    // Swept left to right: the fills covering a strip, kept in their order.
    const auto byLeft = [&fills](std::size_t a, std::size_t b) {
        return fills[a].pixels.left() < fills[b].pixels.left();
    };
    // mStarts orders fill indices by left edge so each strip only admits fills that have begun.
    mStarts.resize(fills.size());
    for (std::size_t k = 0; k < fills.size(); ++k) {
        mStarts[k] = k;
    }
    std::sort(mStarts.begin(), mStarts.end(), byLeft);
    std::size_t nextStart = 0;
    mActive.clear();
    for (std::size_t i = 0; i + 1 < mEdges.size(); ++i) {
        const int x0 = mEdges[i];
        const int x1 = mEdges[i + 1];
        // Fills ending at or before x0 leave the strip.
        std::erase_if(mActive, [&fills, x0](std::size_t k) {
            return fills[k].pixels.left() + fills[k].pixels.width() <= x0;
        });
        for (; nextStart < mStarts.size() && fills[mStarts[nextStart]].pixels.left() <= x0;
             ++nextStart) {
            // Inserting by index keeps mActive in drawing order, whatever order the sort left
            // equal left edges in; the blend depends on that order.
            mActive.insert(std::upper_bound(mActive.begin(), mActive.end(), mStarts[nextStart]),
                           mStarts[nextStart]);
        }
        mCoverAfter.clear();
        for (const std::size_t k : mActive) {
            mCoverAfter.push_back(&fills[k]);
        }
        if (mCoverAfter.empty()) {
            continue;
        }
        mRows.clear();
        for (const Fill* fill : mCoverAfter) {
            // The row edges of the fills in this strip cut it into bands of constant cover.
            mRows.push_back(fill->pixels.top());
            mRows.push_back(fill->pixels.top() + fill->pixels.height());
        }
        std::sort(mRows.begin(), mRows.end());
        mRows.erase(std::unique(mRows.begin(), mRows.end()), mRows.end());
        const std::size_t columnStart = mCells.size();
        QRgb previous = 0;
        for (std::size_t j = 0; j + 1 < mRows.size(); ++j) {
            const int y0 = mRows[j];
            const int y1 = mRows[j + 1];
            QRgb colour = 0;
            for (const Fill* fill : mCoverAfter) {
                // A band is covered by a fill when its first row is, because every edge is a band
                // boundary.
                if (fill->pixels.top() <= y0 && y0 < fill->pixels.top() + fill->pixels.height()) {
                    // Colours are blended in drawing order onto transparent, giving the value
                    // fillPixels would leave in those pixels.
                    colour = stackedColour(colour, fill->colour);
                }
            }
            // Transparent bands get no cell.
            if (colour == 0) {
                continue;
            }
            // A band with the same colour that touches the cell above it in the same strip extends
            // that cell instead of starting a new one.
            if (mCells.size() > columnStart && colour == previous &&
                mCells.back().pixels.bottom() + 1 == y0) {
                mCells.back().pixels.setBottom(y1 - 1);
                continue;
            }
            // Each cell keeps both the premultiplied value for direct fills and the matching
            // QColor for painter fills.
            mCells.push_back({QRect(x0, y0, x1 - x0, y1 - y0), fillingColour(colour), colour});
            previous = colour;
        }
    }
}

// A frame has a few trace colours and their stacks, the same from frame to frame: each blend and
// each fill colour is worked out once and looked up after.
QRgb KOGraphicLayer::stackedColour(QRgb under, QRgb over) {
    // A linear search; the list never holds more than kKnownColours entries.
    for (const Blend& known : mBlends) {
        if (known.under == under && known.over == over) {
            return known.result;
        }
    }
    // A 1x1 scratch image, made once, takes the under colour and then has over filled on top.
    if (mStack.isNull()) {
        mStack = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
    }
    // Blended by the same code as the pixels, so exactly as they would be.
    auto* const pixel = reinterpret_cast<QRgb*>(mStack.bits());
    *pixel = under;
    koru::framework::fillPixels(mStack, mStack.rect(), over);
    if (mBlends.size() >= kKnownColours) {
        // When the list is full, the oldest entry is dropped.
        mBlends.erase(mBlends.begin());
    }
    mBlends.push_back({under, over, *pixel});
    return *pixel;
}

QColor KOGraphicLayer::fillingColour(QRgb premultiplied) {
    // The same bounded cache as stackedColour, mapping a premultiplied value to the QColor that
    // fills like it.
    for (const auto& [pixel, colour] : mFillColours) {
        if (pixel == premultiplied) {
            return colour;
        }
    }
    if (mFillColours.size() >= kKnownColours) {
        mFillColours.erase(mFillColours.begin());
    }
    mFillColours.emplace_back(premultiplied, koru::framework::colourFillingAs(premultiplied));
    return mFillColours.back().second;
}

void KOGraphicLayer::drawFills(QPainter& target, const QRegion& area, const QRect& clip) const {
    // QPainter hands a translucent fill of more than about a hundred rows to the global thread
    // pool, which costs more than the fill; a bar is filled a slice at a time instead.
    constexpr int kRowsPerFill = 64;
    // When direct pixel access to the target is available, cells are written into it; otherwise
    // QPainter fills are used in slices of at most 64 rows.
    const auto direct = koru::framework::DirectPixels::of(target, area);
    for (const QRect& part : area) {
        // Only the region's parts inside clip are drawn, with each cell cut to them.
        const QRect within = part & clip;
        if (within.isEmpty()) {
            continue;
        }
        for (const Cell& cell : mCells) {
            const QRect r = cell.pixels & within;
            if (direct) {
                direct.fill(r, cell.premultiplied);
                continue;
            }
            for (int top = r.top(); top <= r.bottom(); top += kRowsPerFill) {
                // A 150-row cell, for example, is filled as 64, 64 and 22 rows.
                const int rows = std::min(kRowsPerFill, r.bottom() + 1 - top);
                target.fillRect(QRect(r.left(), top, r.width(), rows), cell.colour);
            }
        }
    }
}

// A pixel's value is its fills' colours blended in order onto clear, so where the stacks of
// colours agree the pixel is the same. Edges of all fills cut the layer into cells in which
// each stack is constant; unequal cells are gathered into rectangles.
void KOGraphicLayer::findChanges(const std::vector<Fill>& before, const std::vector<Fill>& after,
                                 std::vector<QRect>& changed) {
    changed.clear();
    mEdges.clear();
    // Edges come from both frames' fills, so every strip has constant cover in both.
    for (const std::vector<Fill>* list : {&before, &after}) {
        for (const Fill& fill : *list) {
            mEdges.push_back(fill.pixels.left());
            mEdges.push_back(fill.pixels.left() + fill.pixels.width());
        }
    }
    std::sort(mEdges.begin(), mEdges.end());
    mEdges.erase(std::unique(mEdges.begin(), mEdges.end()), mEdges.end());
    // Swept left to right, as makeCells does: the fills of each list covering a strip, in the
    // list's order.
    const auto byLeft = [](const std::vector<Fill>& fills, std::vector<std::size_t>& starts) {
        starts.resize(fills.size());
        for (std::size_t k = 0; k < fills.size(); ++k) {
            starts[k] = k;
        }
        std::sort(starts.begin(), starts.end(), [&fills](std::size_t a, std::size_t b) {
            return fills[a].pixels.left() < fills[b].pixels.left();
        });
    };
    byLeft(before, mStartsBefore);
    byLeft(after, mStarts);
    mActiveBefore.clear();
    mActive.clear();
    std::size_t nextBefore = 0;
    std::size_t nextAfter = 0;
    // cover moves one list's sweep on to x and lists that list's fills covering the strip, in
    // drawing order.
    const auto cover = [](const std::vector<Fill>& fills, const std::vector<std::size_t>& starts,
                          std::size_t& next, std::vector<std::size_t>& active, int x,
                          std::vector<const Fill*>& out) {
        std::erase_if(active, [&fills, x](std::size_t k) {
            return fills[k].pixels.left() + fills[k].pixels.width() <= x;
        });
        for (; next < starts.size() && fills[starts[next]].pixels.left() <= x; ++next) {
            active.insert(std::upper_bound(active.begin(), active.end(), starts[next]),
                          starts[next]);
        }
        out.clear();
        for (const std::size_t k : active) {
            out.push_back(&fills[k]);
        }
    };
    // sameStack compares, for row y, the colours of the fills holding that row in each list, pair
    // by pair in order; the stacks match only when both run out together. Only colours count, so
    // different fills with the same colour stack are no change.
    const auto sameStack = [this](int y) {
        auto a = mCoverBefore.begin();
        auto b = mCoverAfter.begin();
        const auto holds = [y](const Fill* fill) {
            return fill->pixels.top() <= y && y < fill->pixels.top() + fill->pixels.height();
        };
        for (;;) {
            while (a != mCoverBefore.end() && !holds(*a)) {
                ++a;
            }
            while (b != mCoverAfter.end() && !holds(*b)) {
                ++b;
            }
            if (a == mCoverBefore.end() || b == mCoverAfter.end()) {
                return a == mCoverBefore.end() && b == mCoverAfter.end();
            }
            if ((*a)->colour != (*b)->colour) {
                return false;
            }
            ++a;
            ++b;
        }
    };
    for (std::size_t i = 0; i + 1 < mEdges.size(); ++i) {
        const int x0 = mEdges[i];
        const int x1 = mEdges[i + 1];
        cover(before, mStartsBefore, nextBefore, mActiveBefore, x0, mCoverBefore);
        cover(after, mStarts, nextAfter, mActive, x0, mCoverAfter);
        // Strips with no fills in either frame are clear in both.
        if (mCoverBefore.empty() && mCoverAfter.empty()) {
            continue;
        }
        mRows.clear();
        for (const std::vector<const Fill*>* list : {&mCoverBefore, &mCoverAfter}) {
            for (const Fill* fill : *list) {
                mRows.push_back(fill->pixels.top());
                mRows.push_back(fill->pixels.top() + fill->pixels.height());
            }
        }
        std::sort(mRows.begin(), mRows.end());
        mRows.erase(std::unique(mRows.begin(), mRows.end()), mRows.end());
        const std::size_t columnStart = changed.size();
        for (std::size_t j = 0; j + 1 < mRows.size(); ++j) {
            const int y0 = mRows[j];
            const int y1 = mRows[j + 1];
            if (sameStack(y0)) {
                continue;
            }
            // A changed band directly below the previous one in this strip extends it.
            if (changed.size() > columnStart &&
                changed.back().top() + changed.back().height() == y0) {
                changed.back().setBottom(y1 - 1);
            } else {
                changed.emplace_back(x0, y0, x1 - x0, y1 - y0);
            }
        }
    }
    // Side by side with equal rows: one rectangle.
    std::size_t kept = 0;
    // Each rectangle joins a kept one that ends just left of it with the same rows. Strips are
    // visited left to right, so equal columns [0,4) and [4,9) over the same rows become one
    // rectangle spanning 0..8.
    for (std::size_t k = 0; k < changed.size(); ++k) {
        bool joined = false;
        for (std::size_t m = 0; m < kept; ++m) {
            QRect& left = changed[m];
            if (left.right() + 1 == changed[k].left() && left.top() == changed[k].top() &&
                left.height() == changed[k].height()) {
                left.setRight(changed[k].right());
                joined = true;
                break;
            }
        }
        if (!joined) {
            changed[kept++] = changed[k];
        }
    }
    changed.resize(kept);
}

void KOGraphicLayer::beginContext() {
    if (mContext == nullptr) {
        // The painter is made once and is begun again on the same image after each end.
        mContext = std::make_unique<QPainter>(&mLayer);
    } else {
        mContext->begin(&mLayer);
    }
    // Aliased drawing and the y-up flip by the frame height are set every time, because beginning
    // a painter resets its settings.
    mContext->setRenderHint(QPainter::Antialiasing, false);
    YUpGeometry::flip(*mContext, mFrame.height());
}

void KOGraphicLayer::releaseLayer() {
    // Forgets all frame and aside state and ends the painter before the image is freed. The null
    // image left behind makes clear and beginFrame do nothing.
    mDeferring = false;
    mFillsAside = false;
    mCells.clear();
    mShownKnown = false;
    if (mContext != nullptr && mContext->isActive()) {
        mContext->end();
    }
    mContext.reset();
    mLayer = QImage();
    mInked = QRect();
}
