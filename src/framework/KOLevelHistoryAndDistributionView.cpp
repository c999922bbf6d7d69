#include "KOLevelHistoryAndDistributionView.h"

#include "AntialiasedPolyline.h"
#include "KOLevelHistoryBackingLayer.h"
#include "YUpGeometry.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using koru::framework::YUpGeometry;

namespace {

void polylineOf(const QPainterPath& path, std::vector<QPointF>& points) {
    points.clear();
    for (int i = 0; i < path.elementCount(); ++i) {
        points.emplace_back(path.elementAt(i));
    }
}

constexpr double kFullScaleExponent = 3.0;
constexpr double kSplExponent = 1.0;
constexpr double kRMSAlpha = 0.7;

} // namespace

KOLevelHistoryAndDistributionView::KOLevelHistoryAndDistributionView(QWidget* parent)
    : KOInstrumentBackgroundView(parent), mTraceColour(color()) {}

KOLevelHistoryAndDistributionView::~KOLevelHistoryAndDistributionView() = default;

void KOLevelHistoryAndDistributionView::setLowerBound(float minDB, float maxDB) {
    mMinValue = minDB;
    mMaxValue = maxDB;
    createBackingLayer();
    update();
}

void KOLevelHistoryAndDistributionView::setColor(const QColor& colour) {
    mR = colour.redF();
    mG = colour.greenF();
    mB = colour.blueF();
    {
        const std::lock_guard lock(mTraceLock);
        mTraceColour = color();
    }
    update();
}

QColor KOLevelHistoryAndDistributionView::color() const {
    return QColor::fromRgbF(float(mR), float(mG), float(mB), 1.0f);
}

void KOLevelHistoryAndDistributionView::createBackingLayer() {
    const double layerWidth = width() == 0 ? 20.0 : double(width());
    const double exponent = mMinValue <= 0.0f ? kFullScaleExponent : kSplExponent;
    mBackingLayer = std::make_unique<KOLevelHistoryBackingLayer>(
        KOLevelHistoryBackingLayer::kLabelsLeft, layerWidth, double(height()), double(mMinValue),
        double(mMaxValue), exponent, devicePixelRatioF());
    mBackground = QImage();
}

// The backing colour and the grid change only with the bounds, the size or the colour, so they
// are composed once into an opaque picture that every paint copies, rather than filling the view
// and blending the mostly transparent grid over it each time.
void KOLevelHistoryAndDistributionView::drawBackground(QPainter& painter) {
    const QColor backing = backingColor();
    mBackingLayer->composeOpaqueBackground(mBackground, mBackgroundColour, backing);
    if (!QRectF(QPointF(0.0, 0.0), mBackground.deviceIndependentSize()).contains(QRectF(rect()))) {
        painter.fillRect(rect(), backing);
    }
    painter.drawImage(QPointF(0.0, 0.0), mBackground);
}

void KOLevelHistoryAndDistributionView::createPeakPathWithRingBuffer(const Ring& ring) {
    QPainterPath path = pathWithRingBuffer(ring);
    const std::lock_guard lock(mPathLock);
    mPeakPath.swap(path);
    ++mPathGeneration;
}

void KOLevelHistoryAndDistributionView::createRMSPathWithRingBuffer(const Ring& ring) {
    QPainterPath path = pathWithRingBuffer(ring);
    const std::lock_guard lock(mPathLock);
    mRMSPath.swap(path);
    ++mPathGeneration;
}

QPainterPath KOLevelHistoryAndDistributionView::pathWithRingBuffer(const Ring&) const {
    return {};
}

QPainterPath KOLevelHistoryAndDistributionView::peakPath() const {
    const std::lock_guard lock(mPathLock);
    return mPeakPath;
}

QPainterPath KOLevelHistoryAndDistributionView::rmsPath() const {
    const std::lock_guard lock(mPathLock);
    return mRMSPath;
}

