/*
 * Draws the scrolling level history and its distribution marker. On the collector thread,
 * `pathWithRingBuffer` lays the newest value at the right edge and older ones `speed` points
 * further left. `createRMSPathWithRingBuffer` adds `speed` to `mXCounter` each frame and draws the
 * traces ahead once the total passes one point. `paintEvent` sets that counter back to zero. On
 * the main thread, the marker sits `mDistributionBound` display values left of the right edge.
 * Dragging it sends a new bound to the delegate, and does not set it on the view.
 */
#include "KOLevelHistoryView.h"

#include "AntialiasedPolyline.h"
#include "KOLevelHistoryViewDelegate.h"
#include "utility/ui/VEStringDrawing.h"
#include "utility/ui/VETextAttributes.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr unsigned kRedrawRate = 15;
// The grab strip is centred on the marker, 2 points to each side.
constexpr double kMarkerGrabWidth = 4.0;
constexpr double kMarkerLabelGap = 2.0;
constexpr double kMarkerLabelBottom = 14.0;

} // namespace

KOLevelHistoryView::KOLevelHistoryView(QWidget* parent)
    : KOLevelHistoryAndDistributionView(parent),
      mTextAttrs(VETextAttributes::fontAttributesDictionaryForSize(
          10.0, QColor::fromRgbF(0.8f, 0.8f, 0.8f, 0.5f))) {
    setRedrawRate(kRedrawRate);
}

KOLevelHistoryView::~KOLevelHistoryView() {
    if (mDraggingBound) {
        QGuiApplication::restoreOverrideCursor();
    }
}

void KOLevelHistoryView::setSpeed(double speed) {
    if (std::isnan(speed)) {
        return;
    }
    // Without the NaN check above, a NaN would pass through std::clamp unchanged.
    const double clamped = std::clamp(speed, kMinimumSpeed, kMaximumSpeed);
    mSpeed.store(clamped, std::memory_order_relaxed);
    update();
    if (mDelegate != nullptr) {
        mDelegate->historyViewDidChangeSpeed(float(clamped));
    }
}

QPainterPath KOLevelHistoryView::pathWithRingBuffer(const Ring& ring) const {
    const double width = viewWidth();
    const double height = viewHeight();
    const double step = speed();
    // Example: width 300, step 2, height 100, values 0.5, 0.25, NaN gives (300,0), (300,50),
    // (298,25), then (294,25) and (294,0), which closes the trace down to y 0.
    QPainterPath path(QPointF(width, 0.0));
    double x = width;
    double y = std::numeric_limits<double>::quiet_NaN();
    const std::size_t stored = ring.count();
    for (std::size_t age = 0; age < stored && x > kTraceLeftEnd; ++age, x -= step) {
        const double value = double(ring.newest(age));
        // Not-a-number is no level at all; anything else off the scale sits on its edge.
        if (std::isnan(value)) {
            // A skipped value still uses up its step of x.
            continue;
        }
        // Values are floored to whole rows and kept within 0 to height.
        y = std::clamp(std::floor(value * height), 0.0, height);
        path.lineTo(x, y);
    }
    // The last level is carried one step further left; an empty or all-NaN ring skips this.
    if (std::isfinite(y)) {
        path.lineTo(x, y);
    }
    path.lineTo(x, 0.0);
    return path;
}

void KOLevelHistoryView::createRMSPathWithRingBuffer(const Ring& ring) {
    KOLevelHistoryAndDistributionView::createRMSPathWithRingBuffer(ring);
    // At speed 0.5 the counter reads 0.5, 1.0, then 1.5, so the third frame draws.
    const double scrolled = mXCounter.load(std::memory_order_relaxed) + speed();
    mXCounter.store(scrolled, std::memory_order_relaxed);
    // The traces are drawn here, once per frame shown, rather than by the main thread.
    if (scrolled > 1.0 && !viewIsDirty()) {
        drawTracesAhead();
        setViewIsDirty();
    }
}

