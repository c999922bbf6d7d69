/*
 * Draws one transfer measurement's magnitude, phase and coherence traces with a KOFFTLayer's
 * painter. draw takes each trace's lock with a try-lock and skips a trace for this frame when its
 * lock is busy. The magnitude also needs the coherence buffer, because bandValue weights each bin
 * by its coherence so that poorly coherent parts fade out. Magnitude is drawn as a smooth curve or
 * as octave bars over the axis's layer points. Phase and coherence are first resampled by
 * interpolateOnAxis into the shared mValues scratch vector. The coherence backdrop is painted at
 * most once per instance.
 */
#include "analysers/ui/KOTransferLayer.h"

#include "engine/KOFloatBuffer.h"
#include "framework/KOFFTDrawingData.h"
#include "framework/KOFFTLayer.h"
#include "framework/YUpGeometry.h"
#include "framework/ZOLogViewMath.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

using koru::framework::YUpGeometry;

namespace {

constexpr double kDecibelFloor = -144.0;

// Scoped try-lock: it never blocks, and the destructor unlocks only when TryLock succeeded.
// Copying is deleted so that one acquisition is never released twice.
class TraceLock {
public:
    explicit TraceLock(KOFFTDrawingData& data) : mData(data), mHeld(data.TryLock()) {}
    ~TraceLock() {
        if (mHeld)
            mData.Unlock();
    }
    TraceLock(const TraceLock&) = delete;
    TraceLock& operator=(const TraceLock&) = delete;
    bool held() const { return mHeld; }

private:
    KOFFTDrawingData& mData;
    bool mHeld;
};

// The label font for the bar values (9 pt) and the coherence caption (10 pt), with 0.6 points of
// extra letter spacing.
QFont labelFont(int points) {
    QFont font(QStringLiteral("Helvetica"));
    font.setPointSize(points);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    return font;
}

// The magnitude in decibels, read without converting the model's buffer in place (the export
// copies it meanwhile under the model lock).
double decibels(const KOFloatBuffer& magnitude, std::uint32_t index) {
    const double value = magnitude.Data()[index];
    // Buffers flagged as decibels are used as they are; otherwise the value is treated as a power
    // ratio, so 100 gives 20 dB. A zero gives -inf and a negative value gives NaN, and both fall
    // to kDecibelFloor.
    const double level = magnitude.IsDecibel() ? value : 10.0 * std::log10(value);
    return std::isfinite(level) ? level : kDecibelFloor;
}

} // namespace

// Coherence-weighted mean level over bins [first, first + count), cut at the end of the shorter
// buffer. Bins whose coherence is not above zero (NaN included) are left out of the mean but still
// count in the divisor of the weight. For example, -6 dB and 0 dB at coherence 1 and 0.5 give (-6
// + 0) / 1.5 = -4 dB with weight 1.5 / 2 = 0.75. The offset is added before the sign is flipped.
KOTransferLayer::Band KOTransferLayer::bandValue(const KOFloatBuffer& magnitude,
                                                 const KOFloatBuffer& coherence,
                                                 std::uint32_t first, std::uint32_t count,
                                                 double offset, bool invert) {
    const std::uint32_t end = std::min({first + count, magnitude.Length(), coherence.Length()});
    double weighted = 0.0;
    double weights = 0.0;
    for (std::uint32_t i = first; i < end; ++i) {
        const double c = coherence.Data()[i];
        if (!(c > 0.0))
            continue;
        weighted += decibels(magnitude, i) * c;
        weights += c;
    }
    Band band;
    band.value = weighted / weights; // NaN without coherence
    band.weight = count > 0 ? weights / double(count) : 0.0;
    if (offset != 0.0)
        band.value += offset;
    if (invert)
        band.value = -band.value;
    // A NaN mean, which happens when no bin has coherence, or a level beyond kLevelLimit fails
    // this test. The band then sits at the offset with weight 0, which draws it fully transparent.
    if (!(std::abs(band.value) <= kLevelLimit)) {
        band.value = offset;
        band.weight = 0.0;
    }
    return band;
}

KOTransferLayer::KOTransferLayer(KOFFTLayer& layer, double height)
    : mLayer(layer), mHeight(height), mWidth(layer.width()) {}

// Maps -kPhaseRange..kPhaseRange linearly onto 0..mHeight, so a phase of zero lands at mid-height.
double KOTransferLayer::yForPhase(double radians) const {
    return (radians + kPhaseRange) * mHeight / (2.0 * kPhaseRange);
}

