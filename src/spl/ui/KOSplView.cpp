/*
 * Draws the SPL meter's read-out: a gauge at the left and, right of it, the level, the settings
 * line, AVG, peak and LEQ, with an "UNCALIBRATED" mark in the largest free room while
 * uncalibrated. KOSplViewBase keeps the values, the outage, speed, weighting and the cached info
 * string under mValueLock; each setter changes them there and then marks the view dirty for the
 * next redraw. KOSplView adds the LEQ run-time and next-reset strings and the calibration flag.
 * readingLines copies all shown state in one lock and yields each line's text, anchor and font;
 * painting, readingRects and uncalibratedRect all derive from it, so the drawn and reported boxes
 * agree.
 */
#include "spl/ui/KOSplView.h"

#include "framework/KOColorAdditions.h"
#include "framework/ZOGaugeView.h"
#include "spl/KOSPLData.h"
#include "utility/KOString.h"
#include "utility/ui/VEStringDrawing.h"
#include "utility/ui/VETextAttributes.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPointer>
#include <QSizeF>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

// --- KOSplViewBase -------------------------------------------------------------------------------

KOSplViewBase::KOSplViewBase(QWidget* parent) : KOInstrumentBackgroundView(parent) {}

// Below range is only shown for a calibrated meter: uncalibrated levels are relative to full
// scale, so their read-out shows the level and never the below-range word.
void KOSplViewBase::setData(const KOSPLData& data, bool calibrated) {
    Values values;
    data.GetValues(values.primary, values.avg, values.peak, values.leq);
    values.prediction = data.PredictedLeq();
    values.belowRange = calibrated && data.BelowRange();
    setValues(values);
}

// The values are swapped under the lock; the gauge is moved and the redraw requested after it is
// released.
void KOSplViewBase::setValues(const Values& values) {
    {
        const std::lock_guard lock(mValueLock);
        mValues = values;
    }
    if (mGaugeView)
        mGaugeView->setFloatLevel(values.primary);
    setViewIsDirty();
}

// An unchanged outage returns early and asks for no redraw. When the channel comes back the gauge
// is left where it is; the next setValues moves it to the level again.
void KOSplViewBase::setInputOutage(ChannelOutage outage) {
    const bool away = outage.any();
    {
        const std::lock_guard lock(mValueLock);
        if (mInputOutage == outage)
            return;
        mInputOutage = outage;
    }
    if (away && mGaugeView)
        mGaugeView->setFloatLevel(-144.0f);
    setViewIsDirty();
}

// Returns the attributes unchanged when the text already fits or the width is not positive.
// Otherwise it estimates the size in proportion and steps down by one: text 200 wide at size 40
// into 100 starts at floor(40 * 100 / 200) = 20, then 19, 18... until it fits or reaches 1.
VETextAttributes KOSplViewBase::fittedTo(const VETextAttributes& attributes, const QString& text,
                                         double width) {
    const double wide = QFontMetricsF(attributes.font).horizontalAdvance(text);
    if (!(wide > width) || width <= 0.0)
        return attributes;
    VETextAttributes fitted = attributes;
    const double size =
        fitted.font.pixelSize() > 0 ? fitted.font.pixelSize() : fitted.font.pointSizeF();
    // Glyph widths do not scale exactly with the size (hinting): step down from the estimate
    // until the text really fits.
    const bool pixels = fitted.font.pixelSize() > 0;
    for (double smaller = std::max(1.0, std::floor(size * width / wide));; smaller -= 1.0) {
        if (pixels)
            fitted.font.setPixelSize(int(smaller));
        else
            fitted.font.setPointSizeF(smaller);
        if (smaller <= 1.0 || QFontMetricsF(fitted.font).horizontalAdvance(text) <= width)
            return fitted;
    }
}

// The outage outranks a below-range reading, which outranks the level itself.
QString KOSplViewBase::currentLevelText(const Values& values, ChannelOutage outage) {
    if (outage.any())
        return awayTextFor(outage);
    if (values.belowRange)
        return QString::fromLatin1(kBelowRangeText);
    return KOString::stringFromSpLevel(values.primary);
}

bool KOSplViewBase::inputAway() const {
    const std::lock_guard lock(mValueLock);
    return mInputOutage.any();
}

// Only an outage with the source removed and the device present gives the source-removed text;
// every other outage gives the input-away text.
QString KOSplViewBase::awayTextFor(ChannelOutage outage) {
    // The device's absence comes first: it is the cause the user can mend outside the program.
    return QString::fromLatin1(outage.deviceAway || !outage.sourceRemoved ? kInputAwayText
                                                                          : kSourceRemovedText);
}

