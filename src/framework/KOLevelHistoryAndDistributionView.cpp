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
#include <tuple>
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
    // A scrolled layer holds its leftmost column at mScroll: it is composited in two pieces.
    const int columns = mTraceLayer.width();
    const double top = double(mTraceRows.first);
    const double rows = double(mTraceRows.second - mTraceRows.first);
    painter.save();
    painter.setClipRect(YUpGeometry::reflected(traceClip(), h));
    for (const auto& [from, to, at] :
         {std::tuple{mScroll, columns, 0}, std::tuple{0, mScroll, columns - mScroll}}) {
        if (to > from) {
            painter.drawImage(
                QRectF(double(at) / ratio, top / ratio, double(to - from) / ratio, rows / ratio),
                mTraceLayer, QRectF(double(from), top, double(to - from), rows));
        }
    }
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
        mShownAlongX = false;
        mScroll = 0;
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
        polylineOf(peak, mPeakPoints);
        polylineOf(rms, mRMSPoints);
        const bool scrolled = mShownAlongX && mShownTransform == toDevice &&
                              mShownColour == colour && scrollTracesAlongX(toDevice, colour, fill);
        if (!scrolled) {
            unscrollTraceLayer();
            drawTracesAlongX(toDevice, colour, fill);
        }
        mScrolledFrames += scrolled ? 1 : 0;
        std::swap(mPeakShown, mPeakPoints);
        std::swap(mRMSShown, mRMSPoints);
        mShownAlongX = true;
        mShownTransform = toDevice;
        mShownColour = colour;
        mTraceRows = rows;
        return;
    }
    mShownAlongX = false;
    unscrollTraceLayer();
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
void KOLevelHistoryAndDistributionView::drawTracesAlongX(const QTransform& toDevice,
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

namespace {

// Past this many values, or a quarter of the width, between two pictures, drawing the whole of
// the new one is as cheap as finding what it shares with the last.
constexpr int kMostScrolledValues = 64;

// Where two pictures of traces along x may differ besides the columns the points that differ
// reach: a stroke inks a column either side of its points, and the reach counts one more.
constexpr int kChangedColumnMargin = 3;

// The points of a trace that stand for values: between its start at the right edge and the
// last value's point again and the close down at the left end.
std::pair<std::size_t, std::size_t> valuePoints(const std::vector<QPointF>& points) {
    if (points.size() < 4) {
        return {0, 0};
    }
    return {1, points.size() - 2};
}

// The stretch of a trace `now` shares with the trace `before` moved left by `shift` points: from
// the newest value `before` has too to the oldest both show, or none when they differ anywhere
// between (other values, another speed or size, a cleared history). Whole pixels only, so that
// the stretch moved covers moved pixels alone.
struct Stretch {
    enum { None, Empty, Shared } kind = None;
    double right = 0.0;
    double left = 0.0;
};

Stretch sharedStretch(const std::vector<QPointF>& now, const std::vector<QPointF>& before,
                      double shift, double ratio) {
    const auto [nowFirst, nowEnd] = valuePoints(now);
    const auto [beforeFirst, beforeEnd] = valuePoints(before);
    if (nowFirst == nowEnd && beforeFirst == beforeEnd) {
        return {Stretch::Empty};
    }
    if (nowFirst == nowEnd || beforeFirst == beforeEnd || now.front() != before.front()) {
        return {};
    }
    const double edge = now.front().x() - shift;
    std::size_t a = nowFirst;
    while (a < nowEnd && now[a].x() > edge) {
        ++a;
    }
    const std::size_t b = beforeFirst;
    std::size_t shared = 0;
    for (; a + shared < nowEnd && b + shared < beforeEnd; ++shared) {
        const QPointF p = now[a + shared];
        const QPointF q = before[b + shared];
        const double device = p.x() * ratio;
        if (p.x() != q.x() - shift || p.y() != q.y() || device != std::floor(device)) {
            break;
        }
    }
    if (shared < 2 || (a + shared < nowEnd && b + shared < beforeEnd)) {
        return {};
    }
    return {Stretch::Shared, now[a].x(), now[a + shared - 1].x()};
}

// The points of a trace whose segments can reach device columns [first, end): a run of them,
// found by halving, as the trace runs along x from right to left.
void partReaching(const std::vector<QPointF>& points, int first, int end, double ratio,
                  std::vector<QPointF>& part) {
    part.clear();
    if (points.size() < 2) {
        return;
    }
    // Segment i joins points i - 1 and i, the left one last.
    const auto leftOfEnd = [&](std::size_t i) {
        return std::floor(points[i].x() * ratio) - kChangedColumnMargin < double(end);
    };
    const auto rightOfFirst = [&](std::size_t i) {
        return std::ceil(points[i - 1].x() * ratio) + kChangedColumnMargin >= double(first);
    };
    std::size_t low = 1;
    std::size_t high = points.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        leftOfEnd(middle) ? high = middle : low = middle + 1;
    }
    const std::size_t from = low;
    high = points.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        rightOfFirst(middle) ? low = middle + 1 : high = middle;
    }
    if (from < low) {
        part.assign(points.begin() + std::ptrdiff_t(from - 1),
                    points.begin() + std::ptrdiff_t(low));
    }
}

} // namespace