double KOLevelHistoryView::markerX() const {
    // Example: width 400, bound 100, speed 1.5 puts the marker at x 250.
    return double(width()) - double(mDistributionBound) * speed();
}

QRectF KOLevelHistoryView::distributionBoundRect() const {
    return {markerX() - kMarkerGrabWidth / 2.0, 0.0, kMarkerGrabWidth, double(height())};
}

void KOLevelHistoryView::setDistributionBound(std::uint32_t bound) {
    mDistributionBound = bound;
    update();
}

void KOLevelHistoryView::setDistributionBoundInSeconds(const QString& text) {
    mDistributionBoundInSeconds = text;
    update();
}

void KOLevelHistoryView::setShowDistributionTimeMarker(bool show) {
    mShowDistributionTimeMarker = show;
    update();
}

void KOLevelHistoryView::drawContent(QPainter& painter) {
    KOLevelHistoryAndDistributionView::drawContent(painter);
    if (!mShowDistributionTimeMarker) {
        return;
    }
    const double x = markerX();
    painter.save();
    // With antialiasing off, the 1-point line does not blur over two columns.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.5f), 1.0));
    // A line the view's height is a span a row: whole, the painter would share it out among its
    // thread pool every frame.
    koru::framework::paintInBands(painter, rect(), koru::framework::kBandRowsOfSingleSpans, [&] {
        painter.drawLine(QPointF(x, 0.0), QPointF(x, double(height())));
    });
    painter.restore();
    VEStringDrawing::drawRightAlignedAtPoint(painter, mDistributionBoundInSeconds,
                                             QPointF(x - kMarkerLabelGap, kMarkerLabelBottom),
                                             mTextAttrs);
}

void KOLevelHistoryView::paintEvent(QPaintEvent* event) {
    KOLevelHistoryAndDistributionView::paintEvent(event);
    // The reset comes after the paint, so scrolling is counted from the frame just shown.
    mXCounter.store(0.0, std::memory_order_relaxed);
}

void KOLevelHistoryView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !distributionBoundRect().contains(event->position())) {
        KOLevelHistoryAndDistributionView::mousePressEvent(event);
        return;
    }
    mDraggingBound = true;
    // The override cursor stays until endBoundDrag or the destructor restores it.
    QGuiApplication::setOverrideCursor(Qt::ClosedHandCursor);
}

void KOLevelHistoryView::mouseMoveEvent(QMouseEvent* event) {
    if (mDraggingBound) {
        dragBoundTo(event->position().x());
        return;
    }
    if (distributionBoundRect().contains(event->position())) {
        setCursor(Qt::SizeHorCursor);
    } else {
        unsetCursor();
    }
    KOLevelHistoryAndDistributionView::mouseMoveEvent(event);
}

void KOLevelHistoryView::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing another button during a drag passes to the base and leaves the drag running.
    if (!mDraggingBound || event->button() != Qt::LeftButton) {
        KOLevelHistoryAndDistributionView::mouseReleaseEvent(event);
        return;
    }
    endBoundDrag();
}

// The bound is counted in display values, so the pointer's distance from the right edge is
// divided by the speed; left of the edge only.
void KOLevelHistoryView::dragBoundTo(double x) {
    // Without a delegate, dragging moves nothing.
    if (mDelegate == nullptr) {
        return;
    }
    // Example: width 400, pointer at 250, speed 1.5 gives 100 values. A pointer right of the edge
    // gives 0, and large results are capped at the uint32 maximum.
    const double span = std::max(0.0, double(width()) - x) / speed();
    mDelegate->setDistributionBound(
        std::uint32_t(std::min(span, double(std::numeric_limits<std::uint32_t>::max()))));
}

void KOLevelHistoryView::endBoundDrag() {
    mDraggingBound = false;
    QGuiApplication::restoreOverrideCursor();
}