// Coherence 0..1 maps to a strip 0.15 of the height tall that ends 20 points short of the full
// height; a height of 400 gives 320 to 380.
double KOTransferLayer::yForCoherence(double coherence) const {
    return 0.85 * mHeight - 20.0 + coherence * 0.15 * mHeight;
}

void KOTransferLayer::draw(KOFFTDrawingData& magnitude, KOFFTDrawingData& phase,
                           KOFFTDrawingData& coherence) {
    if (mLayer.context() == nullptr || !mLayer.context()->isActive() || mWidth < 2.0)
        return;
    // The coherence buffer is read as weights while the magnitude is drawn: hold its lock too.
    if (magnitude.visible()) {
        // Both locks are held to the end of this block, so the coherence lock is free again before
        // the coherence trace takes it below. If either try-lock fails, the magnitude is skipped
        // for this frame rather than waited for.
        const TraceLock magnitudeLock(magnitude);
        const TraceLock coherenceLock(coherence);
        const KOFloatBuffer* weights = coherence.Buffer();
        if (magnitudeLock.held() && coherenceLock.held() && magnitude.Buffer() != nullptr &&
            weights != nullptr && magnitude.LogViewMath().numLayerPoints() > 0) {
            const std::uint32_t mode = magnitude.drawMode();
            if (mode == KOFFTDrawingData::kOctaveBars || mode == KOFFTDrawingData::kPeakBars)
                drawMagnitudeBars(magnitude, *weights);
            else
                drawMagnitude(magnitude, *weights);
        }
    }
    if (phase.visible()) {
        const TraceLock lock(phase);
        if (lock.held() && phase.Buffer() != nullptr)
            drawPhase(phase);
    }
    if (coherence.visible()) {
        const TraceLock lock(coherence);
        if (lock.held() && coherence.Buffer() != nullptr)
            drawCoherence(coherence);
    }
}

void KOTransferLayer::drawMagnitude(KOFFTDrawingData& data, const KOFloatBuffer& coherence) {
    const KOFloatBuffer& magnitude = *data.Buffer();
    const ZOLogViewMath& axis = data.LogViewMath();
    const std::lock_guard axisLock(axis.mutex());
    const std::vector<KOFFTLayerPoint>& points = axis.layerPoints();
    const std::size_t count = points.size();
    if (count < 2)
        return;
    const double offset = data.offset();
    mValues.resize(count);
    mWeights.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t first = points[k].bin;
        // Each point averages the bins from its own bin up to the next point's bin, and always at
        // least one bin. Points at bins 10 and 14 cover bins 10 to 13, and the last point takes
        // only its own bin.
        const std::uint32_t bins = k + 1 < count ? std::max(1u, points[k + 1].bin - first) : 1u;
        const Band band = bandValue(magnitude, coherence, first, bins, offset, data.invert());
        mValues[k] = band.value;
        mWeights[k] = band.weight;
    }
    const double w = mWidth;
    // The closing baseline is the zero level for the filled shape; in the other modes this path is
    // not painted.
    const double y0 = mLayer.yForLevel(data.drawMode() == KOFFTDrawingData::kFilled ? 0.0 : 100.0);
    // The outline starts 1 point left of the plot and ends 2 points right of it, which keeps its
    // closing edges out of view.
    QPainterPath path(QPointF(-1.0, y0));
    path.lineTo(points[0].x * w, mLayer.yForLevel(mValues[0]));
    double previousSlope = 0.0;
    // Each segment is a cubic with both control points at the horizontal midpoint. The control
    // leaving a point is raised by the previous half-step and the control arriving is lowered by
    // this one, so the handles on either side of a point mirror each other. Levels 0, 10, 10 give
    // controls 0 and 5, then 15 and 10.
    for (std::size_t k = 0; k + 1 < count; ++k) {
        const double slope = (mValues[k + 1] - mValues[k]) / 2.0;
        const double middle = (points[k].x + points[k + 1].x) / 2.0 * w;
        path.cubicTo(middle, mLayer.yForLevel(mValues[k] + previousSlope), middle,
                     mLayer.yForLevel(mValues[k + 1] - slope), points[k + 1].x * w,
                     mLayer.yForLevel(mValues[k + 1]));
        previousSlope = slope;
    }
    path.lineTo(w + 2.0, y0);
    path.closeSubpath();

    const QColor colour = data.Color();
    // A horizontal gradient with one stop per point. Each stop's alpha is the colour's alpha times
    // the point's weight clamped to 0..1, so low-coherence stretches fade; the right edge ends
    // transparent.
    QLinearGradient gradient(0.0, 0.0, w, 0.0);
    for (std::size_t k = 0; k < count; ++k) {
        QColor stop = colour;
        stop.setAlphaF(float(std::clamp(mWeights[k], 0.0, 1.0) * colour.alphaF()));
        gradient.setColorAt(std::clamp(points[k].x, 0.0, 1.0), stop);
    }
    QColor clear = colour;
    clear.setAlphaF(0.0f);
    gradient.setColorAt(1.0, clear);

    QPainter& painter = *mLayer.context();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (data.drawMode() == KOFFTDrawingData::kFilled) {
        painter.fillPath(path, QBrush(gradient));
    } else {
        // Only the curve: the closing edges along y0 lie outside the plot or on its floor line.
        QPainterPath curve;
        curve.moveTo(points[0].x * w, mLayer.yForLevel(mValues[0]));
        previousSlope = 0.0;
        for (std::size_t k = 0; k + 1 < count; ++k) {
            const double slope = (mValues[k + 1] - mValues[k]) / 2.0;
            const double middle = (points[k].x + points[k + 1].x) / 2.0 * w;
            curve.cubicTo(middle, mLayer.yForLevel(mValues[k] + previousSlope), middle,
                          mLayer.yForLevel(mValues[k + 1] - slope), points[k + 1].x * w,
                          mLayer.yForLevel(mValues[k + 1]));
            previousSlope = slope;
        }
        painter.strokePath(curve, QPen(QBrush(gradient), 2.0));
    }
    painter.restore();
}

