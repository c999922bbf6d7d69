#include "KOLogarithmicInstrumentView.h"

#include "AntialiasedPolyline.h"
#include "DirectPixels.h"
#include "KOFFTBackingLayer.h"
#include "KOFFTLayer.h"
#include "KOInstrumentControlView.h"
#include "KOLogarithmicInstrumentViewDelegate.h"
#include "YUpGeometry.h"
#include "utility/KOString.h"
#include "utility/ui/KOInfoPanel.h"
#include "utility/ui/RangeSlider.h"

#include <fmt/format.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

using koru::RangeSlider;
using koru::framework::YUpGeometry;

namespace {

constexpr QSizeF kOverlaySize(180.0, 90.0);
constexpr int kFirstFFTSize = 8192;

bool finite(float value) {
    return std::isfinite(value);
}

std::function<qint64()>& frequencyDetailsSizeSource() {
    static std::function<qint64()> source;
    return source;
}

int frequencyDetailsSizeFromSource() {
    const auto& source = frequencyDetailsSizeSource();
    const qint64 points = source ? source() : 0;
    // A size from a hand-edited defaults file is kept within what a font can take.
    return int(std::clamp<qint64>(points, 0, 288));
}

} // namespace

KOLogarithmicInstrumentView::KOLogarithmicInstrumentView(QWidget* parent, double nyquist)
    : KOInstrumentBackgroundView(parent),
      mf(std::make_unique<ZOLogViewMath>(3, 50.0, 20000.0, nyquist)),
      mMinMaxTool(std::make_unique<ZOLogViewMath>(1, kLowestFrequency, nyquist, nyquist)) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::CrossCursor);
    setFFTSize(kFirstFFTSize);
    KOInstrumentControlView* overlay = controlView();
    overlay->setSize(kOverlaySize);
    overlay->setCursor(Qt::ArrowCursor);
    mFrequencySlider = overlay->addDoubleSliderWithFrame(
        QRectF(5.0, 5.0, 80.0, 25.0), this, [this](QWidget*) { setFrequencyRange(); },
        QStringLiteral("Frequency Range"));
    mFrequencySlider->setRange(0.0, 1.0);
    mMagSlider = overlay->addDoubleSliderWithFrame(
        QRectF(5.0, 30.0, 80.0, 25.0), this, [this](QWidget*) { setMagRange(); },
        QStringLiteral("Power Range"));
    mMagSlider->setRange(magMin(), magMax());
    mMagSlider->setValues(getLowerMagBound(), getUpperMagBound());
    updateFrequencyKnobs();
    mFrequencyDetailsSize = frequencyDetailsSizeFromSource();
    mFrequencyDetailsObserver = koru::platform::observeNotification(
        kChangeFrequencyDetailsSizeNotification, nullptr,
        [this](const koru::platform::Notification&) { didChangeFrequencyDetailsSize(); });
}

KOLogarithmicInstrumentView::~KOLogarithmicInstrumentView() = default;

void KOLogarithmicInstrumentView::setFFTSize(std::uint32_t size) {
    mFFTSize = size;
    const std::lock_guard lock(mLayerMutex);
    mf->SetFFTSize(size, width());
}

void KOLogarithmicInstrumentView::createBackingLayer() {
    const std::lock_guard lock(objectLock());
    mBackingLayer.reset();
    mBackground = QImage();
    if (width() <= 0 || height() <= 0) {
        return;
    }
    mBackingLayer = std::make_unique<KOFFTBackingLayer>(*mf, width(), height(), getLowerMagBound(),
                                                        getUpperMagBound(), devicePixelRatioF());
}

void KOLogarithmicInstrumentView::setNyquistFrequency(float hertz) {
    const std::lock_guard lock(objectLock());
    mf->setNyquist(hertz);
    mf->setHighFrequency(hertz);
    mMinMaxTool->setNyquist(hertz);
    mMinMaxTool->setHighFrequency(hertz);
    createBackingLayer();
    // The slider axis changed under the knobs: put them back over the displayed bounds.
    updateFrequencyKnobs();
}

void KOLogarithmicInstrumentView::updateFrequencyKnobs() {
    mFrequencySlider->setValues(mMinMaxTool->frequencyToPosition(mf->lowFrequency()),
                                mMinMaxTool->frequencyToPosition(mf->highFrequency()));
}