ChannelOutage KOSplViewBase::inputOutage() const {
    const std::lock_guard lock(mValueLock);
    return mInputOutage;
}

QString KOSplViewBase::awayText() const {
    return awayTextFor(inputOutage());
}

KOSplViewBase::Values KOSplViewBase::values() const {
    const std::lock_guard lock(mValueLock);
    return mValues;
}

// The lock is released before createInfoCacheString, which takes it again to rebuild the info
// line.
void KOSplViewBase::setInstrumentSpeed(std::uint32_t speed) {
    {
        const std::lock_guard lock(mValueLock);
        mInstrumentSpeed = speed;
    }
    createInfoCacheString();
}

void KOSplViewBase::setWeightingType(std::uint32_t weighting) {
    {
        const std::lock_guard lock(mValueLock);
        mWeightingType = weighting;
    }
    createInfoCacheString();
}

std::uint32_t KOSplViewBase::instrumentSpeed() const {
    const std::lock_guard lock(mValueLock);
    return mInstrumentSpeed;
}

std::uint32_t KOSplViewBase::weightingType() const {
    const std::lock_guard lock(mValueLock);
    return mWeightingType;
}

QString KOSplViewBase::infoString() const {
    const std::lock_guard lock(mValueLock);
    return mInfoCacheString;
}

// The info line is cached so that each paint reads a string rather than formatting weighting and
// speed anew.
void KOSplViewBase::createInfoCacheString() {
    {
        const std::lock_guard lock(mValueLock);
        mInfoCacheString = KOString::stringForSplInfo(mWeightingType, mInstrumentSpeed);
    }
    setViewIsDirty();
}

// --- KOSplView -----------------------------------------------------------------------------------

KOSplView::KOSplView(QWidget* parent)
    : KOSplViewBase(parent), mTextDictionary_Main(VETextAttributes::fontAttributesDictionaryForSize(
                                 kMainSize, KOColorAdditions::noBlueColor())),
      mTextDictionary_Small(VETextAttributes::fontAttributesDictionaryForSize(
          kSmallSize, KOColorAdditions::noBlueColor())),
      mTextDictionary_Cal(VETextAttributes::fontAttributesDictionaryForSize(
          kCalSize, QColor::fromRgbF(1, 0, 0, 0.4f))),
      mTextDictionary_VerySmall(VETextAttributes::fontAttributesDictionaryForSize(
          kVerySmallSize, KOColorAdditions::noBlueColor())) {
    // The gauge is a child 10 points in and 40 wide; its height is clamped at 0 for views under 20
    // high, and resizeEvent keeps the same frame.
    mGaugeView = new ZOGaugeView(this);
    mGaugeView->setMinValue(float(kGaugeMinimum));
    mGaugeView->setMaxValue(float(kGaugeMaximum));
    mGaugeView->setNumberLabels(4);
    mGaugeView->setShouldDrawLabels(true);
    mGaugeView->setGeometry(10, 10, 40, std::max(0, height() - 20));
    setRedrawRate(15);
}

KOSplView::~KOSplView() = default;

void KOSplView::resizeEvent(QResizeEvent* event) {
    KOSplViewBase::resizeEvent(event);
    if (mGaugeView)
        mGaugeView->setGeometry(10, 10, 40, std::max(0, height() - 20));
}

void KOSplView::setLeqRunTimeString(const std::optional<QString>& text) {
    {
        const std::lock_guard lock(mValueLock);
        mLEQRunTime = text;
    }
    setViewIsDirty();
}

void KOSplView::setNextLEQResetTimeString(const std::optional<QString>& text) {
    {
        const std::lock_guard lock(mValueLock);
        mNextLEQRestTimeString = text;
    }
    setViewIsDirty();
}

std::optional<QString> KOSplView::leqRunTimeString() const {
    const std::lock_guard lock(mValueLock);
    return mLEQRunTime;
}

std::optional<QString> KOSplView::nextLEQResetTimeString() const {
    const std::lock_guard lock(mValueLock);
    return mNextLEQRestTimeString;
}

void KOSplView::setCalibrated(bool calibrated) {
    {
        const std::lock_guard lock(mValueLock);
        mCalibrated = calibrated;
    }
    setViewIsDirty();
}

bool KOSplView::calibrated() const {
    const std::lock_guard lock(mValueLock);
    return mCalibrated;
}

QString KOSplView::levelText() const {
    return currentLevelText(values(), inputOutage());
}