// One bar per non-empty octave band, with level and weight taken from bandValue over the band's
// bins and opacity following the weight. In peak mode only a 2-point mark at the level is drawn.
void KOTransferLayer::drawMagnitudeBars(KOFFTDrawingData& data, const KOFloatBuffer& coherence) {
    const KOFloatBuffer& magnitude = *data.Buffer();
    const ZOLogViewMath& axis = data.LogViewMath();
    const std::lock_guard axisLock(axis.mutex());
    const std::vector<KOFFTLayerOctave>& bands = axis.octaves();
    const double offset = data.offset();
    // Bars stand on the offset line: with an offset the whole curve moves, its floor with it.
    const double base = offset;
    const bool marks = data.drawMode() == KOFFTDrawingData::kPeakBars;
    const QColor colour = data.Color();
    const QFont font = labelFont(9);
    QPainter& painter = *mLayer.context();
    for (const KOFFTLayerOctave& octave : bands) {
        if (octave.binCount == 0)
            continue;
        const Band band = bandValue(magnitude, coherence, octave.firstBin, octave.binCount, offset,
                                    data.invert());
        const double x = octave.xL * mWidth;
        const double width = (octave.xR - octave.xL) * mWidth;
        const double top = mLayer.yForLevel(band.value);
        // min and abs let a bar grow either way from the offset line, so a band below the offset
        // hangs beneath it.
        const QRectF bar = marks ? QRectF(x, top, width, 2.0)
                                 : QRectF(x, std::min(top, mLayer.yForLevel(base)), width,
                                          std::abs(top - mLayer.yForLevel(base)));
        QColor fill = colour;
        fill.setAlphaF(float(std::clamp(band.weight, 0.0, 1.0) * colour.alphaF()));
        mLayer.fillBar(bar, fill);
        // Labels appear only where the weight is above 0.2, as whole decibels centred on the bar.
        // y is shifted +1 for non-negative levels and -10 for negative ones.
        if (data.showDetails() && band.weight > 0.2) {
            const QString text = QString::fromStdString(fmt::format("{:.0f}", band.value));
            const double advance = YUpGeometry::textAdvance(text, font);
            const double y = band.value >= 0.0 ? top + 1.0 : top - 10.0;
            YUpGeometry::fillText(painter, text, font, {x + width / 2.0 - advance / 2.0, y},
                                  QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.9f));
        }
    }
}