void KOLogarithmicInstrumentView::setLowFrequencyBound(float hertz) {
    if (!finite(hertz)) {
        return;
    }
    const double upperLimit = mMinMaxTool->highFrequency();
    mf->setLowFrequency(std::clamp(double(hertz), double(kLowestFrequency), upperLimit));
    updateFrequencyKnobs();
    createBackingLayer();
    fBoundsChanged();
}

void KOLogarithmicInstrumentView::setHiFrequencyBound(float hertz) {
    if (!finite(hertz)) {
        return;
    }
    const double upperLimit = mMinMaxTool->highFrequency();
    mf->setHighFrequency(
        std::clamp(double(hertz), std::min(double(kLowestUpperFrequency), upperLimit), upperLimit));
    updateFrequencyKnobs();
    createBackingLayer();
    fBoundsChanged();
}

void KOLogarithmicInstrumentView::setFrequencyBounds(float lower, float upper) {
    mf->setHighFrequency(upper);
    mf->setLowFrequency(lower);
    fBoundsChanged();
}

void KOLogarithmicInstrumentView::setFrequencyRange() {
    {
        const std::lock_guard lock(objectLock());
        const auto lower = float(mMinMaxTool->positionToFrequency(mFrequencySlider->lowValue()));
        const auto upper = float(mMinMaxTool->positionToFrequency(mFrequencySlider->highValue()));
        mf->setFrequencyRange(lower, upper);
        createBackingLayer();
        setNeedsDisplay();
        updateFrequencyKnobs();
    }
    fBoundsChanged();
}

float KOLogarithmicInstrumentView::getLowerFBound() const {
    return float(mf->lowFrequency());
}

float KOLogarithmicInstrumentView::getUpperFBound() const {
    return float(mf->highFrequency());
}

void KOLogarithmicInstrumentView::fBoundsChanged() {
    if (mDelegate != nullptr) {
        mDelegate->viewDidChangeFrequencyBounds(getLowerFBound(), getUpperFBound());
    }
}

void KOLogarithmicInstrumentView::setMagLimits(float lower, float upper) {
    mMagMin = lower;
    mMagMax = upper;
    mMagSlider->setRange(lower, upper);
    createBackingLayer();
}

void KOLogarithmicInstrumentView::setLoMagLimit(float decibels) {
    if (!finite(decibels) || decibels == getLowerMagBound()) {
        return;
    }
    float lower = std::max(magMin(), decibels);
    float upper = getUpperMagBound();
    if (lower + kMinimumMagSpan > upper) {
        upper = std::min(lower + kMinimumMagSpan, magMax());
        mUpperMagBound = upper;
        mMagSlider->setHighValue(upper);
    }
    lower = std::min(lower, upper - kMinimumMagSpan);
    mLowerMagBound = lower;
    mMagSlider->setLowValue(lower);
    createBackingLayer();
    magBoundsChanged();
}

void KOLogarithmicInstrumentView::setHiMagLimit(float decibels) {
    if (!finite(decibels) || decibels == getUpperMagBound()) {
        return;
    }
    float upper = std::min(magMax(), decibels);
    float lower = getLowerMagBound();
    if (upper - kMinimumMagSpan < lower) {
        lower = std::max(upper - kMinimumMagSpan, magMin());
        mLowerMagBound = lower;
        mMagSlider->setLowValue(lower);
    }
    upper = std::max(upper, lower + kMinimumMagSpan);
    mUpperMagBound = upper;
    mMagSlider->setHighValue(upper);
    createBackingLayer();
    magBoundsChanged();
}

void KOLogarithmicInstrumentView::setMagRange() {
    const std::lock_guard lock(objectLock());
    const double high = mMagSlider->highValue();
    setLoMagLimit(float(mMagSlider->lowValue()));
    setHiMagLimit(float(high));
}

void KOLogarithmicInstrumentView::magBoundsChanged() {
    if (mDelegate != nullptr) {
        mDelegate->viewDidChangeMagnitudeBounds(getLowerMagBound(), getUpperMagBound());
    }
}

void KOLogarithmicInstrumentView::shiftMagBounds(float lowerDelta, float upperDelta) {
    const float upper = getUpperMagBound();
    setLoMagLimit(getLowerMagBound() + lowerDelta);
    setHiMagLimit(upper + upperDelta);
    setNeedsDisplay();
}

void KOLogarithmicInstrumentView::zoomIn() {
    shiftMagBounds(1.0f, -1.0f);
}

