/*
 * Plots an impulse response with two vertical marker lines, one for the delay time and one for the
 * zero time, and shows a message when there is nothing to plot. Dragging a ruler marker records
 * its position and passes the whole-sample position to the delegate. A selection is searched for a
 * peak, which becomes the new delay time. The zoom is kept between a fit-the-document minimum and
 * 1.0, whether it comes from the slider, the wheel or a pinch. Each paint redraws into a cached
 * image sized in device pixels and then copies that image to the widget.
 */
#include "analysers/ui/KODelayFinderView.h"

#include "analysers/KODelayFinderData.h"
#include "analysers/ui/DoubleSlider.h"
#include "engine/SDFloatVector.h"
#include "framework/AntialiasedPolyline.h"
#include "platform/log/Log.h"

#include <QFont>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <vector>

using koru::analysers::DoubleSlider;
using koru::framework::RulerMarker;

namespace {

const QColor kTraceColour = QColor::fromRgbF(0.2f, 0.7f, 0.9f, 1.0f);
const QColor kCentreLineColour = QColor::fromRgbF(0.14f, 0.14f, 0.14f, 1.0f);
constexpr double kMessageFontSize = 18.0;
// One wheel notch with Ctrl changes the zoom by this factor; without Ctrl it scrolls this many
// points.
constexpr double kWheelZoomFactor = 1.25;
constexpr double kWheelScrollPoints = 40.0;

} // namespace

// Mouse tracking delivers move events with no button held. Passing the member's own value applies
// the opaque-paint attribute for the initial colour.
KODelayFinderView::KODelayFinderView(QWidget* parent) : KOFloatVectorView(parent) {
    setMouseTracking(true);
    setBackingColor(mBackingColor);
}

KODelayFinderView::~KODelayFinderView() = default;

// A null result clears both the data and the vector, so the next paint shows the message. That
// path leaves the zoom range alone.
void KODelayFinderView::setData(std::shared_ptr<KODelayFinderData> data) {
    if (data == nullptr) {
        mData.reset();
        setVector(nullptr);
        update();
        return;
    }
    std::shared_ptr<const SDFloatVector> vector = data->impulseResponse();
    // Logs only when data arrives while none was held.
    if (mData == nullptr)
        koru::log::info("KODelayFinderView setting IR-data, {}", vector->length());
    mData = std::move(data);
    // A result without samples (a damaged archive) has nothing to plot: it shows the message.
    setVector(vector->length() > 0 ? std::move(vector) : nullptr);
    // The minimum zoom depends on the new document length, so the slider's range is rebuilt.
    updateZoomRange();
    update();
}

void KODelayFinderView::setDelayTimeMarkerPosition(double position) {
    mDelayTimeMarkerPosition = position;
    update();
}

void KODelayFinderView::setZeroTimeMarkerPosition(double position) {
    mZeroTimeMarkerPosition = position;
    update();
}

void KODelayFinderView::setZoomSlider(DoubleSlider* slider) {
    // Drops the old slider's connections so it no longer drives this view.
    if (mZoomSlider != nullptr)
        disconnect(mZoomSlider, nullptr, this, nullptr);
    mZoomSlider = slider;
    if (slider != nullptr)
        connect(slider, &DoubleSlider::doubleValueChanged, this, &KODelayFinderView::changeZoom);
    updateZoomRange();
}

// Fits the whole document into the width, but never goes above 1.0. For example, 800 points and
// 4000 samples give 0.2, while 500 samples give min(1, 1.6) = 1.0. An empty document also gives
// 1.0.
double KODelayFinderView::minimumZoom() const {
    const std::uint64_t samples = documentLength();
    return samples > 0 ? std::min(1.0, double(width()) / double(samples)) : 1.0;
}

void KODelayFinderView::changeZoom(double zoom) {
    if (vector() == nullptr)
        return;
    // The zoom is read back after setting, so the slider shows the value the view actually kept.
    setZoom(zoom);
    if (mZoomSlider != nullptr)
        mZoomSlider->setDoubleValue(this->zoom());
}

void KODelayFinderView::zoomIn() {
    // Clamping to [minimumZoom, 1] stops zooming in at 1.0 and zooming out at the fit-to-width
    // zoom.
    changeZoom(std::clamp(zoom() * kZoomStepFactor, minimumZoom(), 1.0));
}

