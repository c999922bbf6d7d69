/*
 * Shows a large SPL readout window. KOSplBigView draws the level in a colour chosen by warning and
 * alert thresholds, beside a gauge and an info line. Its colours, font size and text layout are
 * shared under mColorLock between setters and painting. KOSplBigWindowController owns the window
 * and the view's control panel, with a mode pop-up, a two-handle level slider, two editable
 * read-outs and two colour wells. It keeps both levels clamped with warning at or below alert,
 * forwards measurement data to the view, and saves or restores its state as a QVariantMap.
 */
#include "spl/ui/KOSplBigWindowController.h"

#include "framework/ColourWell.h"
#include "framework/KOColorAdditions.h"
#include "framework/KOInstrumentControlView.h"
#include "utility/KOString.h"
#include "utility/ZODictionary.h"
#include "utility/ui/RangeSlider.h"
#include "utility/ui/StandardShortcut.h"
#include "utility/ui/VEStringDrawing.h"
#include "utility/ui/WindowFrame.h"

#include <QAction>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

// NaN is mapped explicitly because std::clamp would pass a NaN straight through.
float clampLevel(float level) {
    if (std::isnan(level))
        return KOSplBigWindowController::kMinimumLevel;
    return std::clamp(level, KOSplBigWindowController::kMinimumLevel,
                      KOSplBigWindowController::kMaximumLevel);
}

// Stores each component as a float from 0 to 1 under its name; colorFrom reads this form back.
QVariantMap colorDictionary(const QColor& colour) {
    return {{QStringLiteral("red"), colour.redF()},
            {QStringLiteral("green"), colour.greenF()},
            {QStringLiteral("blue"), colour.blueF()},
            {QStringLiteral("alpha"), colour.alphaF()}};
}

std::optional<QColor> colorFrom(const QVariant& value) {
    // A value that is not a map gives no colour, so the caller keeps the current one.
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap d = value.toMap();
    const auto part = [&d](const char* key) {
        // Absent components default to 1 and each is clamped: {"red": 2, "green": 0.5} gives red
        // 1, green 0.5, blue 1 and alpha 1.
        return std::clamp(ZODictionary::floatValueForKey(d, QString::fromLatin1(key), 1.0f), 0.0f,
                          1.0f);
    };
    return QColor::fromRgbF(part("red"), part("green"), part("blue"), part("alpha"));
}

} // namespace

// --- View
// -----------------------------------------------------------------------------------------

KOSplBigView::KOSplBigView(QWidget* parent) : KOSplViewBase(parent) {
    mGaugeView = new ZOGaugeView(this);
    // The gauge spans 40 to 120 with four labels.
    mGaugeView->setMinValue(40.0f);
    mGaugeView->setMaxValue(120.0f);
    mGaugeView->setNumberLabels(4);
    mGaugeView->setShouldDrawLabels(true);
    mInfoAttributes = VETextAttributes::fontAttributesDictionaryForSize(20.0);
    layoutText();
    setRedrawRate(15);
}

void KOSplBigView::setDisplayMode(std::uint32_t mode) {
    mDisplayMode = mode;
    setViewIsDirty();
}

void KOSplBigView::setAlertLevel(float level) {
    mAlertLevel = level;
    setViewIsDirty();
}

void KOSplBigView::setWarningLevel(float level) {
    mWarningLevel = level;
    setViewIsDirty();
}

QColor KOSplBigView::normalColor() const {
    const std::lock_guard lock(mColorLock);
    // An unset colour falls back to its default on every read, so only colours actually set are
    // stored.
    return mNormalColor.value_or(KOColorAdditions::noBlueColor());
}

QColor KOSplBigView::warningColor() const {
    const std::lock_guard lock(mColorLock);
    return mWarningColor.value_or(QColor(Qt::yellow));
}

QColor KOSplBigView::alertColor() const {
    const std::lock_guard lock(mColorLock);
    return mAlertColor.value_or(QColor(Qt::red));
}

void KOSplBigView::setNormalColor(const QColor& colour) {
    {
        const std::lock_guard lock(mColorLock);
        mNormalColor = colour;
    }
    // The text attributes embed the colour, so they are rebuilt after every colour change.
    layoutText();
    emit colorsChanged();
}

void KOSplBigView::setWarningColor(const QColor& colour) {
    {
        const std::lock_guard lock(mColorLock);
        mWarningColor = colour;
    }
    layoutText();
    emit colorsChanged();
}

void KOSplBigView::setAlertColor(const QColor& colour) {
    {
        const std::lock_guard lock(mColorLock);
        mAlertColor = colour;
    }
    layoutText();
    emit colorsChanged();
}