void KOLogarithmicInstrumentView::zoomOut() {
    shiftMagBounds(-1.0f, 1.0f);
}

void KOLogarithmicInstrumentView::moveUp() {
    shiftMagBounds(1.0f, 1.0f);
}

void KOLogarithmicInstrumentView::moveDown() {
    shiftMagBounds(-1.0f, -1.0f);
}

void KOLogarithmicInstrumentView::magnify(double magnification) {
    const auto step = float(0.01 * magnification);
    shiftMagBounds(step, -step);
}

void KOLogarithmicInstrumentView::setFrequencyDetailsSize(int points) {
    mFrequencyDetailsSize = std::max(0, points);
    setViewIsDirty();
}

void KOLogarithmicInstrumentView::setFrequencyDetailsSizeSource(std::function<qint64()> source) {
    frequencyDetailsSizeSource() = std::move(source);
}

void KOLogarithmicInstrumentView::didChangeFrequencyDetailsSize() {
    setFrequencyDetailsSize(frequencyDetailsSizeFromSource());
}

KOLogarithmicInstrumentView::Strip KOLogarithmicInstrumentView::stripAt(double y) const {
    if (y >= height() - kEdgeStrip) {
        return Strip::Bottom;
    }
    if (y < kEdgeStrip) {
        return Strip::Top;
    }
    return Strip::Middle;
}

float KOLogarithmicInstrumentView::levelAt(double y) const {
    const float lower = getLowerMagBound();
    const float upper = getUpperMagBound();
    const double h = std::max(1, height());
    return float(lower + (upper - lower) * (h - y) / h);
}

QString KOLogarithmicInstrumentView::readOutText(QPointF point, const QString& separator) const {
    const double w = std::max(1, width());
    const auto hertz = float(mf->positionToFrequency(point.x() / w));
    return KOString::stringWithFrequency(hertz) + QStringLiteral("Hz") + separator +
           QString::fromStdString(fmt::format("{:.1f} dB", levelAt(point.y())));
}

double KOLogarithmicInstrumentView::readOutX(double pointerX, double textWidth) const {
    return std::max(kReadOutMinimumX, std::min(pointerX, width() - textWidth));
}

QVariantMap KOLogarithmicInstrumentView::settingsAsDictionary() const {
    return {{kMinMagKey, double(getLowerMagBound())},
            {kMaxMagKey, double(getUpperMagBound())},
            {kMinFrequencyKey, double(getLowerFBound())},
            {kMaxFrequencyKey, double(getUpperFBound())}};
}

// Missing keys read as 0 (then clamped); values that are no finite numbers are left out.
void KOLogarithmicInstrumentView::restoreSettingsFromDictionary(const QVariantMap& dictionary) {
    const auto read = [&dictionary](const QString& key) {
        const QVariant value = dictionary.value(key, 0.0);
        bool ok = false;
        const double number = value.toDouble(&ok);
        return ok ? float(number) : std::nanf("");
    };
    const float minFrequency = read(kMinFrequencyKey);
    const float maxFrequency = read(kMaxFrequencyKey);
    const float maxMag = read(kMaxMagKey);
    const float minMag = read(kMinMagKey);
    setLoMagLimit(minMag);
    setHiMagLimit(maxMag);
    setLowFrequencyBound(minFrequency);
    setHiFrequencyBound(maxFrequency);
}

bool KOLogarithmicInstrumentView::buildTraceLayer(const std::function<void(KOFFTLayer&)>& draw) {
    if (viewIsDirty() || mHidden.load(std::memory_order_acquire)) {
        return false;
    }
    // The collector never waits for the main thread: a view that is painting skips this frame.
    const std::unique_lock viewLock(objectLock(), std::try_to_lock);
    if (!viewLock.owns_lock()) {
        return false;
    }
    const std::unique_lock layerLock(mLayerMutex, std::try_to_lock);
    if (!layerLock.owns_lock()) {
        return false;
    }
    const double w = mLayerWidth.load();
    const double h = mLayerHeight.load();
    if (w < 1.0 || h < 1.0) {
        return false;
    }
    const double lower = getLowerMagBound();
    const double upper = getUpperMagBound();
    const double ratio = mDevicePixelRatio.load();
    // The shown frame is drawn over in place: the main thread composites it under the same lock.
    if (mTraceLayer == nullptr || !mTraceLayer->fits(w, h, lower, upper, ratio)) {
        mTraceLayer = std::make_unique<KOFFTLayer>(mf.get(), w, h, lower, upper, ratio);
        mWholeLayerChanged = true;
    }
    // Bars alone are painted by the main thread straight from their rectangles, which spares
    // drawing them here and compositing them there; only where layer pixels are view pixels.
    mTraceLayer->beginFrame(mTraceLayer->devicePixelRatio() == 1.0);
    draw(*mTraceLayer);
    const std::optional<std::vector<QRect>> changed = mTraceLayer->endFrame();
    mTraceLayer->finishDrawing();
    // Image pixels are view pixels only at a ratio of 1; otherwise the whole view is repainted.
    if (!changed.has_value() || mTraceLayer->devicePixelRatio() != 1.0) {
        mWholeLayerChanged = true;
    } else {
        mChangedArea += cheaperRepaint(*changed);
    }
    setViewIsPartlyDirty();
    return true;
}

