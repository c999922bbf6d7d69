/*
 * Draws and animates the bar gauge. A level passed to setFloatLevel is posted to the main thread,
 * where startAnimationOnMainThread runs a QPropertyAnimation on the fillLevel property; its setter
 * stores mValue and repaints. The bounds feed recomputeScale, which keeps k and d so that k *
 * value + d maps the minimum to 0 and the maximum to 1. levelFraction and labels read that
 * mapping, segmentBottoms lays out the column from it, and paintEvent draws the segments in a
 * flipped y-up frame but the labels in Qt's y-down frame.
 */
#include "ZOGaugeView.h"

#include "KOColorAdditions.h"
#include "YUpGeometry.h"
#include "platform/desktop/MainThread.h"
#include "utility/ui/VETextAttributes.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPropertyAnimation>

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>

using koru::framework::YUpGeometry;

namespace {

// Outline and segment geometry in pixels, measured y-up from the widget's bottom-left corner.
constexpr double kOutlineInset = 1.5;
constexpr double kOutlineWidth = 15.0;
constexpr double kOutlineRadius = 3.0;
constexpr double kOutlineLineWidth = 1.5;
constexpr double kSegmentLeft = 3.5;
constexpr double kSegmentWidth = 11.0;
constexpr double kSegmentHeight = 2.0;
constexpr double kSegmentPitch = 3.0;
constexpr double kFirstSegment = 3.0;
constexpr double kTopClearance = 5.0;
constexpr double kLabelLeft = 20.0;

// The rounded outline is inset at top and bottom: for a height of 100 it spans y 1.5 to 98.5,
// which is 97 pixels tall.
QPainterPath outline(double height) {
    QPainterPath path;
    path.addRoundedRect(kOutlineInset, kOutlineInset, kOutlineWidth, height - 2.0 * kOutlineInset,
                        kOutlineRadius, kOutlineRadius);
    return path;
}

} // namespace

ZOGaugeView::ZOGaugeView(QWidget* parent)
    : QWidget(parent), mColor(KOColorAdditions::noBlueColor()),
      mTextDictionary_Small(
          VETextAttributes::fontAttributesDictionaryForSize(kSmallSystemFontSize, mColor)),
      mAnimation(new QPropertyAnimation(this, "fillLevel", this)) {
    // Goes through the setter so that k and d are recomputed from the bounds, not left at their
    // initial values.
    setMaxValue(100.0f);
    mAnimation->setEasingCurve(QEasingCurve::Linear);
    // The height at construction may not be final; resizeEvent rebuilds the path whenever the
    // widget is resized.
    mSurroundingPath = outline(double(height()));
}

void ZOGaugeView::setFloatLevel(float level) {
    // Through our own hand-off, so what the posting thread wrote is published to the main thread
    // in a way the thread checker can see (Qt's queue locks inside an uninstrumented library).
    koru::platform::postToMainThread(this,
                                     [this, level] { startAnimationOnMainThread(double(level)); });
}

void ZOGaugeView::startAnimationOnMainThread(double level) {
    if (std::isnan(level)) {
        return;
    }
    const double range = mMaxValue - mMinValue;
    // With equal bounds there is no range to measure the change against, so the level is set at
    // once.
    if (range == 0.0) {
        setValue(level);
        return;
    }
    // Clamping with min and max keeps this correct when the minimum is set above the maximum.
    const double target =
        std::clamp(level, std::min(mMinValue, mMaxValue), std::max(mMinValue, mMaxValue));
    // The change is a fraction of the range. With a range of 0 to 100, going from 0 to 30 gives
    // 0.3, while a move of 4 gives 0.04 and is ignored.
    const double change = std::fabs(double(float((mValue - target) / range)));
    if (change < kMinimumChange) {
        return;
    }
    // The duration is proportional to the distance. A rise of 0.3 of the range takes 0.3 × 0.3 s =
    // 90 ms, and a fall of the same size takes 0.9 s.
    const double seconds = change * (target > mValue ? mTimeToRise : mTimeToFall);
    mAnimation->stop();
    // Kept at least 1 ms, so a very small change still runs as an animation.
    mAnimation->setDuration(std::max(1, int(std::lround(seconds * 1000.0))));
    // Starts from the current mValue, so a glide that is cut short carries on from where the bar
    // is now.
    mAnimation->setStartValue(mValue);
    mAnimation->setEndValue(target);
    mAnimation->start();
}

// Property writer called by the animation on each frame. Unlike setValue it does not stop the
// animation.
void ZOGaugeView::setFillLevel(double level) {
    mValue = level;
    update();
}

void ZOGaugeView::setValue(double level) {
    if (std::isnan(level)) {
        return;
    }
    // Stopped first; otherwise a running glide would overwrite the new value on its next frame.
    mAnimation->stop();
    mValue = level;
    update();
}

