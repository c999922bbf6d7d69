/*
 * Shows one float vector as a waveform in a widget, with horizontal zoom, scrolling and a
 * selection made with the mouse. Document x is a sample index; mZoom is widget pixels per sample
 * and mOrigin the first shown sample, and both are kept valid by setScrollOrigin, which every
 * geometry change goes through. Painting reduces the visible samples to about one value per pixel,
 * cached by range and vector hash, then thins them to a polyline. That line is stroked into a
 * backing image over the background and selection. Mouse events move two selection edges in
 * document units; the resulting range is stored under a lock and announced once a drag ends.
 */
#include "KOFloatVectorView.h"

#include "AntialiasedPolyline.h"
#include "FloatVectorPathCreation.h"
#include "KOColorAdditions.h"
#include "engine/SDFloatVector.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

using koru::framework::SampleRange;

namespace {

// Corner radius of the selection's rounded rectangle, in widget pixels.
constexpr double kSelectionRadius = 3.0;

// A length counts only when it is a normal float; zero fails, because zero is not normal.
bool usableLength(std::uint64_t length) {
    const auto asFloat = float(length);
    return std::isnormal(asFloat) && std::isfinite(asFloat);
}

} // namespace

KOFloatVectorView::KOFloatVectorView(QWidget* parent) : KOInstrumentView(parent) {
    // Every paint covers the view with an opaque picture, so Qt need not draw what lies beneath.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

KOFloatVectorView::~KOFloatVectorView() = default;

// Replacing the vector clamps the scroll origin again against the new length and repaints.
void KOFloatVectorView::setVector(std::shared_ptr<const SDFloatVector> vector) {
    mVector = std::move(vector);
    visibleGeometryChanged();
}

std::uint64_t KOFloatVectorView::documentLength() const {
    return mVector != nullptr ? mVector->length() : 0;
}

void KOFloatVectorView::setZoom(double zoom) {
    // NaN fails !(zoom > 0.0), so it is rejected along with zero, negative and infinite zoom.
    if (!std::isfinite(zoom) || !(zoom > 0.0)) {
        return;
    }
    mZoom = zoom;
    visibleGeometryChanged();
}

double KOFloatVectorView::maximumScrollOrigin() const {
    // width/zoom samples fit across the widget, and the origin may go no further than keeps them
    // all inside the document. With 1000 samples, a 400-pixel widget and zoom 2, the limit is 800;
    // a document shorter than the view gives 0.
    return std::max(0.0, double(documentLength()) - double(width()) / mZoom);
}

void KOFloatVectorView::setScrollOrigin(double x) {
    if (std::isnan(x)) {
        return;
    }
    // Clamping happens on every call, so an origin set before a zoom or size change is corrected
    // here; the ruler observer runs before the signal and the repaint.
    mOrigin = std::clamp(x, 0.0, maximumScrollOrigin());
    if (mRulerObserver) {
        mRulerObserver();
    }
    emit visibleRectChanged();
    update();
}

void KOFloatVectorView::visibleGeometryChanged() {
    // Applies the current origin again so it is clamped against the new zoom, width or length.
    setScrollOrigin(mOrigin);
}

QRectF KOFloatVectorView::visibleRect() const {
    // x and width are in samples, height in widget pixels. Near the end the width shrinks to the
    // samples left, and it never goes below zero.
    const double shown = std::min(double(width()) / mZoom, double(documentLength()) - mOrigin);
    return {mOrigin, 0.0, std::max(0.0, shown), double(height())};
}

void KOFloatVectorView::setRulerObserver(std::function<void()> observer) {
    mRulerObserver = std::move(observer);
}

std::shared_ptr<const SDFloatVector> KOFloatVectorView::reducedVector(const SDFloatVector& vector,
                                                                      const QRectF& rect) {
    // Fractions of a sample are dropped from the start and the width; an empty range, or one
    // starting past the end, gives no vector.
    const auto x0 = std::uint64_t(std::max(0.0, rect.x()));
    const auto w = std::uint64_t(std::max(0.0, rect.width()));
    if (w == 0 || x0 >= vector.length()) {
        return nullptr;
    }
    const std::uint64_t visible = std::min(w, vector.length() - x0);
    // target is the number of widget pixels the rect spans: 200 samples at zoom 0.5 give 100
    // values.
    const auto target = std::uint64_t(mZoom * rect.width());
    // The key includes the vector's hash, so a vector holding other data misses the cache.
    const ReductionKey key{x0, visible, target, vector.hash()};
    if (const auto* cached = mVectorCache.object(key)) {
        return *cached;
    }
    std::shared_ptr<const SDFloatVector> reduced = vector.subvectorOfRange(x0, visible);
    // Zoomed out beyond one value per view: every visible sample is kept.
    if (target > 0) {
        reduced = reduced->vectorMaxMagAdjustedToLength(target);
    }
    // mReductionsMade counts only cache misses.
    ++mReductionsMade;
    mVectorCache.insert(key, new std::shared_ptr<const SDFloatVector>(reduced));
    return reduced;
}

double KOFloatVectorView::yMulForVector(const SDFloatVector& vector, const QRectF& rect) const {
    // This is half the height divided by the vector length: height 200 and 1000 samples give 0.1.
    // A length that is not a normal float gives 1.
    return usableLength(vector.length()) ? (rect.height() / 2.0) / double(float(vector.length()))
                                         : 1.0;
}

void KOFloatVectorView::inPathPointsForVector(const SDFloatVector& vector,
                                              const PointsBlock& block) {
    const QRectF rect = visibleRect();
    const std::shared_ptr<const SDFloatVector> reduced = reducedVector(vector, rect);
    if (reduced == nullptr || reduced->length() == 0) {
        return;
    }
    const double yMul = yMulForVector(vector, rect);
    const double yLimit = rect.height() / 2.0;
    const float* values = reduced->data();
    const std::uint64_t m = reduced->length();
    // Trailing NaN values are dropped so the loop knows which value is the last one to draw, and
    // always emits it.
    std::uint64_t last = m;
    while (last > 0 && std::isnan(values[last - 1])) {
        --last;
    }
    std::vector<QPointF> points;
    points.reserve(std::size_t(2 * m + 1));
    // The line starts at the middle of the left edge.
    points.emplace_back(0.0, 0.0);
    // step is samples per reduced value, so x stays in samples from the visible rect's left edge;
    // the device transform scales it by the zoom.
    const double step = rect.width() / double(m);
    QPointF previous;
    double previousY = std::numeric_limits<double>::quiet_NaN();
    bool skipped = false;
    for (std::uint64_t i = 0; i < last; ++i) {
        if (std::isnan(values[i])) {
            continue;
        }
        // y is rounded and clamped to half the height, then moved to the pixel centre by 0.5.
        const double y = std::clamp(std::round(double(values[i]) * yMul), -yLimit, yLimit) + 0.5;
        const QPointF point(std::round(double(i) * step) + 0.5, y);
        // A point within 1 of the previous y is held back unless it is the last; when a jump
        // comes, the held-back point is emitted first, so a flat run keeps only its first and last
        // points. The first point always counts as flat, because previousY starts as NaN and the
        // comparison is false. NaN values in between are skipped without becoming previous.
        if (!(std::fabs(y - previousY) > 1.0) && i + 1 != last) {
            skipped = true;
        } else {
            if (skipped) {
                points.push_back(previous);
                skipped = false;
            }
            points.push_back(point);
        }
        previous = point;
        previousY = y;
    }
    // The points are valid only during the call to block.
    block(points.data(), points.size());
}

QPainterPath KOFloatVectorView::pathForVector(const SDFloatVector* vector) {
    if (vector == nullptr) {
        throw std::invalid_argument("Invalid parameter not satisfying: vector");
    }
    const QRectF rect = visibleRect();
    // Paths are cached by visible rect, zoom and vector hash; a cached path is already translated,
    // so it can be returned as it is.
    const PathKey key{rect.x(), rect.width(), rect.height(), mZoom, vector->hash()};
    if (const QPainterPath* cached = mPathCache.object(key)) {
        return *cached;
    }
    const std::shared_ptr<const SDFloatVector> reduced = reducedVector(*vector, rect);
    if (reduced == nullptr) {
        return {};
    }
    QPainterPath path = FloatVectorPathCreation::pathFromFloatVector(
        *reduced, rect.width(), yMulForVector(*vector, rect), rect.height() / 2.0);
    // The path is built from the visible rect's left edge and vertical middle, then moved there;
    // pathTransformation gives the same translation.
    path.translate(rect.x(), rect.height() / 2.0);
    mPathCache.insert(key, new QPainterPath(path));
    return path;
}

QTransform KOFloatVectorView::pathTransformation() const {
    const QRectF rect = visibleRect();
    return QTransform::fromTranslate(rect.x(), rect.height() / 2.0);
}

void KOFloatVectorView::drawSelectionInRect(QPainter& painter, const QRectF& rect) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Highlight));
    painter.drawRoundedRect(rect, kSelectionRadius, kSelectionRadius);
    painter.restore();
}