namespace {

// What a rectangle of a repaint costs beside its pixels, in pixels: its own clip and image put
// to the X server and the painter's set-up (measured on a live spectrum).
constexpr std::int64_t kPixelsPerRectangle = 512;

std::int64_t repaintCost(const std::vector<QRect>& rectangles) {
    std::int64_t cost = 0;
    for (const QRect& part : rectangles) {
        cost += kPixelsPerRectangle + std::int64_t(part.width()) * part.height();
    }
    return cost;
}

// The rectangles a region of these strips is made of, as the region keeps them: bands of rows
// cut wherever a strip starts or ends, the columns within a band joined where they overlap or
// touch, and a band joined with the one above it where their columns agree. Made in one sweep
// down the rows: adding the strips to a region one by one costs more than the frame's drawing.
std::vector<QRect> regionRectangles(std::vector<QRect> strips) {
    std::erase_if(strips, [](const QRect& strip) { return strip.isEmpty(); });
    std::sort(strips.begin(), strips.end(),
              [](const QRect& a, const QRect& b) { return a.top() < b.top(); });
    std::vector<int> rows;
    rows.reserve(2 * strips.size());
    for (const QRect& strip : strips) {
        rows.push_back(strip.top());
        rows.push_back(strip.bottom() + 1);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::vector<QRect> made;
    std::vector<const QRect*> active;
    std::vector<std::pair<int, int>> columns;
    std::vector<std::pair<int, int>> above;
    std::size_t aboveStart = 0;
    std::size_t next = 0;
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        const int y0 = rows[i];
        const int y1 = rows[i + 1];
        std::erase_if(active, [y0](const QRect* strip) { return strip->bottom() < y0; });
        for (; next < strips.size() && strips[next].top() <= y0; ++next) {
            active.push_back(&strips[next]);
        }
        columns.clear();
        for (const QRect* strip : active) {
            columns.emplace_back(strip->left(), strip->right());
        }
        std::sort(columns.begin(), columns.end());
        std::size_t kept = 0;
        for (const auto& column : columns) {
            if (kept > 0 && column.first <= columns[kept - 1].second + 1) {
                columns[kept - 1].second = std::max(columns[kept - 1].second, column.second);
            } else {
                columns[kept++] = column;
            }
        }
        columns.resize(kept);
        if (columns.empty()) {
            above.clear();
            continue;
        }
        if (columns == above) {
            for (std::size_t k = aboveStart; k < made.size(); ++k) {
                made[k].setBottom(y1 - 1);
            }
            continue;
        }
        aboveStart = made.size();
        for (const auto& [left, right] : columns) {
            made.emplace_back(QPoint(left, y0), QPoint(right, y1 - 1));
        }
        above.swap(columns);
    }
    return made;
}

} // namespace

