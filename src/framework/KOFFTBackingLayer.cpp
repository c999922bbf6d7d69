/*
 * Paints a logarithmic plot's grid once, at construction, into the layer's image. Frequency lines
 * and their labels go along the top, then decibel lines with labels right-aligned to the margin.
 * The constructor draws the frequency lines across the full width first, then moves the plot
 * rectangle right by the margin and down by the label height. composeOpaqueBackground later
 * flattens the mostly transparent grid onto a solid colour, kept in the caller's picture until
 * that colour changes.
 */
#include "KOFFTBackingLayer.h"

#include "YUpGeometry.h"
#include "ZOLogViewMath.h"
#include "platform/defaults/UserDefaults.h"
#include "utility/KOString.h"

#include <QPainterPath>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

using koru::framework::YUpGeometry;

namespace {

// One decade of line frequencies, as the labels have always been computed (float steps).
constexpr std::array<double, 10> kThirdOctaves = {1.0, 1.25, double(1.6f), 2.0, 2.5, double(3.15f),
                                                  4.0, 5.0,  double(6.3f), 8.0};
// The top decade is 10^12; the walk stops sooner, once a decade reaches the plot's upper
// frequency.
constexpr int kLastDecade = 12;
constexpr double kLineWidth = 0.5;
// One decibel line per 25 units of height.
constexpr double kDecibelLineSpacing = 25.0;
// Dash 1 on, 3 off in layer units. Qt counts dashes in pen widths, but never in less than one
// unit, so at the half-unit line width these are units already.
const QList<qreal> kDash = {1.0, 3.0};

bool thirdOctaveDetailsAllowedByUser() {
    // Read on each build, so a change to the setting applies to the next grid made.
    return koru::platform::UserDefaults::standardUserDefaults().boolForKey(
        KOFFTBackingLayer::kAllowThirdOctaveDetailsKey);
}

} // namespace

KOFFTBackingLayer::KOFFTBackingLayer(const QRectF& rect, double devicePixelRatio)
    : KOGraphicLayer(rect, devicePixelRatio), mPlotRect(rect),
      mStroke(QColor::fromRgbF(0.6f, 0.6f, 0.6f, 0.5f)),
      mFill(QColor::fromRgbF(0.7f, 0.7f, 0.7f, 0.8f)) {
    // A plain layer draws without antialiasing; the grid constructor turns it on only inside its
    // save and restore.
    if (context() != nullptr) {
        context()->setRenderHint(QPainter::Antialiasing, false);
    }
}

KOFFTBackingLayer::KOFFTBackingLayer(double width, double height, double devicePixelRatio)
    : KOFFTBackingLayer(QRectF(0.0, 0.0, width, height), devicePixelRatio) {}

KOFFTBackingLayer::KOFFTBackingLayer(const ZOLogViewMath& math, double width, double height,
                                     double lowerMag, double upperMag, double devicePixelRatio,
                                     std::optional<bool> allowThirdOctaveDetails)
    : KOFFTBackingLayer(QRectF(0.0, 0.0, width, height), devicePixelRatio) {
    // Equal bounds have no decibel scale, so no margin is kept and frequency lines may start right
    // after x = 0.
    mMargin = lowerMag == upperMag ? 0.0 : kMargin;
    mFont = QFont(QStringLiteral("Helvetica"));
    mFont.setPixelSize(9);
    mFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
    // Details need both a width over 820 and permission; an explicit argument overrides the user's
    // setting.
    const bool details = width > kThirdOctaveDetailsMinimumWidth &&
                         (allowThirdOctaveDetails.has_value() ? *allowThirdOctaveDetails
                                                              : thirdOctaveDetailsAllowedByUser());
    // Without a context nothing is drawn and the plot rectangle is not moved, but the margin and
    // font are already set.
    if (context() == nullptr) {
        return;
    }
    QPainter& painter = *context();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    drawFrequencyLines(math, details);
    mPlotRect.translate(mMargin, kFrequencyLabelHeight);
    drawDecibelLines(lowerMag, upperMag);
    painter.restore();
}