void KOLevelHistoryAndDistributionView::drawContent(QPainter& painter) {
    if (mBackingLayer == nullptr) {
        createBackingLayer();
    }
    const auto [peak, rms, generation] = pathsNow();
    const double h = double(height());
    drawBackground(painter);
    const double ratio = devicePixelRatioF();
    const std::lock_guard lock(mTraceLock);
    // The traces as drawn last serve while they show these paths on this view; a tick's paint
    // also takes the frame the collector drew before marking the view dirty, though newer paths
    // may have come in since.
    const bool fits = mDrawn.valid && mDrawn.size == size() && mDrawn.ratio == ratio &&
                      mDrawn.colour == mTraceColour;
    if (!fits || (mDrawn.generation != generation && !(mDrawnAhead && mTickPaint))) {
        drawTraces(peak, rms, size(), ratio, mTraceColour);
        mDrawn = {generation, size(), ratio, mTraceColour, true};
    }
    mDrawnAhead = false;
    mTickPaint = false;
    if (mTraceRows.second <= mTraceRows.first) {
        return;
    }
    const QRectF source(0.0, double(mTraceRows.first), double(mTraceLayer.width()),
                        double(mTraceRows.second - mTraceRows.first));
    painter.save();
    painter.setClipRect(YUpGeometry::reflected(traceClip(), h));
    painter.drawImage(
        QRectF(0.0, source.y() / ratio, source.width() / ratio, source.height() / ratio),
        mTraceLayer, source);
    painter.restore();
}

bool KOLevelHistoryAndDistributionView::tracesRunAlongX() const {
    return false;
}

KOLevelHistoryAndDistributionView::Paths KOLevelHistoryAndDistributionView::pathsNow() const {
    const std::lock_guard lock(mPathLock);
    return {mPeakPath, mRMSPath, mPathGeneration};
}

void KOLevelHistoryAndDistributionView::drawTracesAhead() {
    const auto [peak, rms, generation] = pathsNow();
    const QSize viewSize{int(viewWidth()), int(viewHeight())};
    if (viewSize.isEmpty()) {
        return;
    }
    const double ratio = mDevicePixelRatio.load(std::memory_order_relaxed);
    const std::lock_guard lock(mTraceLock);
    drawTraces(peak, rms, viewSize, ratio, mTraceColour);
    mDrawn = {generation, viewSize, ratio, mTraceColour, true};
    mDrawnAhead = true;
}

void KOLevelHistoryAndDistributionView::repaintChangedArea() {
    mTickPaint = true;
    KOInstrumentBackgroundView::repaintChangedArea();
}

// Both traces go into a layer of their own first, so that they can be clipped as one image.
// Only the rows they reach are composited: low levels leave most of it untouched.
void KOLevelHistoryAndDistributionView::drawTraces(const QPainterPath& peak,
                                                   const QPainterPath& rms, QSize viewSize,
                                                   double ratio, const QColor& colour) {
    const QSize pixels(std::max(1, int(std::ceil(viewSize.width() * ratio))),
                       std::max(1, int(std::ceil(viewSize.height() * ratio))));
    if (mTraceLayer.size() != pixels) {
        mTraceLayer = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        mTraceRows = {0, pixels.height()};
        clearTraceRows(0, pixels.height());
        mInkLeft.assign(std::size_t(pixels.width()), {0, 0});
        mAreaLeft.assign(std::size_t(pixels.width()), {0, 0});
    }
    const QTransform toDevice = QTransform(1.0, 0.0, 0.0, -1.0, 0.0, double(viewSize.height())) *
                                QTransform::fromScale(ratio, ratio);
    const QRectF reach = toDevice.mapRect(peak.boundingRect().united(rms.boundingRect()));
    const std::pair<int, int> rows = {
        std::clamp(int(std::floor(reach.top())) - 2, 0, pixels.height()),
        std::clamp(int(std::ceil(reach.bottom())) + 2, 0, pixels.height())};
    QColor fill = colour;
    fill.setAlphaF(float(kRMSAlpha));
    if (tracesRunAlongX()) {
        drawTracesAlongX(peak, rms, toDevice, colour, fill);
        mTraceRows = rows;
        return;
    }
    clearTraceRows(std::min(rows.first, mTraceRows.first),
                   std::max(rows.second, mTraceRows.second));
    mTraceRows = rows;
    // Whatever the painter inks below is not kept track of: all of it may need clearing.
    mInkLeft.assign(std::size_t(pixels.width()), {0, pixels.height()});
    QPainter painter(&mTraceLayer);
    painter.setTransform(toDevice);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.strokePath(peak, QPen(colour, 1.0));
    painter.fillPath(rms, fill);
}