// Resamples the buffer onto count evenly spaced axis positions p = i / count, using the axis's bin
// positions as x. Only bins 1 up to min(half the buffer length, number of positions) are read.
// Without positions, or with fewer than two bins, the output stays all zero. bin only moves
// forward, so the positions are taken to ascend.
void KOTransferLayer::interpolateOnAxis(const KOFloatBuffer& buffer, KOFFTDrawingData& data,
                                        int count, std::vector<double>& out) {
    out.assign(std::size_t(count), 0.0);
    const ZOLogViewMath& axis = data.LogViewMath();
    const KOFloatBuffer* positions = axis.binPositions();
    if (positions == nullptr)
        return;
    const std::uint32_t bins = std::min(buffer.Length() / 2, positions->Length());
    if (bins < 2)
        return;
    const float* x = positions->Data();
    const float* v = buffer.Data();
    std::uint32_t bin = 1;
    for (int i = 0; i < count; ++i) {
        const double p = double(i) / double(count);
        while (bin + 1 < bins && x[bin + 1] <= p)
            ++bin;
        const double x0 = x[bin];
        const double x1 = bin + 1 < bins ? x[bin + 1] : x0;
        const double v0 = v[bin];
        const double v1 = bin + 1 < bins ? v[bin + 1] : v0;
        // t is clamped, so positions before bin 1 take bin 1's value and positions past the last
        // bin take the last value. For example, x 0.2 and 0.4 holding 1 and 3 give 2 at p = 0.3.
        const double t = x1 > x0 ? std::clamp((p - x0) / (x1 - x0), 0.0, 1.0) : 0.0;
        const double value = v0 + (v1 - v0) * t;
        out[std::size_t(i)] = std::isfinite(value) ? value : 0.0;
    }
}

// Averages each run of kPhasePositions / kPhasePoints resampled values into one vertex, giving
// kPhasePoints - 1 vertices at x = (k + 1) / kPhasePoints of the width.
void KOTransferLayer::drawPhase(KOFFTDrawingData& data) {
    const KOFloatBuffer& phase = *data.Buffer();
    // The axis mutex is held while interpolateOnAxis reads the bin positions.
    const std::lock_guard axisLock(data.LogViewMath().mutex());
    interpolateOnAxis(phase, data, kPhasePositions, mValues);
    const int group = kPhasePositions / kPhasePoints;
    const double offset = data.offset();
    QPainterPath path(QPointF(0.0, yForPhase(offset)));
    for (int k = 0; k < kPhasePoints - 1; ++k) {
        double sum = 0.0;
        for (int i = 0; i < group; ++i)
            sum += mValues[std::size_t(k * group + i)];
        double y = sum / group;
        // The first and last vertices are pinned to the offset line, like the start point, so the
        // filled shape closes along it.
        if (k == 0 || k == kPhasePoints - 2)
            y = offset;
        path.lineTo(double(k + 1) / kPhasePoints * mWidth, yForPhase(y));
    }
    QPainter& painter = *mLayer.context();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (data.drawMode() == KOFFTDrawingData::kFilled)
        painter.fillPath(path, data.Color());
    else
        painter.strokePath(path, QPen(data.Color(), 1.0));
    painter.restore();
}

// Paints the dark strip, its 0 and 1 lines and a caption turned 90 degrees near the right edge,
// only on the first call per instance.
void KOTransferLayer::drawCoherenceBackground() {
    if (mCoherenceBackground)
        return;
    mCoherenceBackground = true;
    QPainter& painter = *mLayer.context();
    const double bottom = yForCoherence(0.0);
    const double top = yForCoherence(1.0);
    painter.fillRect(QRectF(0.0, bottom, mWidth, top - bottom), QColor::fromRgbF(0, 0, 0, 0.5f));
    const QPen line(QColor::fromRgbF(1, 1, 1, 0.9f), 1.0);
    painter.setPen(line);
    painter.drawLine(QPointF(0.0, bottom), QPointF(mWidth, bottom));
    painter.drawLine(QPointF(0.0, top), QPointF(mWidth, top));
    painter.save();
    painter.translate(mWidth - 2.0, bottom + 10.0);
    painter.rotate(90.0);
    YUpGeometry::fillText(painter, QStringLiteral("Coherence"), labelFont(10), QPointF(0.0, 0.0),
                          QColor::fromRgbF(1, 1, 1, 0.9f),
                          QPen(QColor::fromRgbF(1, 1, 1, 0.7f), 0.0));
    painter.restore();
}

// Takes one sample per whole point of width, at x = 0, 1, 2 and so on, clamped to 0..1 so the
// trace stays inside the strip drawn first.
void KOTransferLayer::drawCoherence(KOFFTDrawingData& data) {
    drawCoherenceBackground();
    const auto count = int(std::floor(mWidth));
    const std::lock_guard axisLock(data.LogViewMath().mutex());
    interpolateOnAxis(*data.Buffer(), data, count, mValues);
    QPainterPath path;
    for (int i = 0; i < count; ++i) {
        const QPointF point(double(i),
                            yForCoherence(std::clamp(mValues[std::size_t(i)], 0.0, 1.0)));
        if (i == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    QPainter& painter = *mLayer.context();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.strokePath(path, QPen(data.Color(), 1.0));
    painter.restore();
}