void ZOGaugeView::setMinValue(float value) {
    if (!std::isfinite(value)) {
        return;
    }
    mMinValue = double(value);
    recomputeScale();
}

void ZOGaugeView::setMaxValue(float value) {
    if (!std::isfinite(value)) {
        return;
    }
    mMaxValue = double(value);
    recomputeScale();
}

void ZOGaugeView::recomputeScale() {
    const double range = mMaxValue - mMinValue;
    // k = 0 marks equal bounds, and levelFraction and labels treat that as empty. For bounds 20 to
    // 120: k = 0.01, d = -0.2, and a value of 70 maps to 0.5.
    k = range == 0.0 ? 0.0 : 1.0 / range;
    d = -k * mMinValue;
    update();
}

void ZOGaugeView::setLabelFormatString(const QString& format) {
    mLabelFormatString = format;
    // Setting a format also turns the labels on.
    setShouldDrawLabels(true);
}

void ZOGaugeView::setShouldDrawLabels(bool draw) {
    mShouldDrawLabels = draw;
    update();
}

void ZOGaugeView::setColor(const QColor& colour) {
    mColor = colour;
    // Keeps the label text colour the same as the bar's.
    mTextDictionary_Small.color = colour;
    update();
}

// Off-scale levels behave as the nearest bound: the column is empty or full, never beyond.
double ZOGaugeView::levelFraction() const {
    if (k == 0.0 || !std::isfinite(mValue)) {
        return 0.0;
    }
    return std::clamp(k * mValue + d, 0.0, 1.0);
}

std::vector<double> ZOGaugeView::segmentBottoms(double fraction, double height) {
    std::vector<double> bottoms;
    const double level = fraction * height;
    // The conditions are written as negated > tests so that a NaN height or fraction also returns
    // no segments.
    if (!(level > kFirstSegment) || !(height - kTopClearance > kFirstSegment)) {
        return bottoms;
    }
    // For a height of 100 and a fraction of 0.5, the level is 50 and segments start at y = 3, 6, …
    // 48, giving 16 of them. The top is capped below height − 5 = 95.
    for (double y = kFirstSegment; level > y && height - kTopClearance > y; y += kSegmentPitch) {
        bottoms.push_back(y);
    }
    return bottoms;
}

QString ZOGaugeView::labelText(double value) const {
    try {
        // The format is applied in printf style. A format fmt rejects falls back to the value with
        // no decimals.
        return QString::fromStdString(fmt::sprintf(mLabelFormatString.toStdString(), value));
    } catch (const fmt::format_error&) {
        return QString::fromStdString(fmt::format("{:.0f}", value));
    }
}

std::vector<std::pair<double, QString>> ZOGaugeView::labels() const {
    std::vector<std::pair<double, QString>> result;
    if (!mShouldDrawLabels || mNumberLabels == 0 || k == 0.0) {
        return result;
    }
    const auto count = float(mNumberLabels);
    for (std::uint32_t i = 0; i < mNumberLabels; ++i) {
        // Each label sits at the centre of one of count equal bands. For count 2 the positions are
        // 0.25 and 0.75, which read 25 and 75 on a 0 to 100 scale.
        const float position = float(i) / count + 0.5f / count;
        const double value = (double(position) - d) / k;
        result.emplace_back(double(position) * double(height()), labelText(value));
    }
    return result;
}

void ZOGaugeView::paintEvent(QPaintEvent*) {
    const double h = double(height());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.save();
    // Flipped so that y counts up from the bottom for the outline and segments. The restore before
    // the labels returns to y-down.
    YUpGeometry::flip(painter, h);
    painter.strokePath(mSurroundingPath, QPen(mColor, kOutlineLineWidth));
    for (const double y : segmentBottoms(levelFraction(), h)) {
        painter.fillRect(QRectF(kSegmentLeft, y, kSegmentWidth, kSegmentHeight), mColor);
    }
    painter.restore();
    // A label's line box stands half a font size below its band's centre; text is drawn y-down.
    const double descent = QFontMetricsF(mTextDictionary_Small.font).descent();
    painter.setFont(mTextDictionary_Small.font);
    painter.setPen(mTextDictionary_Small.color);
    for (const auto& [centre, text] : labels()) {
        // The y-up bottom of the line box. h − bottom turns it back into y-down, and subtracting
        // the descent gives the baseline for drawText.
        const double bottom = centre - kSmallSystemFontSize / 2.0;
        painter.drawText(QPointF(kLabelLeft, h - bottom - descent), text);
    }
}

void ZOGaugeView::resizeEvent(QResizeEvent* event) {
    // The outline depends on the height, so it is rebuilt whenever the size changes.
    mSurroundingPath = outline(double(height()));
    QWidget::resizeEvent(event);
}