// The predicted LEQ is shown only while a next-reset time is set, i.e. while an LEQ period runs;
// "(-)" otherwise, as readingLines draws it.
QString KOSplView::leqText() const {
    const Values shown = values();
    const QString level = KOString::stringFromSpLevel(QStringLiteral("LEQ:"), shown.leq);
    if (nextLEQResetTimeString())
        return QStringLiteral("%1 (%2)").arg(level, QString::asprintf("%.0f", shown.prediction));
    return QStringLiteral("%1 (-)").arg(level);
}

namespace {
// The texts stand right of the gauge (10 points in, 40 wide) and a little off the edges.
constexpr double kTextLeft = 56.0;
constexpr double kTextMargin = 2.0;
const QString kUncalibratedText = QStringLiteral("UNCALIBRATED");
} // namespace

QRectF KOSplView::boxOf(const Line& line) {
    const QFontMetricsF metrics(line.attributes.font);
    const double width = metrics.horizontalAdvance(line.text);
    return {line.at.x() - width / 2.0, line.at.y() - metrics.height(), width, metrics.height()};
}

// All shown state is copied in one lock so a paint never mixes values from two updates. Offsets
// count upward from y0 = h - 58, so positions from the top do not depend on h: level at 58, info
// 82, AVG 116, PK 136, LEQ 160, run time 176, next reset 188.
std::vector<KOSplView::Line> KOSplView::readingLines() const {
    Values shown;
    QString info;
    std::optional<QString> runTime;
    std::optional<QString> nextReset;
    ChannelOutage outage;
    {
        const std::lock_guard lock(mValueLock);
        shown = mValues;
        outage = mInputOutage;
        info = mInfoCacheString;
        runTime = mLEQRunTime;
        nextReset = mNextLEQRestTimeString;
    }
    const double w = width();
    const double h = height();
    const double cx = w / 2 + 30;
    const double y0 = h - 58;
    // The layout counts y upwards from the bottom edge.
    const auto at = [h, cx](double yUp) { return QPointF(cx, h - yUp); };

    std::vector<Line> lines;
    // A word in place of the level (the outage, a reading below the range), as large as the
    // room right of the gauge allows: centred 30 points right of the middle, it stands from 70
    // points in to 10 short of the right edge, clear of the gauge and of the "UNCALIBRATED"
    // column.
    const QString level = currentLevelText(shown, outage);
    // Only a word in place of the level is shrunk, to w - 80; a numeric level keeps the main font.
    if (outage.any() || shown.belowRange)
        lines.push_back({level, at(y0), fittedTo(mTextDictionary_Main, level, w - 80.0)});
    else
        lines.push_back({level, at(y0), mTextDictionary_Main});
    lines.push_back({info, at(y0 - 24), mTextDictionary_Small});
    lines.push_back({KOString::stringFromSpLevel(QStringLiteral("AVG:"), shown.avg), at(y0 - 58),
                     mTextDictionary_Small});
    lines.push_back({KOString::stringFromSpLevel(QStringLiteral(" PK:"), shown.peak), at(y0 - 78),
                     mTextDictionary_Small});
    const QString leqLevel = KOString::stringFromSpLevel(QStringLiteral("LEQ:"), shown.leq);
    // The next-reset line is drawn only during an LEQ period; the run time follows its own
    // optional independently.
    if (nextReset) {
        lines.push_back(
            {QStringLiteral("%1 (%2)").arg(leqLevel, QString::asprintf("%.0f", shown.prediction)),
             at(y0 - 102), mTextDictionary_Small});
        lines.push_back({*nextReset, at(y0 - 130), mTextDictionary_VerySmall});
    } else {
        lines.push_back(
            {QStringLiteral("%1 (-)").arg(leqLevel), at(y0 - 102), mTextDictionary_Small});
    }
    if (runTime)
        lines.push_back({*runTime, at(y0 - 118), mTextDictionary_VerySmall});
    return lines;
}