// Strips whose tops moved by different amounts cut a region into a band at every top and end,
// often a few hundred rectangles for small moves; stretched over the same rows, they make one
// band of at most as many rectangles as strips, for more pixels; stretched to rows of a coarse
// grid, somewhere between. The cheapest is repainted.
QRegion KOLogarithmicInstrumentView::cheaperRepaint(const std::vector<QRect>& strips) {
    QRect rows;
    for (const QRect& strip : strips) {
        rows |= strip;
    }
    std::vector<QRect> band;
    band.reserve(strips.size());
    for (const QRect& strip : strips) {
        if (!strip.isEmpty()) {
            band.emplace_back(strip.left(), rows.top(), strip.width(), rows.height());
        }
    }
    std::vector<QRect> cheaper = regionRectangles(strips);
    std::int64_t least = repaintCost(cheaper);
    const auto consider = [&](std::vector<QRect> candidate) {
        candidate = regionRectangles(std::move(candidate));
        if (const std::int64_t cost = repaintCost(candidate); cost < least) {
            least = cost;
            cheaper = std::move(candidate);
        }
    };
    // Between the two: the strips stretched to rows of a coarse grid, so that neighbours whose
    // tops are near one another join into one rectangle.
    for (const int grid : {16, 64}) {
        std::vector<QRect> snapped;
        snapped.reserve(strips.size());
        for (const QRect& strip : strips) {
            if (!strip.isEmpty()) {
                const int top = std::max(rows.top(), strip.top() / grid * grid);
                const int end = std::min(rows.bottom() + 1, (strip.bottom() / grid + 1) * grid);
                snapped.emplace_back(strip.left(), top, strip.width(), end - top);
            }
        }
        consider(std::move(snapped));
    }
    consider(std::move(band));
    QRegion region;
    region.setRects(cheaper.data(), int(cheaper.size()));
    return region;
}

// A frame of bars changes a few strips where their tops moved; the rest of the view, the copy
// of the background and the flush to the screen included, is left alone.
void KOLogarithmicInstrumentView::repaintChangedArea() {
    QRegion area;
    bool whole = false;
    {
        const std::lock_guard layerLock(mLayerMutex);
        clearViewIsDirty();
        area.swap(mChangedArea);
        whole = mWholeLayerChanged ||
                (mTraceLayer != nullptr && mTraceLayer->frame().size() != QSizeF(size()));
        mWholeLayerChanged = false;
    }
    if (whole) {
        update();
    } else if (!area.isEmpty()) {
        update(area);
    }
}

void KOLogarithmicInstrumentView::resizeEvent(QResizeEvent* event) {
    mLayerWidth = width();
    mLayerHeight = height();
    mDevicePixelRatio = devicePixelRatioF();
    setFFTSize(mFFTSize);
    KOInstrumentBackgroundView::resizeEvent(event);
}

void KOLogarithmicInstrumentView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const std::lock_guard viewLock(objectLock());
    drawBackground(painter, event->region());
    {
        const std::lock_guard layerLock(mLayerMutex);
        const bool viewPixels =
            mTraceLayer != nullptr && mTraceLayer->frame().size() == QSizeF(size());
        if (viewPixels && mTraceLayer->fillsAreForTheScreen()) {
            const QRect plot =
                mBackingLayer == nullptr
                    ? rect()
                    : YUpGeometry::reflected(mBackingLayer->plotRect(), height()).toAlignedRect();
            mTraceLayer->drawFills(painter, event->region(), plot);
        } else if (mTraceLayer != nullptr) {
            painter.save();
            YUpGeometry::flip(painter, height());
            if (mBackingLayer != nullptr) {
                painter.setClipRect(mBackingLayer->plotRect());
            }
            if (viewPixels) {
                mTraceLayer->drawAtPoint(painter, 0.0, 0.0, event->region());
            } else {
                mTraceLayer->drawAtPoint(painter, 0.0, 0.0);
            }
            painter.restore();
        }
    }
    drawReadOut(painter);
}

// The backing colour and the grid change only with the bounds, the size or the colour, so they
// are composed once into an opaque picture that every frame copies, rather than filling the
// view and blending the mostly transparent grid over it each time.
void KOLogarithmicInstrumentView::drawBackground(QPainter& painter, const QRegion& area) {
    const QColor backing = backingColor();
    if (mBackingLayer == nullptr) {
        for (const QRect& part : area) {
            painter.fillRect(part, backing);
        }
        return;
    }
    mBackingLayer->composeOpaqueBackground(mBackground, mBackgroundColour, backing);
    if (mBackground.devicePixelRatio() != 1.0) {
        painter.drawImage(QPointF(0.0, 0.0), mBackground);
        return;
    }
    // Only the parts asked for: a frame of bars repaints a few strips. A copy of many rows
    // would go to Qt's thread pool and wake it, so a strip is copied a band of rows at a time
    // where it cannot be copied straight.
    if (const auto direct = koru::framework::DirectPixels::of(painter, area);
        direct && direct.copy(mBackground, area)) {
        return;
    }
    for (const QRect& part : area) {
        for (int top = part.top(); top <= part.bottom();
             top += koru::framework::kBandRowsOfSingleSpans) {
            const QRect band(
                part.left(), top, part.width(),
                std::min(koru::framework::kBandRowsOfSingleSpans, part.bottom() + 1 - top));
            painter.drawImage(band.topLeft(), mBackground, band);
        }
    }
}