void KODelayFinderView::zoomOut() {
    changeZoom(std::clamp(zoom() / kZoomStepFactor, minimumZoom(), 1.0));
}

void KODelayFinderView::updateZoomRange() {
    // Needs both a slider and a vector. Without a vector, minimumZoom has no document to fit.
    if (mZoomSlider == nullptr || vector() == nullptr)
        return;
    mZoomSlider->setDoubleRange(minimumZoom(), 1.0);
    mZoomSlider->setDoubleValue(zoom());
}

void KODelayFinderView::setBackingColor(const QColor& colour) {
    mBackingColor = colour;
    // A translucent backing lets the window show through, which Qt then has to draw first.
    setAttribute(Qt::WA_OpaquePaintEvent, colour.alpha() == 255);
    update();
}

// Every marker may be dragged.
bool KODelayFinderView::rulerShouldMoveMarker(const RulerMarker&) {
    return true;
}

double KODelayFinderView::rulerWillMoveMarker(const RulerMarker& marker, double location) {
    // The flag is true only while a drag in progress is being applied. The location is returned
    // unchanged, so the ruler keeps the dragged position.
    mMovingMarker = true;
    markerMoved(marker, location);
    mMovingMarker = false;
    return location;
}

void KODelayFinderView::rulerDidMoveMarker(const RulerMarker& marker) {
    markerMoved(marker, marker.location);
}

// The delegate may replace the ruler's markers, `marker` among them: it is read before.
void KODelayFinderView::markerMoved(const RulerMarker& marker, double location) {
    // Non-finite locations are ignored. Truncation goes toward zero, so 12.9 becomes sample 12 and
    // -0.5 becomes 0. Markers with other identifiers return without a repaint.
    if (!std::isfinite(location))
        return;
    const auto samples = std::int64_t(std::trunc(location));
    const QString identifier = marker.identifier;
    if (identifier == QLatin1String(kZeroPointMarker)) {
        mZeroTimeMarkerPosition = location;
        if (mDelegate != nullptr)
            mDelegate->setDelayTimeOffset(samples);
    } else if (identifier == QLatin1String(kDelayTimeMarker)) {
        mDelayTimeMarkerPosition = location;
        if (mDelegate != nullptr)
            mDelegate->setDelayTime(samples);
    } else {
        return;
    }
    update();
}

void KODelayFinderView::selectionDidChange() {
    const koru::framework::SampleRange range = selection();
    // The peak search runs only for a non-empty selection over loaded data. The base class is
    // notified in every case.
    if (hasSelection() && range.length > 0 && mData != nullptr) {
        const std::int64_t peak = mData->findPeakInRange(range.location, range.length);
        koru::log::info("found IR-peak in range {{{}, {}}} :{}", range.location, range.length,
                        peak);
        // A silent stretch has no peak to move the delay to.
        if (peak != KODelayFinderData::kNotFound && mDelegate != nullptr)
            mDelegate->setDelayTime(peak);
    }
    KOFloatVectorView::selectionDidChange();
}

void KODelayFinderView::resizeEvent(QResizeEvent* event) {
    KOFloatVectorView::resizeEvent(event);
    // A new width changes minimumZoom, so the slider range follows.
    updateZoomRange();
}

void KODelayFinderView::wheelEvent(QWheelEvent* event) {
    const QPoint delta = event->angleDelta();
    // One notch is 120 angle units. The vertical delta is preferred and the horizontal one is used
    // otherwise. With y = 240 (two notches), Ctrl multiplies the zoom by 1.25² = 1.5625; without
    // Ctrl the origin moves by 80 / zoom, which at zoom 0.5 is 160.
    const double notches = double(delta.y() != 0 ? delta.y() : delta.x()) / 120.0;
    if (vector() == nullptr || notches == 0.0) {
        // Ignored events go on to the parent widget.
        event->ignore();
        return;
    }
    // Pinching is unreliable on X11: Ctrl and the wheel zoom instead.
    if (event->modifiers().testFlag(Qt::ControlModifier))
        changeZoom(std::clamp(zoom() * std::pow(kWheelZoomFactor, notches), minimumZoom(), 1.0));
    else
        setScrollOrigin(scrollOrigin() - notches * kWheelScrollPoints / zoom());
    event->accept();
}