void KOFFTBackingLayer::drawFrequencyLines(const ZOLogViewMath& math, bool details) {
    const double upper = math.highFrequency();
    // Written as a negated comparison so that NaN is rejected too.
    if (!(upper > 1.0)) {
        return;
    }
    const double width = frame().width();
    for (int decade = 0; decade <= kLastDecade; ++decade) {
        const double scale = std::pow(10.0, decade);
        for (std::size_t j = 0; j < kThirdOctaves.size(); ++j) {
            const double hertz = kThirdOctaves[j] * scale;
            const double x = math.frequencyToPosition(hertz) * width;
            // Lines at or left of the margin are skipped, leaving that column to the decibel
            // labels; up to one unit past the right edge is kept so a line that ceil pushes onto
            // the edge still draws.
            if (x <= mMargin || x > width + 1.0) {
                continue;
            }
            // Counting steps across decades, every third step is an octave: 1, 2, 4 and 8 Hz
            // (steps 0, 3, 6, 9) are octaves, 10 Hz (step 10) is not, and 16 Hz (step 12) is.
            const bool octave = (10 * decade + int(j)) % 3 == 0;
            // Rounding up and adding 0.5 centres the half-unit line on a pixel.
            drawFrequencyLine(std::ceil(x) + 0.5, octave,
                              KOString::stringWithFrequency(float(hertz)), details);
        }
        // Example: with an upper frequency of 20000, decade 3 ends at 8000 and the walk goes on;
        // decade 4 ends at 80000, so the walk stops after it.
        if (!(upper > kThirdOctaves.back() * scale)) {
            break;
        }
    }
}

void KOFFTBackingLayer::drawFrequencyLine(double x, bool octave, const QString& label,
                                          bool details) {
    QPainter& painter = *context();
    QPen pen(mStroke, kLineWidth);
    const double height = frame().height();
    // Octave lines are solid, run the full height and always carry a label to their right;
    // third-octave lines are dashed, start below the label row and are labelled only when details
    // are on.
    if (octave) {
        drawLabel(label, {x + 2.0, 2.0});
        painter.setPen(pen);
        painter.drawLine(QPointF(x, 0.0), QPointF(x, height));
        return;
    }
    if (details) {
        drawLabel(label, {x, 2.0});
    }
    pen.setDashPattern(kDash);
    painter.setPen(pen);
    painter.drawLine(QPointF(x, kFrequencyLabelHeight), QPointF(x, height));
}

void KOFFTBackingLayer::drawDecibelLines(double lowerMag, double upperMag) {
    // Equal, reversed or non-finite bounds have no scale to draw (and would never end the walk).
    if (!std::isfinite(lowerMag) || !std::isfinite(upperMag) || !(upperMag > lowerMag)) {
        return;
    }
    const double width = frame().width();
    const double height = frame().height();
    const double range = upperMag - lowerMag;
    // Example: a height of 200 gives 8 lines; a 60 dB range then steps by ceil(7.5) = 8 dB.
    const double lines = std::trunc(height / kDecibelLineSpacing);
    // Under 25 pixels there is room for one line only.
    const double step =
        lines > 0.0 ? std::ceil(range / lines) : std::numeric_limits<double>::infinity();
    // Rounding to float first keeps a bound like -90.0000001 at -90 rather than letting floor make
    // it -91.
    const double start = std::floor(float(lowerMag));
    // Together with offset this maps upperMag to the top (height) and lowerMag to 0, y up: with
    // -100..0 dB and a height of 200, scale is 2, offset is 200, and -60 dB lands at y 80.5.
    const double scale = height / range;
    const double offset = height - upperMag * scale;
    QPainter& painter = *context();
    QPen pen(mStroke, kLineWidth);
    pen.setDashPattern(kDash);
    for (double level = start; level < upperMag; level += step) {
        const double y = std::round(level * scale + offset) + 0.5;
        painter.setPen(pen);
        painter.drawLine(QPointF(0.0, y), QPointF(width, y));
        const QString label = QString::fromStdString(fmt::format("{:.0f}dB", level));
        // The label ends at the margin, so it is right-aligned in the margin column.
        drawLabel(label, {mMargin - YUpGeometry::textAdvance(label, mFont), y + 2.0});
    }
}

void KOFFTBackingLayer::drawLabel(const QString& text, QPointF bottomLeft) {
    YUpGeometry::fillText(*context(), text, mFont, bottomLeft, mFill);
}

void KOFFTBackingLayer::composeOpaqueBackground(QImage& picture, QColor& colour,
                                                const QColor& backing) {
    // The picture is reused when it was already made for this backing colour; a null picture is
    // always rebuilt.
    if (!picture.isNull() && colour == backing)
        return;
    const QImage& grid = image();
    // RGB32 holds no alpha, so the composed picture is opaque.
    picture = QImage(grid.size(), QImage::Format_RGB32);
    picture.setDevicePixelRatio(grid.devicePixelRatio());
    picture.fill(backing);
    QPainter composer(&picture);
    // The layer is drawn in y-up units, so the composer is flipped over the frame height before it
    // draws.
    YUpGeometry::flip(composer, frame().height());
    drawAtPoint(composer, 0.0, 0.0);
    // Recorded only after composing, so the next call with the same backing returns early.
    colour = backing;
}
