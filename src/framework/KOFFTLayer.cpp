/*
 * Draws one spectrum trace per call into a KOGraphicLayer's image, as a line, a filled area,
 * fractional-octave bars or peak markers. The constructor fixes a y mapping from decibels to y-up
 * pixel rows, and mTransform also scales normalised frequency by the layer width. draw takes the
 * trace's lock without waiting. reducedLevels then turns the trace buffer into dB levels under the
 * log-view math's mutex. drawPath writes those levels as polyline points, while drawOctaveBars
 * turns them into pixel rectangles for fillRectangle and, when details are shown, into labels
 * drawn through the painter.
 */
#include "KOFFTLayer.h"

#include "AntialiasedPolyline.h"
#include "KOFFTDrawingData.h"
#include "YUpGeometry.h"
#include "ZOLogViewMath.h"
#include "engine/KOFloatBuffer.h"
#include "engine/SpectrumReductionPlan.h"

#include <QPainterPath>
#include <algorithm>

#include <fmt/format.h>

#include <cmath>
#include <optional>

using koru::framework::strokeAntialiasedPolyline;
using koru::framework::YUpGeometry;

namespace {

// Bar levels outside this dB range, or NaN, are drawn at the trace's base level instead.
constexpr double kHighestBarLevel = 100.0;
constexpr double kLowestBarLevel = -150.0;

// Releases a trace lock taken with TryLock.
class TraceLock {
public:
    // mHeld records whether TryLock succeeded, so the destructor unlocks only a lock this object
    // took.
    explicit TraceLock(KOFFTDrawingData& data) : mData(data), mHeld(data.TryLock()) {}
    ~TraceLock() {
        if (mHeld) {
            mData.Unlock();
        }
    }
    // Copying is deleted so that no second object can unlock the same lock.
    TraceLock(const TraceLock&) = delete;
    TraceLock& operator=(const TraceLock&) = delete;
    bool held() const { return mHeld; }

private:
    KOFFTDrawingData& mData;
    bool mHeld;
};

// The bar level labels use 8-pixel Helvetica with 0.6 pixels of extra space between letters.
QFont barLabelFont() {
    QFont font(QStringLiteral("Helvetica"));
    font.setPixelSize(8);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    return font;
}

// The device rectangle around a polyline's finite points; none without any.
std::optional<QRectF> deviceBounds(const std::vector<QPointF>& points, const QTransform& toDevice) {
    QRectF bounds;
    // first stays true until a finite point seeds the rectangle as a single point; later points
    // only widen it.
    bool first = true;
    for (const QPointF& point : points) {
        const QPointF p = toDevice.map(point);
        // Points mapped to infinity or NaN, for example from an infinite level, are left out so
        // one of them cannot make the rectangle unbounded.
        if (!std::isfinite(p.x()) || !std::isfinite(p.y())) {
            continue;
        }
        if (first) {
            bounds = QRectF(p, p);
            first = false;
            continue;
        }
        bounds.setLeft(std::min(bounds.left(), p.x()));
        bounds.setRight(std::max(bounds.right(), p.x()));
        bounds.setTop(std::min(bounds.top(), p.y()));
        bounds.setBottom(std::max(bounds.bottom(), p.y()));
    }
    if (first) {
        return std::nullopt;
    }
    return bounds;
}

} // namespace

KOFFTLayer::KOFFTLayer(const ZOLogViewMath* math, double width, double height, double lowerMag,
                       double upperMag, double devicePixelRatio)
    : KOGraphicLayer(width, height, devicePixelRatio) {
    // Without log-view math the layer keeps its defaults: identity transform, unit scale and zero
    // width.
    if (math == nullptr) {
        return;
    }
    mUpperMag = upperMag;
    mLowerMag = lowerMag;
    mWidth = width;
    const double span = upperMag - lowerMag;
    // upperMag lands on the top row and lowerMag on row 0. With height 200, lowerMag -120 and
    // upperMag 0, mYScale is 200/120, about 1.667, and mYOffset is 200, so -60 dB maps to row 100.
    // A zero, negative or non-finite span falls back to a scale of height pixels per dB.
    mYScale = (std::isfinite(span) && span > 0.0) ? height / span : height;
    mYOffset = height - upperMag * mYScale;
    // x is scaled by the width, so normalised frequency 0..1 covers the layer; y uses the same
    // scale and offset as yForLevel.
    mTransform = QTransform(mWidth, 0.0, 0.0, mYScale, 0.0, mYOffset);
}