// A pinch grows the zoom by its relative change of scale.
bool KODelayFinderView::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        const auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture && vector() != nullptr) {
            // The gesture value is the relative change, so 0.1 gives a factor of 1.1. A factor of
            // zero or below would zero or flip the zoom and is skipped, though the event is still
            // consumed.
            const double factor = 1.0 + gesture->value();
            if (factor > 0.0)
                changeZoom(std::clamp(zoom() * factor, minimumZoom(), 1.0));
            return true;
        }
    }
    return KOFloatVectorView::event(event);
}

void KODelayFinderView::paintEvent(QPaintEvent*) {
    const double ratio = devicePixelRatioF();
    // The image size is ceil(logical size × ratio) and at least 1, so 301×200 at ratio 1.5 gives
    // 452×300. It is reallocated only when that size changes; otherwise the same image is redrawn.
    const QSize pixels(std::max(1, int(std::ceil(width() * ratio))),
                       std::max(1, int(std::ceil(height() * ratio))));
    if (mImage.size() != pixels) {
        mImage = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        // With the ratio set, painters on the image work in logical coordinates.
        mImage.setDevicePixelRatio(ratio);
    }
    drawContents(mImage);
    QPainter painter(this);
    painter.drawImage(QPointF(0.0, 0.0), mImage);
}

void KODelayFinderView::drawContents(QImage& image) {
    const double w = double(width());
    const double h = double(height());
    QPainter painter(&image);
    // Source mode replaces the pixels, alpha included, so a translucent backing does not build up
    // over the previous frame. Later drawing blends normally.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(QRectF(0.0, 0.0, w, h), mBackingColor);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (vector() == nullptr) {
        QFont font = painter.font();
        font.setPointSizeF(kMessageFontSize);
        painter.setFont(font);
        painter.setPen(kTraceColour);
        painter.drawText(QRectF(0.0, 0.0, w, h), Qt::AlignCenter,
                         QString::fromLatin1(kNoDataMessage));
        return;
    }
    if (hasSelection()) {
        const QRectF selected = selectionRect();
        // The selection is in document x: its left edge goes through widgetX and its width is
        // scaled by the zoom.
        drawSelectionInRect(painter, QRectF(widgetX(selected.x()), 0.0, selected.width() * zoom(),
                                            selected.height()));
    }
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(Qt::lightGray, 0.0));
    for (const double position : {mDelayTimeMarkerPosition, mZeroTimeMarkerPosition}) {
        // With antialiasing off and a cosmetic pen, rounding plus 0.5 lands each marker on a pixel
        // centre as a one-pixel line. A non-finite position is not drawn.
        const double x = std::round(widgetX(position)) + 0.5;
        if (std::isfinite(x))
            painter.drawLine(QPointF(x, 0.0), QPointF(x, h));
    }
    const QRectF rect = visibleRect();
    painter.setPen(QPen(kCentreLineColour, 0.0));
    // The centre line sits on a pixel centre and spans the visible width at the current zoom.
    painter.drawLine(QPointF(0.0, std::floor(h / 2.0) + 0.5),
                     QPointF(rect.width() * zoom(), std::floor(h / 2.0) + 0.5));

    // Points come y-up from the middle and x from the visible rect's left edge.
    const QTransform toWidget = QTransform(zoom(), 0.0, 0.0, -1.0, widgetX(rect.x()), h / 2.0);
    std::vector<QPointF> line;
    inPathPointsForVector(*vector(), [&line](const QPointF* points, std::size_t count) {
        line.assign(points, points + count);
    });
    // Above zoom 0.5 the trace goes through the antialiased stroker, which writes device pixels,
    // so the device scale is appended to the transform. Otherwise a cosmetic QPainter polyline is
    // used.
    if (zoom() > 0.5) {
        // Straight into the pixels, so the painter has to let go of the image first.
        painter.end();
        const double ratio = image.devicePixelRatio();
        koru::framework::strokeAntialiasedPolyline(
            image, line, toWidget * QTransform::fromScale(ratio, ratio), kTraceColour);
        return;
    }
    QPolygonF polygon;
    polygon.reserve(qsizetype(line.size()));
    // Mapped to logical coordinates; the image's pixel ratio scales them when drawn.
    for (const QPointF& point : line)
        polygon.append(toWidget.map(point));
    painter.setPen(QPen(kTraceColour, 0.0));
    painter.drawPolyline(polygon);
}