// The comparisons are strict. With alert at 100 and warning at 85, a level of 100 uses the warning
// attributes, 100.1 uses the alert ones, and 85 uses the normal ones.
VETextAttributes KOSplBigView::textDictionaryFoSpLevel(float level) const {
    const std::lock_guard lock(mColorLock);
    if (level > mAlertLevel)
        return mAlertAttributes;
    if (level > mWarningLevel)
        return mWarningAttributes;
    return mNormalAttributes;
}

double KOSplBigView::fontSize() const {
    const std::lock_guard lock(mColorLock);
    return mFontSize;
}

QPointF KOSplBigView::textCenter() const {
    const std::lock_guard lock(mColorLock);
    return mTextCenter;
}

void KOSplBigView::layoutText() {
    const double w = width();
    const double h = height();
    // The font size is the smaller of the height minus 50 and (width − 40) / 4.5, but at least 1:
    // a 400×300 view gives min(250, 80) = 80.
    const double size = std::max(1.0, std::min(h - 50.0, (w - 40.0) / 4.5));
    // Each colour getter takes mColorLock itself, so the colours are read before the block below
    // takes the lock.
    const QColor normal = normalColor();
    const QColor warning = warningColor();
    const QColor alert = alertColor();
    {
        const std::lock_guard lock(mColorLock);
        mFontSize = size;
        // For 400×300 at size 80 the centre is (220, 125): the middle of the area right of 40 px,
        // lowered by half the size.
        mTextCenter = QPointF(40.0 + (w - 40.0) / 2.0, 40.0 + (h - 50.0) / 2.0 - size / 2.0);
        mNormalAttributes = VETextAttributes::fontAttributesDictionaryForSize(size, normal);
        mWarningAttributes = VETextAttributes::fontAttributesDictionaryForSize(size, warning);
        mAlertAttributes = VETextAttributes::fontAttributesDictionaryForSize(size, alert);
    }
    setViewIsDirty();
}

void KOSplBigView::resizeEvent(QResizeEvent* event) {
    KOSplViewBase::resizeEvent(event);
    // The gauge is a 40 px strip inset 10 px on the left, and its height never goes negative.
    if (mGaugeView)
        mGaugeView->setGeometry(10, 10, 40, std::max(0, height() - 20));
    layoutText();
}

QString KOSplBigView::displayedText() const {
    const Values shown = values();
    // Any mode other than average, peak or Leq shows the current-level text, which also depends on
    // the input outage.
    switch (mDisplayMode) {
    case kAvg:
        return KOString::stringFromSpLevel(shown.avg);
    case kPeak:
        return KOString::stringFromSpLevel(shown.peak);
    case kLeq:
        return KOString::stringFromSpLevel(shown.leq);
    default:
        return currentLevelText(shown, inputOutage());
    }
}

void KOSplBigView::paintEvent(QPaintEvent* event) {
    KOSplViewBase::paintEvent(event);
    const Values shown = values();
    // The level is picked by the same mode rule as displayedText; it only chooses the colour.
    float level = shown.primary;
    if (mDisplayMode == kAvg)
        level = shown.avg;
    else if (mDisplayMode == kPeak)
        level = shown.peak;
    else if (mDisplayMode == kLeq)
        level = shown.leq;
    const QPointF centre = textCenter();
    const double h = height();
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // The layout counts y upwards from the bottom edge; the digits' centre sits s/2 above it.
    const QString shownText = displayedText();
    VETextAttributes attributes = textDictionaryFoSpLevel(level);
    // A word in place of the digits fits the window.
    if (shownText == QLatin1String(kInputAwayText) || shownText == QLatin1String(kBelowRangeText))
        attributes = fittedTo(attributes, shownText, double(width()) - 70.0);
    VEStringDrawing::drawCenteredAtPoint(
        painter, shownText, QPointF(centre.x(), h - centre.y() - fontSize() / 2.0), attributes);
    // The info line is centred 20 px above the bottom edge.
    VEStringDrawing::drawCenteredAtPoint(painter, infoString(), QPointF(centre.x(), h - 20.0),
                                         mInfoAttributes);
}

// --- Controller
// -----------------------------------------------------------------------------------

KOSplBigWindowController::KOSplBigWindowController() {
    // build() must run before the setters, because setDisplayMode uses mModePopUp and showLevels
    // writes to the read-outs.
    build();
    setDisplayMode(KOSplBigView::kInst);
    setAlertLevel(100.0f);
    setWarningLevel(85.0f);
}