void KOLogarithmicInstrumentView::drawReadOut(QPainter& painter) {
    if (mFrequencyDetailsSize == 0 || !mouseIsInView() ||
        !QRectF(rect()).contains(mLastMousePosition)) {
        return;
    }
    QFont font = painter.font();
    font.setPixelSize(mFrequencyDetailsSize);
    const QString text = readOutText(mLastMousePosition, QStringLiteral("  "));
    const double x = readOutX(mLastMousePosition.x(), YUpGeometry::textAdvance(text, font));
    painter.setFont(font);
    painter.setPen(Qt::white);
    // The text's bottom sits details-size + 2 below the top.
    painter.drawText(QPointF(x, mFrequencyDetailsSize + 2.0 - QFontMetricsF(font).descent()), text);
}

// A notch of the wheel moves the bounds by 1 dB; turning the wheel away from the user raises
// them, like dragging upwards.
void KOLogarithmicInstrumentView::wheelEvent(QWheelEvent* event) {
    const auto d = float(event->angleDelta().y() / 120.0);
    const float lower = getLowerMagBound();
    const float upper = getUpperMagBound();
    switch (stripAt(event->position().y())) {
    case Strip::Bottom:
        setLoMagLimit(lower + d);
        break;
    case Strip::Top:
        setHiMagLimit(upper + d);
        break;
    case Strip::Middle:
        setLoMagLimit(lower + d);
        setHiMagLimit(upper + d);
        break;
    }
    setNeedsDisplay();
    event->accept();
}

void KOLogarithmicInstrumentView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Up) {
        moveUp();
        return;
    }
    if (event->key() == Qt::Key_Down) {
        moveDown();
        return;
    }
    KOInstrumentBackgroundView::keyPressEvent(event);
}

void KOLogarithmicInstrumentView::mousePressEvent(QMouseEvent* event) {
    const double y = event->position().y();
    mDragMagStart = levelAt(y);
    const Strip strip = stripAt(y);
    mDragChangesLowerLimit = strip != Strip::Top;
    mDragChangesUpperLimit = strip != Strip::Bottom;
    KOInstrumentBackgroundView::mousePressEvent(event);
}

void KOLogarithmicInstrumentView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF point = event->position();
    if (event->buttons().testFlag(Qt::LeftButton)) {
        const float delta = levelAt(point.y()) - mDragMagStart;
        const float upper = getUpperMagBound();
        if (mDragChangesLowerLimit) {
            setLoMagLimit(getLowerMagBound() + delta);
        }
        if (mDragChangesUpperLimit) {
            setHiMagLimit(upper + delta);
        }
        mDragMagStart = levelAt(point.y());
        setNeedsDisplay();
        return;
    }
    mLastMousePosition = point;
    if (QRectF(rect()).contains(point)) {
        KOInfoPanel::sharedInfoPanel().setInfoText(readOutText(point, QStringLiteral(" : ")));
        setViewIsDirty();
    } else {
        KOInfoPanel::sharedInfoPanel().setInfoText(QString());
    }
    KOInstrumentBackgroundView::mouseMoveEvent(event);
}

void KOLogarithmicInstrumentView::leaveEvent(QEvent* event) {
    KOInstrumentBackgroundView::leaveEvent(event);
    setViewIsDirty();
}

// Pinch: Qt reports the change of scale (0.05 for 5 %); the range narrows by 10 dB at each end
// per 100 %.
bool KOLogarithmicInstrumentView::event(QEvent* event) {
    if (event->type() == QEvent::Hide) {
        mHidden.store(true, std::memory_order_release);
    } else if (event->type() == QEvent::Show) {
        mHidden.store(false, std::memory_order_release);
        // The trace built next (the collector's next pass) is shown at once.
        setNeedsDisplay();
    }
    if (event->type() == QEvent::NativeGesture) {
        const auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            magnify(gesture->value() * 1000.0);
            return true;
        }
    }
    return KOInstrumentBackgroundView::event(event);
}