// A history that scrolled by whole pixels shows mostly what the last picture showed, moved
// left: that part is moved rather than drawn again, and only the columns at the right edge
// (the new values) and at the left end (where the trace now stops) are drawn, exactly as the
// whole picture draws them. The stroke and the area are the same pixels moved along with their
// points when those lie on whole pixels.
bool KOLevelHistoryAndDistributionView::scrollTracesAlongX(const QTransform& toDevice,
                                                           const QColor& colour,
                                                           const QColor& fill) {
    const double step = scrollStep();
    const double ratio = toDevice.m11();
    const double deviceStep = step * ratio;
    const int columns = mTraceLayer.width();
    if (!(deviceStep > 0.0) || deviceStep != std::floor(deviceStep) || toDevice.m12() != 0.0 ||
        toDevice.m21() != 0.0 || toDevice.dx() != 0.0) {
        return false;
    }
    for (int values = 0; values <= kMostScrolledValues; ++values) {
        const int pixels = int(values * deviceStep);
        if (pixels > columns / 4) {
            return false;
        }
        const double shift = values * step;
        const Stretch peak = sharedStretch(mPeakPoints, mPeakShown, shift, ratio);
        const Stretch rms = peak.kind == Stretch::None
                                ? Stretch{}
                                : sharedStretch(mRMSPoints, mRMSShown, shift, ratio);
        if (rms.kind == Stretch::None) {
            continue;
        }
        double right = std::numeric_limits<double>::infinity();
        double left = -std::numeric_limits<double>::infinity();
        for (const Stretch& stretch : {peak, rms}) {
            if (stretch.kind == Stretch::Shared) {
                right = std::min(right, stretch.right);
                left = std::max(left, stretch.left);
            }
        }
        if (!std::isfinite(right) || !std::isfinite(left)) {
            return false;
        }
        const int changedRight = int(std::floor(right * ratio)) - kChangedColumnMargin;
        const int changedLeft = int(std::ceil(left * ratio)) + kChangedColumnMargin;
        if (changedLeft >= changedRight) {
            return false;
        }
        // The layer's pixels stay where they are: its columns are counted from another one.
        mScroll = (mScroll + pixels) % columns;
        const auto [first, end] = mTraceRows;
        for (auto* rows : {&mInkLeft, &mAreaLeft}) {
            std::move(rows->begin() + pixels, rows->end(), rows->begin());
        }
        drawTraceColumns({0, changedLeft}, first, end, toDevice, colour, fill);
        drawTraceColumns({changedRight, columns}, first, end, toDevice, colour, fill);
        return true;
    }
    return false;
}

// Draws columns of the picture anew over whatever they held in rows [clearFirst, clearEnd),
// outside which they are clear. The columns count from the layer's scroll, so that they may lie
// in two pieces; each is drawn moved by whole pixels, as the picture is.
void KOLevelHistoryAndDistributionView::drawTraceColumns(koru::framework::Columns columns,
                                                         int clearFirst, int clearEnd,
                                                         const QTransform& toDevice,
                                                         const QColor& colour, const QColor& fill) {
    const int width = mTraceLayer.width();
    const int first = std::max(columns.first, 0);
    const int end = std::min(columns.second, width);
    if (first >= end) {
        return;
    }
    const double ratio = toDevice.m11();
    const auto pieces = [&](auto draw) {
        for (const auto& [from, to, moved] :
             {std::tuple{first, std::min(end, width - mScroll), mScroll},
              std::tuple{std::max(first, width - mScroll), end, mScroll - width}}) {
            if (from < to) {
                draw(from + moved, to + moved, toDevice * QTransform::fromTranslate(moved, 0.0),
                     moved);
            }
        }
    };
    pieces([&](int from, int to, const QTransform&, int) {
        for (int y = std::max(clearFirst, 0); y < std::min(clearEnd, mTraceLayer.height()); ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(mTraceLayer.scanLine(y));
            std::fill(line + from, line + to, QRgb(0));
        }
    });
    partReaching(mPeakPoints, first, end, ratio, mPart);
    pieces([&](int from, int to, const QTransform& moved, int) {
        koru::framework::strokeAntialiasedPolyline(mTraceLayer, mPart, moved, colour, {from, to});
    });
    koru::framework::strokeReach(mPart, toDevice, mTraceLayer.size(), mPartRows);
    std::copy(mPartRows.begin() + first, mPartRows.begin() + end, mInkLeft.begin() + first);
    partReaching(mRMSPoints, first, end, ratio, mPart);
    pieces([&](int from, int to, const QTransform& moved, int by) {
        koru::framework::fillAntialiasedAreaUnderPolyline(mTraceLayer, mPart, moved, 0.0, fill,
                                                          {from, to}, &mPartRows);
        std::copy(mPartRows.begin() + from, mPartRows.begin() + to,
                  mAreaLeft.begin() + (from - by));
    });
}

// Puts the layer's leftmost column first again, for drawing that counts columns from 0.
void KOLevelHistoryAndDistributionView::unscrollTraceLayer() {
    if (mScroll == 0) {
        return;
    }
    for (int y = mTraceRows.first; y < mTraceRows.second; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(mTraceLayer.scanLine(y));
        std::rotate(line, line + mScroll, line + mTraceLayer.width());
    }
    mScroll = 0;
}

QImage KOLevelHistoryAndDistributionView::traceLayer() const {
    const std::lock_guard lock(mTraceLock);
    QImage layer = mTraceLayer.copy();
    for (int y = 0; y < layer.height() && mScroll != 0; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(layer.scanLine(y));
        std::rotate(line, line + mScroll, line + layer.width());
    }
    return layer;
}

std::uint64_t KOLevelHistoryAndDistributionView::scrolledFrames() const {
    const std::lock_guard lock(mTraceLock);
    return mScrolledFrames;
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