KOSplBigWindowController::KOSplBigWindowController(const QVariantMap& d) {
    build();
    const QVariant frame = d.value(QString::fromLatin1(kFrameKey));
    // The frame is applied only when it is stored as a string.
    if (frame.typeId() == QMetaType::QString)
        koru::setWindowFrameFromString(*mWindow, frame.toString());
    // An unknown saved mode becomes kInst through setDisplayMode.
    setDisplayMode(
        std::uint32_t(ZODictionary::unsignedIntForKey(d, QString::fromLatin1(kDisplayModeKey), 0)));
    // Alert is set before warning, so a saved warning above the alert raises the alert: a stored
    // alert of 100 with a warning of 110 ends with both at 110.
    setAlertLevel(ZODictionary::floatValueForKey(d, QString::fromLatin1(kAlertLevelKey), 100.0f));
    setWarningLevel(
        ZODictionary::floatValueForKey(d, QString::fromLatin1(kWarningLevelKey), 85.0f));
    // Only the alert and warning colours are read back, the same two that dictionaryRepresentation
    // writes.
    if (auto colour = colorFrom(d.value(QString::fromLatin1(kAlertColorKey))))
        mView->setAlertColor(*colour);
    if (auto colour = colorFrom(d.value(QString::fromLatin1(kWarningColorKey))))
        mView->setWarningColor(*colour);
}

KOSplBigWindowController::~KOSplBigWindowController() = default;

void KOSplBigWindowController::build() {
    mWindow = std::make_unique<QWidget>();
    mWindow->setWindowTitle(QStringLiteral("SPL"));
    mWindow->setMinimumSize(230, 160);
    mWindow->resize(400, 300);
    auto* layout = new QVBoxLayout(mWindow.get());
    // Zero margins let the view fill the window.
    layout->setContentsMargins(0, 0, 0, 0);
    mView = new KOSplBigView;
    layout->addWidget(mView, 1);
    buildControlPanel();
    // The action is added to the window, so its shortcut works while the window is active.
    auto* fullScreen = new QAction(QStringLiteral("Enter Full Screen"), mWindow.get());
    fullScreen->setShortcut(koru::fullScreenShortcut());
    connect(fullScreen, &QAction::triggered, this, &KOSplBigWindowController::toggleFullScreen);
    mWindow->addAction(fullScreen);
    // The filter is how eventFilter sees the window's Close event.
    mWindow->installEventFilter(this);
}

void KOSplBigWindowController::buildControlPanel() {
    using koru::framework::ColourWell;
    KOInstrumentControlView* panel = mView->controlView();
    panel->setSize(QSizeF(130, 100));
    // Each item's data holds its mode as a qint64, which the handler reads back.
    mModePopUp = panel->addPopUpButtonWithFrame(QRectF(10, 5, 75, 20), this, [this](QWidget*) {
        setDisplayMode(std::uint32_t(mModePopUp->currentData().toLongLong()));
    });
    for (std::uint32_t mode :
         {KOSplBigView::kInst, KOSplBigView::kAvg, KOSplBigView::kPeak, KOSplBigView::kLeq})
        mModePopUp->addItem(KOString::stringForSplDisplay(mode), qint64(mode));
    mLevelSlider = panel->addDoubleSliderWithFrame(
        QRectF(10, 65, 110, 20), this,
        [this](QWidget*) {
            // The slider's low handle is the warning level and its high handle is the alert level.
            setWarningAndAlert(mLevelSlider->lowValue(), mLevelSlider->highValue());
        },
        QStringLiteral("Warning & Alert"));
    mLevelSlider->setRange(kMinimumLevel, kMaximumLevel);
    const auto readOut = [&](const QRectF& frame, bool alert) {
        auto* field = new QLineEdit(panel);
        field->setAlignment(Qt::AlignRight);
        field->setFrame(true);
        field->setFont(KOInstrumentControlView::miniFont());
        // Frames are y-up inside the panel.
        field->setGeometry(QRectF(frame.x(), panel->height() - frame.y() - frame.height(),
                                  frame.width(), frame.height())
                               .toRect());
        connect(field, &QLineEdit::editingFinished, this,
                [this, field, alert] { readOutEdited(field, alert); });
        return field;
    };
    mAlertReadOut = readOut(QRectF(65, 52, 45, 16), true);
    mWarningReadOut = readOut(QRectF(10, 52, 45, 16), false);
    mAlertColorWell =
        panel->addColorWellWithFrame(QRectF(85, 30, 30, 20), mView.data(), "alertColor");
    mWarningColorWell =
        panel->addColorWellWithFrame(QRectF(10, 30, 30, 20), mView.data(), "warningColor");
}

QString KOSplBigWindowController::readOutText(float level) {
    // Rounds to whole decibels: 85.4 shows as "85dB".
    return QStringLiteral("%1dB").arg(std::lround(double(level)));
}

void KOSplBigWindowController::showLevels() {
    if (mLevelSlider)
        mLevelSlider->setValues(mWarningLevel, mAlertLevel);
    if (mAlertReadOut)
        mAlertReadOut->setText(readOutText(mAlertLevel));
    if (mWarningReadOut)
        mWarningReadOut->setText(readOutText(mWarningLevel));
}