QRectF KOFloatVectorView::selectionRect() const {
    if (!mHasSelection) {
        return {};
    }
    const SampleRange range = selection();
    // The location rounds down and the length rounds up, both in samples.
    return {std::floor(double(range.location)), 0.0, std::ceil(double(range.length)),
            double(height())};
}

SampleRange KOFloatVectorView::selection() const {
    // mSelection is read and written only under mSelectionLock, so a reader never sees a range
    // half written.
    const std::lock_guard lock(mSelectionLock);
    return mSelection;
}

void KOFloatVectorView::setSelection(SampleRange range) {
    const std::lock_guard lock(mSelectionLock);
    mSelection = range;
}

void KOFloatVectorView::selectionDidChange() {
    emit selectionChanged();
}

void KOFloatVectorView::drawVector(QImage& image) {
    const double ratio = image.devicePixelRatio();
    {
        // The painter lives in its own scope so it has ended before the polyline is written
        // straight into the image.
        QPainter painter(&image);
        // The fill covers the whole image in logical units, which is what lets every paint be
        // opaque.
        painter.fillRect(QRectF(0.0, 0.0, image.width() / ratio, image.height() / ratio),
                         KOColorAdditions::darkKORUBackingColor());
        if (mHasSelection) {
            const QRectF selected = selectionRect();
            // The selection's document x goes through widgetX, and its width is scaled by the
            // zoom.
            drawSelectionInRect(painter, QRectF(widgetX(selected.x()), 0.0,
                                                selected.width() * mZoom, selected.height()));
        }
    }
    if (mVector == nullptr) {
        return;
    }
    const QRectF rect = visibleRect();
    // Points come y-up from the middle and x from the visible rect's left edge.
    const QTransform toDevice =
        QTransform(mZoom, 0.0, 0.0, -1.0, widgetX(rect.x()), rect.height() / 2.0) *
        QTransform::fromScale(ratio, ratio);
    inPathPointsForVector(*mVector, [&](const QPointF* points, std::size_t count) {
        const std::vector<QPointF> line(points, points + count);
        koru::framework::strokeAntialiasedPolyline(image, line, toDevice,
                                                   KOColorAdditions::noBlueColor());
    });
}