bool KOFFTLayer::fits(double width, double height, double lowerMag, double upperMag,
                      double devicePixelRatio) const {
    // A non-positive ratio is read as 1, as KOGraphicLayer's constructor does, so it can be
    // compared with the stored one; every comparison is exact.
    const double ratio = devicePixelRatio > 0.0 ? devicePixelRatio : 1.0;
    return width == frame().width() && height == frame().height() && lowerMag == mLowerMag &&
           upperMag == mUpperMag && ratio == this->devicePixelRatio() && mWidth == width;
}

void KOFFTLayer::draw(KOFFTDrawingData* data) {
    if (data == nullptr) {
        return;
    }
    // A busy trace is skipped for this frame rather than waited for; the lock is released when
    // this function returns, after drawing.
    const TraceLock lock(*data);
    if (!lock.held()) {
        return;
    }
    const KOFloatBuffer* buffer = data->Buffer();
    if (!data->visible() || buffer == nullptr || data->LogViewMath().numLayerPoints() == 0) {
        return;
    }
    // Octave bars and peak bars share one path; every other mode draws a line or an area.
    const std::uint32_t mode = data->drawMode();
    if (mode == KOFFTDrawingData::kOctaveBars || mode == KOFFTDrawingData::kPeakBars) {
        drawOctaveBars(*buffer, *data);
        return;
    }
    drawPath(*buffer, *data);
}

std::vector<double>& KOFFTLayer::reducedLevels(const KOFloatBuffer& buffer, KOFFTDrawingData& data,
                                               std::uint32_t count) {
    // mLevels is reused between calls, so the returned reference is valid only until the next call
    // resizes it.
    mLevels.resize(count);
    const ZOLogViewMath& math = data.LogViewMath();
    const std::lock_guard lock(math.mutex());
    // bins is half the buffer's length and is passed to the reduction along with the band layout.
    const auto bins = std::int32_t(buffer.Length() / 2);
    data.ReductionPlan().reduce(buffer.Data(), mLevels.data(), data.accumulationMode(),
                                {bins, count, math.nyquist(), math.lowFrequency(),
                                 math.highFrequency(), 1.0 / double(math.bandsPerOctave())});
    const double base = data.offset();
    for (double& level : mLevels) {
        // The reduced values are taken as amplitudes: 1.0 becomes 0 dB and 0.001 becomes -60 dB,
        // while zero gives -inf and a negative value gives NaN, which the next check replaces.
        level = 20.0 * std::log10(level);
        if (!std::isfinite(level)) {
            level = base; // a non-finite point would break the path
        }
    }
    return mLevels;
}

void KOFFTLayer::drawPath(const KOFloatBuffer& buffer, KOFFTDrawingData& data) {
    // There is one point per whole pixel column; a negative or NaN width gives 0 columns.
    const auto columns = std::uint32_t(std::max(0.0, std::trunc(mWidth)));
    // contextWithoutInk is used because the exact reach is added below from the points' bounds.
    QPainter* context = contextWithoutInk();
    if (columns < 2 || context == nullptr || !context->isActive()) {
        return;
    }
    std::vector<double>& levels = reducedLevels(buffer, data, columns);
    const double base = data.offset();
    // Both ends are pinned to the base level so the line starts and ends on the base line and the
    // filled polygon closes along it. The value at columns - 1 is reduced but never drawn. With 5
    // columns the points are (0,base), (0,base), (1,l1), (2,l2), (3,base).
    const std::uint32_t last = columns - 2;
    levels[0] = base;
    levels[last] = base;
    mPoints.clear();
    mPoints.reserve(std::size_t(columns));
    mPoints.emplace_back(0.0, yForLevel(base));
    for (std::uint32_t i = 0; i <= last; ++i) {
        mPoints.emplace_back(double(i), yForLevel(levels[i]));
    }
    QPainter& painter = *context;
    // Ink is recorded before drawing, from the device bounds of the finite points, so clearing and
    // blitting touch only that area.
    if (const std::optional<QRectF> reach = deviceBounds(mPoints, painter.deviceTransform())) {
        addInk(*reach);
    }
    if (data.drawMode() != KOFFTDrawingData::kFilled) {
        // Line mode writes straight into the pixels with the polyline stroker rather than going
        // through the painter.
        strokeAntialiasedPolyline(pixels(), mPoints, painter.deviceTransform(), data.Color());
        return;
    }
    QPainterPath path;
    path.addPolygon(QPolygonF(QList<QPointF>(mPoints.begin(), mPoints.end())));
    // save and restore put back the layer's aliased render hint after this antialiased fill.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillPath(path, data.Color());
    painter.restore();
}