void KOSplBigWindowController::setWarningAndAlert(double low, double high) {
    setWarningLevel(float(low));
    setAlertLevel(float(high));
}

void KOSplBigWindowController::readOutEdited(QLineEdit* field, bool alert) {
    QString text = field->text().trimmed();
    // The unit is optional and case-insensitive: "90 dB" and "90db" both read as 90.
    if (text.endsWith(QStringLiteral("dB"), Qt::CaseInsensitive))
        text.chop(2);
    bool ok = false;
    // Either decimal separator: the user types as they write.
    const double value = text.trimmed().replace(u',', u'.').toDouble(&ok);
    // Unparsable or infinite input changes nothing. showLevels always rewrites both read-outs, so
    // bad text reverts to the current value.
    if (ok && std::isfinite(value)) {
        if (alert)
            setAlertLevel(float(value));
        else
            setWarningLevel(float(value));
    }
    showLevels();
}

bool KOSplBigWindowController::eventFilter(QObject* watched, QEvent* event) {
    // The delegate is told while the Close event passes through, before the window is hidden.
    if (watched == mWindow.get() && event->type() == QEvent::Close && mDelegate)
        mDelegate->bigWindowWillClose(this);
    return QObject::eventFilter(watched, event);
}

QVariantMap KOSplBigWindowController::dictionaryRepresentation() const {
    // KOType names the class for whoever restores it; the other keys are the ones the dictionary
    // constructor reads, and the levels pass through the clamping getters.
    return {{QStringLiteral("KOType"), QStringLiteral("KOSplBigWindowController")},
            {QString::fromLatin1(kFrameKey), koru::windowFrameString(*mWindow)},
            {QString::fromLatin1(kDisplayModeKey), qint64(displayMode())},
            {QString::fromLatin1(kAlertLevelKey), double(alertLevel())},
            {QString::fromLatin1(kWarningLevelKey), double(warningLevel())},
            {QString::fromLatin1(kWarningColorKey), colorDictionary(mView->warningColor())},
            {QString::fromLatin1(kAlertColorKey), colorDictionary(mView->alertColor())}};
}

void KOSplBigWindowController::setData(const KOSPLData& data, bool calibrated) {
    mView->setData(data, calibrated);
}

void KOSplBigWindowController::setInputOutage(ChannelOutage outage) {
    mView->setInputOutage(outage);
}

void KOSplBigWindowController::setInstrumentSpeed(std::uint32_t speed) {
    mView->setInstrumentSpeed(speed);
}

void KOSplBigWindowController::setWeightingType(std::uint32_t weighting) {
    mView->setWeightingType(weighting);
}

void KOSplBigWindowController::setDisplayMode(std::uint32_t mode) {
    // Any other value, such as 99, falls back to kInst.
    if (mode != KOSplBigView::kLeq && mode != KOSplBigView::kAvg && mode != KOSplBigView::kPeak)
        mode = KOSplBigView::kInst;
    mView->setDisplayMode(mode);
    // Keeps the pop-up showing the mode when it is set from code or from a saved dictionary.
    mModePopUp->setCurrentIndex(mModePopUp->findData(qint64(mode)));
}

std::uint32_t KOSplBigWindowController::displayMode() const {
    return mView->displayMode();
}

void KOSplBigWindowController::setAlertLevel(float level) {
    mAlertLevel = clampLevel(level);
    // Lowering the alert below the warning pulls the warning down with it: warning 85 with an
    // alert set to 80 leaves both at 80.
    if (mWarningLevel > mAlertLevel) {
        mWarningLevel = mAlertLevel;
        mView->setWarningLevel(mWarningLevel);
    }
    mView->setAlertLevel(mAlertLevel);
    showLevels();
}

void KOSplBigWindowController::setWarningLevel(float level) {
    mWarningLevel = clampLevel(level);
    // Raising the warning above the alert lifts the alert too: alert 100 with a warning set to 110
    // leaves both at 110, within kMaximumLevel.
    if (mAlertLevel < mWarningLevel) {
        mAlertLevel = mWarningLevel;
        mView->setAlertLevel(mAlertLevel);
    }
    mView->setWarningLevel(mWarningLevel);
    showLevels();
}

float KOSplBigWindowController::alertLevel() const {
    // The getters clamp again, so a saved value is always in range.
    return clampLevel(mAlertLevel);
}

float KOSplBigWindowController::warningLevel() const {
    return clampLevel(mWarningLevel);
}

void KOSplBigWindowController::toggleFullScreen() {
    // One action serves both directions, following the window's current state.
    if (mWindow->isFullScreen())
        mWindow->showNormal();
    else
        mWindow->showFullScreen();
}