void KOFloatVectorView::paintEvent(QPaintEvent*) {
    const double ratio = devicePixelRatioF();
    // The backing image is sized in device pixels, at least 1x1, and is reallocated only when that
    // size changes; it is fully redrawn on every paint.
    const QSize pixels(std::max(1, int(std::ceil(width() * ratio))),
                       std::max(1, int(std::ceil(height() * ratio))));
    if (mLayer.size() != pixels) {
        mLayer = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        mLayer.setDevicePixelRatio(ratio);
    }
    drawVector(mLayer);
    QPainter painter(this);
    painter.drawImage(QPointF(0.0, 0.0), mLayer);
}

void KOFloatVectorView::resizeEvent(QResizeEvent* event) {
    // A new width changes how many samples fit, so the origin is clamped again.
    KOInstrumentView::resizeEvent(event);
    visibleGeometryChanged();
}

double KOFloatVectorView::clampedDocumentX(double widgetXPosition) const {
    return std::clamp(documentX(widgetXPosition), 0.0, double(documentLength()));
}

void KOFloatVectorView::mousePressEvent(QMouseEvent* event) {
    // Clicks with other buttons, and Ctrl-clicks, go to KOInstrumentView.
    if (event->button() != Qt::LeftButton || event->modifiers().testFlag(Qt::ControlModifier)) {
        KOInstrumentView::mousePressEvent(event);
        return;
    }
    const double x = clampedDocumentX(event->position().x());
    if (event->modifiers().testFlag(Qt::ShiftModifier) && mHasSelection) {
        // Shift drags whichever edge is nearer the click; on a tie the end edge wins, because the
        // test is strict.
        mDragged = std::fabs(x - mSelStart) < std::fabs(x - mSelEnd) ? Edge::Start : Edge::End;
        moveEdge(mDragged, x);
    } else {
        // Otherwise both edges start at the click, which is no selection until the end edge moves.
        mSelStart = x;
        mSelEnd = x;
        mDragged = Edge::End;
    }
    selectionEdgesChanged();
}

void KOFloatVectorView::mouseMoveEvent(QMouseEvent* event) {
    if (mDragged == Edge::None) {
        KOInstrumentView::mouseMoveEvent(event);
        return;
    }
    moveEdge(mDragged, clampedDocumentX(event->position().x()));
    // mHasDragged holds back the selectionChanged signal until the release.
    mHasDragged = true;
    selectionEdgesChanged();
}

void KOFloatVectorView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || mDragged == Edge::None) {
        KOInstrumentView::mouseReleaseEvent(event);
        return;
    }
    const double x = clampedDocumentX(event->position().x());
    if (mHasDragged) {
        // mHasDragged is cleared before selectionEdgesChanged so that call emits the final
        // selection.
        moveEdge(mDragged, x);
        mHasDragged = false;
    } else {
        // A click without a drag removes the selection, Shift or not.
        mSelStart = mSelEnd;
    }
    mDragged = Edge::None;
    selectionEdgesChanged();
}

void KOFloatVectorView::moveEdge(Edge edge, double x) {
    if (edge == Edge::Start) {
        mSelStart = x;
    } else if (edge == Edge::End) {
        mSelEnd = x;
    }
}

void KOFloatVectorView::selectionEdgesChanged() {
    // Equal edges mean no selection. The last stored range stays in mSelection, but selectionRect
    // and drawVector ignore it while mHasSelection is false.
    mHasSelection = mSelStart != mSelEnd;
    if (mHasSelection) {
        const double low = std::min(mSelStart, mSelEnd);
        const double high = std::max(mSelStart, mSelEnd);
        // The range is truncated to whole samples: edges 10.7 and 3.2 give location 3 and length
        // 7.
        setSelection({std::uint64_t(low), std::uint64_t(high - low)});
    }
    if (!mHasDragged) {
        selectionDidChange();
    }
    update();
}