void KOFFTLayer::drawOctaveBars(const KOFloatBuffer& buffer, KOFFTDrawingData& data) {
    if (!drawable()) {
        return;
    }
    const ZOLogViewMath& math = data.LogViewMath();
    const std::lock_guard lock(math.mutex());
    // The band list is used while this scope holds the math object's mutex.
    const std::vector<KOFFTLayerOctave>& bands = math.octaves();
    if (bands.empty()) {
        return;
    }
    std::vector<double>& levels = reducedLevels(buffer, data, std::uint32_t(bands.size()));
    const double base = data.offset();
    const bool markers = data.drawMode() == KOFFTDrawingData::kPeakBars;
    // Filled here rather than by the painter, which would hand the tall bars to its thread pool;
    // given to the layer as pixel rectangles, so that a frame of bars alone redraws only what
    // moved.
    const QTransform toDevice = deviceTransform();
    const QSize size = pixelSize();
    const QRgb colour = koru::framework::premultipliedSolid(data.Color());
    for (std::size_t k = 0; k < bands.size(); ++k) {
        double& level = levels[k];
        // The negated test also catches NaN. Bands with no bins are pinned to base as well, which
        // also hides their label.
        if (!(level <= kHighestBarLevel && level >= kLowestBarLevel) || bands[k].binCount == 0) {
            level = base;
        }
        const double x = bands[k].xL;
        const double w = bands[k].xR - bands[k].xL;
        // A peak marker is 2/mYScale dB tall, which is 2 pixel rows after the y scale. A bar runs
        // from base to its level, so a level below base gives a negative height.
        const QRectF bar =
            markers ? QRectF(x, level, w, 2.0 / mYScale) : QRectF(x, base, w, level - base);
        // Each bar goes through mTransform into layer units, then through the device transform
        // into whole pixels.
        fillRectangle(koru::framework::aliasedRectanglePixels(bar, mTransform, toDevice, size),
                      colour);
    }
    if (data.showDetails()) {
        drawBarLabels(data, levels);
    }
}

// Unlike drawOctaveBars, the rectangle here is already in the context's coordinates, so only the
// device transform applies.
void KOFFTLayer::fillBar(const QRectF& bar, const QColor& colour) {
    if (!drawable()) {
        return;
    }
    fillRectangle(
        koru::framework::aliasedRectanglePixels(bar, QTransform(), deviceTransform(), pixelSize()),
        koru::framework::premultipliedSolid(colour));
}

void KOFFTLayer::drawBarLabels(KOFFTDrawingData& data, const std::vector<double>& levels) {
    const std::vector<KOFFTLayerOctave>& bands = data.LogViewMath().octaves();
    const double base = data.offset();
    const bool markers = data.drawMode() == KOFFTDrawingData::kPeakBars;
    const QFont font = barLabelFont();
    const QColor fill = QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.9f);
    const QPen stroke(QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.7f), 0.0);
    // Text reaches wherever its glyphs do: the whole layer counts as drawn on.
    QPainter& painter = *context();
    for (std::size_t k = 0; k < bands.size(); ++k) {
        const double height = levels[k] - base;
        if (height == 0.0) {
            continue; // nothing measured in this band
        }
        // Every label shows the band's level above the base, over the middle of its own bar.
        const QString text = QString::fromStdString(fmt::format("{:.0f}", height));
        // Band edges are normalised, so the centre is scaled by the width to get pixels.
        const double centre = (bands[k].xL + bands[k].xR) / 2.0 * mWidth;
        const double top = yForLevel(levels[k]) + (markers ? 2.0 : 0.0);
        // A marker's top is 2 rows above its level. In y-up rows, a positive height puts the label
        // 1 row above the top, and a negative one puts it 10 rows below.
        const double y = height >= 0.0 ? top + 1.0 : top - 10.0;
        // The text is centred by shifting it left by half its advance.
        const double advance = YUpGeometry::textAdvance(text, font);
        YUpGeometry::fillText(painter, text, font, {centre - advance / 2.0, y}, fill, stroke);
    }
}