// The layer is not cleared as a whole each time: the peak's stroke goes onto pixels cleared
// first, the area under the RMS is written over whatever the last picture left, and what the
// last picture inked that neither covers now is cleared. Clearing and filling the whole layer
// cost more than both traces together.
void KOLevelHistoryAndDistributionView::drawTracesAlongX(const QPainterPath& peak,
                                                         const QPainterPath& rms,
                                                         const QTransform& toDevice,
                                                         const QColor& colour, const QColor& fill) {
    const int columns = mTraceLayer.width();
    uchar* const bits = mTraceLayer.bits();
    const qsizetype stride = mTraceLayer.bytesPerLine();
    const int rowCount = mTraceLayer.height();
    const auto clearColumn = [bits, stride, rowCount](int column, int first, int end) {
        for (int y = std::max(first, 0); y < std::min(end, rowCount); ++y) {
            reinterpret_cast<QRgb*>(bits + y * stride)[column] = 0;
        }
    };
    polylineOf(peak, mPeakPoints);
    polylineOf(rms, mRMSPoints);
    koru::framework::strokeReach(mPeakPoints, toDevice, mTraceLayer.size(), mInked);
    // The stroke blends onto its pixels, which must be clear: only the last picture's ink and
    // area can have left anything there.
    for (int c = 0; c < columns; ++c) {
        const auto [first, end] = mInked[std::size_t(c)];
        for (const auto& [leftFirst, leftEnd] :
             {mInkLeft[std::size_t(c)], mAreaLeft[std::size_t(c)]}) {
            clearColumn(c, std::max(first, leftFirst), std::min(end, leftEnd));
        }
    }
    koru::framework::strokeAntialiasedPolyline(mTraceLayer, mPeakPoints, toDevice, colour);
    koru::framework::fillAntialiasedAreaUnderPolylineAfresh(mTraceLayer, mRMSPoints, toDevice, 0.0,
                                                            fill, mInked, mFilled);
    // What the last picture left outside both the new ink's reach and the new area.
    for (int c = 0; c < columns; ++c) {
        const std::size_t k = std::size_t(c);
        std::pair<int, int> keep[2] = {mInked[k], mFilled[k]};
        for (std::pair<int, int>& rows : keep) {
            if (rows.second <= rows.first) {
                rows = {std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};
            }
        }
        if (keep[1].first < keep[0].first) {
            std::swap(keep[0], keep[1]);
        }
        for (const auto& [leftFirst, leftEnd] : {mInkLeft[k], mAreaLeft[k]}) {
            int y = leftFirst;
            for (const auto& [keepFirst, keepEnd] : keep) {
                clearColumn(c, y, std::min(keepFirst, leftEnd));
                y = std::max(y, keepEnd);
            }
            clearColumn(c, y, leftEnd);
        }
    }
    std::swap(mInkLeft, mInked);
    std::swap(mAreaLeft, mFilled);
}

void KOLevelHistoryAndDistributionView::clearTraceRows(int first, int end) {
    if (end <= first) {
        return;
    }
    std::memset(mTraceLayer.scanLine(first), 0,
                std::size_t(mTraceLayer.bytesPerLine()) * std::size_t(end - first));
}

// The plot rectangle keeps the traces off the labels. With no labels on the right it ends short
// of the view's edge, where the newest value stands: the traces run on to the edge.
QRectF KOLevelHistoryAndDistributionView::traceClip() const {
    QRectF clip = mBackingLayer->plotRect();
    if ((mBackingLayer->labelFlags() & KOLevelHistoryBackingLayer::kLabelsRight) == 0) {
        clip.setRight(mBackingLayer->frame().width());
    }
    return clip;
}

void KOLevelHistoryAndDistributionView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawContent(painter);
}

void KOLevelHistoryAndDistributionView::resizeEvent(QResizeEvent* event) {
    mViewWidth.store(double(width()), std::memory_order_relaxed);
    mViewHeight.store(double(height()), std::memory_order_relaxed);
    mDevicePixelRatio.store(devicePixelRatioF(), std::memory_order_relaxed);
    KOInstrumentBackgroundView::resizeEvent(event);
}