// Tries the horizontal bands between reading lines and the upright columns beside them, and keeps
// the room where the mark's font comes out largest; an empty box means no room fits.
KOSplView::Mark KOSplView::uncalibratedMark(const std::vector<Line>& readings) const {
    const QString& text = kUncalibratedText;
    const double w = width();
    const double h = height();
    // The largest size up to the mark's own whose line is at most `thickness` high and
    // `length` long; font heights do not scale exactly, so it steps down from an estimate.
    const auto fitted = [&](double thickness, double length) {
        VETextAttributes attributes = fittedTo(mTextDictionary_Cal, text, length);
        int size = attributes.font.pixelSize();
        while (size > 1 && QFontMetricsF(attributes.font).height() > thickness) {
            const double estimate =
                std::floor(size * thickness / QFontMetricsF(attributes.font).height());
            size = std::clamp(int(estimate), 1, size - 1);
            attributes.font.setPixelSize(size);
        }
        return attributes;
    };
    Mark best;
    int bestSize = 0;
    // Rooms no larger than the two margins are skipped. Upright text runs along the room's height,
    // so the room's width is its thickness.
    const auto consider = [&](const QRectF& room, bool upright) {
        if (room.width() <= 2 * kTextMargin || room.height() <= 2 * kTextMargin)
            return;
        const QRectF inner = room.adjusted(kTextMargin, kTextMargin, -kTextMargin, -kTextMargin);
        const VETextAttributes attributes =
            upright ? fitted(inner.width(), inner.height()) : fitted(inner.height(), inner.width());
        const int size = attributes.font.pixelSize();
        // At equal size the later room wins: bands lower down, then the column by the gauge.
        if (size < bestSize)
            return;
        const QFontMetricsF metrics(attributes.font);
        QSizeF extent(metrics.horizontalAdvance(text), metrics.height());
        if (upright)
            extent.transpose();
        QRectF box(QPointF(), extent);
        box.moveCenter(inner.center());
        best = {attributes, box, upright};
        bestSize = size;
    };

    // Right of the gauge the readings stand one above the other: the bands between them...
    const double textLeft =
        std::max(kTextLeft, mGaugeView ? mGaugeView->geometry().right() + 1.0 : 0.0);
    std::vector<QRectF> boxes;
    double readingsLeft = w;
    double readingsRight = textLeft;
    for (const Line& line : readings) {
        if (line.text.isEmpty())
            continue;
        boxes.push_back(boxOf(line));
        readingsLeft = std::min(readingsLeft, boxes.back().left());
        readingsRight = std::max(readingsRight, boxes.back().right());
    }
    // Sorted by top, consecutive boxes bound the free bands; freeFrom keeps the lowest bottom
    // seen, so overlapping boxes leave no false gap.
    std::sort(boxes.begin(), boxes.end(),
              [](const QRectF& a, const QRectF& b) { return a.top() < b.top(); });
    double freeFrom = 0.0;
    for (const QRectF& box : boxes) {
        if (box.top() > freeFrom)
            consider(QRectF(textLeft, freeFrom, w - textLeft, box.top() - freeFrom), false);
        freeFrom = std::max(freeFrom, box.bottom());
    }
    // The band from the last reading down to the bottom edge.
    if (h > freeFrom)
        consider(QRectF(textLeft, freeFrom, w - textLeft, h - freeFrom), false);
    // ...and the columns beside them, full height.
    if (w > readingsRight)
        consider(QRectF(readingsRight, 0.0, w - readingsRight, h), true);
    // The column between the text area's left and the leftmost reading, if the readings leave one.
    if (readingsLeft > textLeft)
        consider(QRectF(textLeft, 0.0, readingsLeft - textLeft, h), true);
    return best;
}

// Same lines as the paint, so tests and callers see the boxes actually drawn.
QList<QRectF> KOSplView::readingRects() const {
    QList<QRectF> rects;
    for (const Line& line : readingLines())
        rects.append(boxOf(line));
    return rects;
}

// Empty while calibrated, as no mark is drawn then.
QRectF KOSplView::uncalibratedRect() const {
    if (calibrated())
        return {};
    return uncalibratedMark(readingLines()).box;
}

void KOSplView::paintEvent(QPaintEvent* event) {
    // The base view paints first so the texts and mark stand on top of it.
    KOSplViewBase::paintEvent(event);
    const std::vector<Line> readings = readingLines();
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    for (const Line& line : readings)
        VEStringDrawing::drawCenteredAtPoint(painter, line.text, line.at, line.attributes);
    if (calibrated())
        return;
    const Mark mark = uncalibratedMark(readings);
    if (mark.box.isEmpty())
        return;
    const QString& text = kUncalibratedText;
    // A band's mark is anchored at its box's bottom centre, matching the bottom-edge convention of
    // boxOf.
    if (!mark.upright) {
        VEStringDrawing::drawCenteredAtPoint(
            painter, text, QPointF(mark.box.center().x(), mark.box.bottom()), mark.attributes);
        return;
    }
    // Rotating by -90 about the box's centre makes the text read upward; the anchor (0, width / 2)
    // maps to the middle of the box's right edge, where the rotated text's bottom lies.
    painter.translate(mark.box.center());
    painter.rotate(-90.0);
    VEStringDrawing::drawCenteredAtPoint(painter, text, QPointF(0.0, mark.box.width() / 2.0),
                                         mark.attributes);
}
