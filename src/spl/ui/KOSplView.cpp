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

#include <algorithm>
#include <cmath>

// --- KOSplViewBase -------------------------------------------------------------------------------

KOSplViewBase::KOSplViewBase(QWidget* parent) : KOInstrumentBackgroundView(parent) {}

void KOSplViewBase::setData(const KOSPLData& data) {
    Values values;
    data.GetValues(values.primary, values.avg, values.peak, values.leq);
    values.prediction = data.PredictedLeq();
    setValues(values);
}

void KOSplViewBase::setValues(const Values& values) {
    {
        const std::lock_guard lock(mValueLock);
        mValues = values;
    }
    if (mGaugeView)
        mGaugeView->setFloatLevel(values.primary);
    setViewIsDirty();
}

void KOSplViewBase::setInputAway(bool away) {
    {
        const std::lock_guard lock(mValueLock);
        if (mInputAway == away)
            return;
        mInputAway = away;
    }
    if (away && mGaugeView)
        mGaugeView->setFloatLevel(-144.0f);
    setViewIsDirty();
}

VETextAttributes KOSplViewBase::fittedTo(const VETextAttributes& attributes, const QString& text,
                                         double width) {
    const double wide = QFontMetricsF(attributes.font).horizontalAdvance(text);
    if (!(wide > width) || width <= 0.0)
        return attributes;
    VETextAttributes fitted = attributes;
    const double size =
        fitted.font.pixelSize() > 0 ? fitted.font.pixelSize() : fitted.font.pointSizeF();
    const double smaller = std::max(1.0, std::floor(size * width / wide));
    if (fitted.font.pixelSize() > 0)
        fitted.font.setPixelSize(int(smaller));
    else
        fitted.font.setPointSizeF(smaller);
    return fitted;
}

bool KOSplViewBase::inputAway() const {
    const std::lock_guard lock(mValueLock);
    return mInputAway;
}

KOSplViewBase::Values KOSplViewBase::values() const {
    const std::lock_guard lock(mValueLock);
    return mValues;
}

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
    if (inputAway())
        return QString::fromLatin1(kInputAwayText);
    return KOString::stringFromSpLevel(values().primary);
}

QString KOSplView::leqText() const {
    const Values shown = values();
    const QString level = KOString::stringFromSpLevel(QStringLiteral("LEQ:"), shown.leq);
    if (nextLEQResetTimeString())
        return QStringLiteral("%1 (%2)").arg(level, QString::asprintf("%.0f", shown.prediction));
    return QStringLiteral("%1 (-)").arg(level);
}

void KOSplView::paintEvent(QPaintEvent* event) {
    KOSplViewBase::paintEvent(event);
    Values shown;
    QString info;
    std::optional<QString> runTime;
    std::optional<QString> nextReset;
    bool calibratedNow = false;
    bool away = false;
    {
        const std::lock_guard lock(mValueLock);
        shown = mValues;
        away = mInputAway;
        info = mInfoCacheString;
        runTime = mLEQRunTime;
        nextReset = mNextLEQRestTimeString;
        calibratedNow = mCalibrated;
    }
    const double w = width();
    const double h = height();
    const double cx = w / 2 + 30;
    const double y0 = h - 58;
    // The layout counts y upwards from the bottom edge.
    const auto at = [h, cx](double yUp) { return QPointF(cx, h - yUp); };

    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // The outage in place of the level, as large as the room beside the gauge allows.
    if (away)
        VEStringDrawing::drawCenteredAtPoint(
            painter, QString::fromLatin1(kInputAwayText), at(y0),
            fittedTo(mTextDictionary_Main, QString::fromLatin1(kInputAwayText), w - 80.0));
    else
        VEStringDrawing::drawCenteredAtPoint(painter, KOString::stringFromSpLevel(shown.primary),
                                             at(y0), mTextDictionary_Main);
    VEStringDrawing::drawCenteredAtPoint(painter, info, at(y0 - 24), mTextDictionary_Small);
    VEStringDrawing::drawCenteredAtPoint(
        painter, KOString::stringFromSpLevel(QStringLiteral("AVG:"), shown.avg), at(y0 - 58),
        mTextDictionary_Small);
    VEStringDrawing::drawCenteredAtPoint(
        painter, KOString::stringFromSpLevel(QStringLiteral(" PK:"), shown.peak), at(y0 - 78),
        mTextDictionary_Small);
    const QString leqLevel = KOString::stringFromSpLevel(QStringLiteral("LEQ:"), shown.leq);
    if (nextReset) {
        VEStringDrawing::drawCenteredAtPoint(
            painter,
            QStringLiteral("%1 (%2)").arg(leqLevel, QString::asprintf("%.0f", shown.prediction)),
            at(y0 - 102), mTextDictionary_Small);
        VEStringDrawing::drawCenteredAtPoint(painter, *nextReset, at(y0 - 130),
                                             mTextDictionary_VerySmall);
    } else {
        VEStringDrawing::drawCenteredAtPoint(painter, QStringLiteral("%1 (-)").arg(leqLevel),
                                             at(y0 - 102), mTextDictionary_Small);
    }
    if (runTime)
        VEStringDrawing::drawCenteredAtPoint(painter, *runTime, at(y0 - 118),
                                             mTextDictionary_VerySmall);
    if (!calibratedNow)
        VEStringDrawing::drawCenteredAtPoint(painter, QStringLiteral("UNCALIBRATED"),
                                             QPointF(w / 2, h - (h / 2 - 16)), mTextDictionary_Cal);
}
