/*
 * Draws a horizontal ruler for a client widget that implements RulerClient: a baseline, ticks of
 * four lengths, numeric labels in the chosen unit, and draggable triangular markers.
 * verifyCachedValues derives tick and label spacing from the client's pixels per unit and the
 * unit's step cycles. The result is cached until invalidateHashMarks clears it, and clientChanged
 * invalidates only when the scale moved. Units live in a process-wide, mutex-guarded table and are
 * rebuilt whenever the shared formatter's sample rate differs from the one they were built for.
 * Marker drags ask the client first, let it adjust each position, and report the end.
 */
#include "KOTimeRulerView.h"

#include "RulerClient.h"
#include "YUpGeometry.h"
#include "utility/KODistanceFormatter.h"
#include "utility/ui/VETextAttributes.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

using koru::framework::YUpGeometry;

namespace {

constexpr double kSmallSystemFontSize = 11.0;
// Products and quotients of the steps carry rounding noise; a spacing that is a whole number of
// marks must not count one more.
constexpr double kSpacingTolerance = 1e-9;
// Each pass of a spacing search at least halves or doubles the distance: more passes than this
// only happen for a scale no screen shows.
constexpr int kMaximumSpacingPasses = 4096;

struct UnitTable {
    std::mutex mutex; // guards the members below
    std::map<QString, std::shared_ptr<const KOTimeRulerUnit>> units;
    double registeredRate = 0.0;
};

// A function-local static is initialised once even when several threads call this first.
UnitTable& unitTable() {
    // Lives as long as the process.
    static auto* table = new UnitTable;
    return *table;
}

double formatterSampleRate() {
    return KODistanceFormatter::sharedDistanceFormatter().sampleRate();
}

} // namespace

KOTimeRulerView::KOTimeRulerView(QWidget* scrollView, Qt::Orientation orientation, QWidget* parent)
    : QWidget(parent), mForegroundColor(Qt::lightGray),
      mBackgroundColor(QColor::fromRgbF(0.14f, 0.14f, 0.14f, 1.0f)) {
    // Only horizontal rulers are built; any other orientation throws before anything is attached.
    if (orientation != Qt::Horizontal) {
        throw std::invalid_argument(
            "Invalid parameter not satisfying: orientation == Qt::Horizontal");
    }
    // Throws unless the widget is a RulerClient, so mClient is set whenever mScrollView is.
    attachClient(scrollView);
    setFixedHeight(kRuleThickness);
    // Runs before the unit lookup so that "meter" is found, built for the current sample rate.
    refreshUnitsForSampleRate();
    setMeasurementUnits(QStringLiteral("meter"));
    // The lambda holds a QPointer, so a notification after destruction does nothing; invokeMethod
    // runs the invalidation on the ruler's thread, and the pointer is checked again there because
    // the ruler may be gone by then.
    mReloadToken = koru::platform::observeNotification(
        QString::fromLatin1(KODistanceFormatter::kReloadAudioPropNotification), nullptr,
        [ruler = QPointer<KOTimeRulerView>(this)](const koru::platform::Notification&) {
            if (ruler == nullptr) {
                return;
            }
            QMetaObject::invokeMethod(
                ruler,
                [ruler] {
                    if (ruler != nullptr) {
                        ruler->invalidateHashMarks();
                    }
                },
                Qt::AutoConnection);
        });
}

KOTimeRulerView::~KOTimeRulerView() {
    // Clears the observer so the client stops calling back into a destroyed ruler.
    if (mScrollView != nullptr) {
        mClient->setRulerObserver({});
    }
}

void KOTimeRulerView::attachClient(QWidget* scrollView) {
    auto* client = dynamic_cast<koru::framework::RulerClient*>(scrollView);
    if (client == nullptr) {
        throw std::invalid_argument("Invalid parameter not satisfying: scrollView");
    }
    // A previously attached client is detached first so it stops notifying this ruler.
    if (mScrollView != nullptr) {
        mClient->setRulerObserver({});
    }
    mScrollView = scrollView;
    mClient = client;
    mClient->setRulerObserver([ruler = QPointer<KOTimeRulerView>(this)] {
        if (ruler != nullptr) {
            ruler->clientChanged();
        }
    });
}

void KOTimeRulerView::setClientView(QWidget* clientView) {
    attachClient(clientView);
    // A drag index from the old client's markers must not survive the switch.
    mDraggedMarker = -1;
    invalidateHashMarks();
}

void KOTimeRulerView::registerUnitWithName(const QString& name, const QString& abbreviation,
                                           double conversionFactor, std::vector<double> stepUpCycle,
                                           std::vector<double> stepDownCycle) {
    // Registering an existing name replaces the entry; a ruler keeps its old shared pointer until
    // refreshUnitsForSampleRate swaps it.
    auto unit = std::make_shared<const KOTimeRulerUnit>(
        name, abbreviation, conversionFactor, std::move(stepUpCycle), std::move(stepDownCycle));
    UnitTable& table = unitTable();
    const std::lock_guard lock(table.mutex);
    table.units[name] = std::move(unit);
}

void KOTimeRulerView::registerDefaultUnits() {
    KODistanceFormatter& formatter = KODistanceFormatter::sharedDistanceFormatter();
    const double rate = formatter.sampleRate();
    // Each unit's conversion factor is how many samples one of that unit spans at the formatter's
    // current rate; all units get the same step cycles.
    for (const std::uint32_t unit : KODistanceFormatter::allUnits()) {
        registerUnitWithName(
            KODistanceFormatter::unitNameForUnit(unit),
            KODistanceFormatter::unitSymbolForUnit(unit),
            double(formatter.convertValue(1.0, unit, KODistanceFormatter::Samples)),
            {2.0, 5.0, 10.0}, {0.5, 0.2, 0.1});
    }
    UnitTable& table = unitTable();
    const std::lock_guard lock(table.mutex);
    // The rate read before registering is recorded, so the next refresh compares against the rate
    // the factors were built with.
    table.registeredRate = rate;
}

std::shared_ptr<const KOTimeRulerUnit> KOTimeRulerView::unitWithName(const QString& name) {
    UnitTable& table = unitTable();
    const std::lock_guard lock(table.mutex);
    const auto found = table.units.find(name);
    // The shared pointer is copied under the lock, so the caller keeps a valid unit even if it is
    // replaced later; unknown names give null.
    return found != table.units.end() ? found->second : nullptr;
}

// The units hold factors in samples, which depend on the rate the audio runs at.
void KOTimeRulerView::refreshUnitsForSampleRate() {
    double registered = 0.0;
    {
        UnitTable& table = unitTable();
        const std::lock_guard lock(table.mutex);
        registered = table.registeredRate;
    }
    // Exact comparison: nothing is rebuilt while the rate is unchanged.
    if (registered == formatterSampleRate()) {
        return;
    }
    registerDefaultUnits();
    // The current unit is swapped for the rebuilt one of the same name so its factor matches the
    // new rate.
    if (mUnit != nullptr) {
        if (auto fresh = unitWithName(mUnit->unitName())) {
            mUnit = std::move(fresh);
        }
    }
}

void KOTimeRulerView::setMeasurementUnits(const QString& unitName) {
    auto unit = unitWithName(unitName);
    if (unit == nullptr) {
        // An unknown name throws and leaves the current unit unchanged; after construction mUnit
        // is therefore never null.
        throw std::invalid_argument("unit is nil");
    }
    mUnit = std::move(unit);
    invalidateHashMarks();
}

QString KOTimeRulerView::measurementUnits() const {
    return mUnit->unitName();
}

void KOTimeRulerView::invalidateHashMarks() {
    mCacheIsValid = false;
    update();
}

void KOTimeRulerView::setOriginOffset(double offset) {
    // Non-finite offsets are ignored. The offset is in pixels from documentLeft, so spacing is
    // unaffected and only a repaint is needed.
    if (!std::isfinite(offset)) {
        return;
    }
    mOriginOffset = offset;
    update();
}

VETextAttributes KOTimeRulerView::labelTextAttributes() const {
    return VETextAttributes::fontAttributesDictionaryForSize(kSmallSystemFontSize,
                                                             mForegroundColor);
}

void KOTimeRulerView::setForegroundColor(const QColor& colour) {
    mForegroundColor = colour;
    update();
}

void KOTimeRulerView::setBackgroundColor(const QColor& colour) {
    mBackgroundColor = colour;
    update();
}

void KOTimeRulerView::clientChanged() {
    // A scroll keeps the scale, so only a repaint is needed; a zoom changes it and forces the
    // spacing to be recomputed.
    if (mClient->rulerPixelsPerUnit() != mCachedScale) {
        invalidateHashMarks();
        return;
    }
    update();
}

// With the default cycles, indexes 1, 2, 3, 4 give 2, 5, 10, 2, and indexes 0, -1, -2, -3 give
// 1/0.5 = 2, 1/0.2 = 5, 1/0.1 = 10, then 2 again.
double KOTimeRulerView::stepForIndex(std::int64_t index) const {
    if (index >= 1) {
        const auto& up = mUnit->stepUpCycle();
        return up[std::size_t(index - 1) % up.size()];
    }
    const auto& down = mUnit->stepDownCycle();
    return 1.0 / down[std::size_t(-index) % down.size()];
}

bool KOTimeRulerView::verifyCachedValues() {
    if (mCacheIsValid) {
        return mSpacingUsable;
    }
    refreshUnitsForSampleRate();
    mCacheIsValid = true;
    mSpacingUsable = false;
    mCachedScale = mScrollView != nullptr ? mClient->rulerPixelsPerUnit() : 0.0;
    mUnitToRuler = mUnit->conversionFactor() * mCachedScale;
    if (!std::isfinite(mUnitToRuler) || !(mUnitToRuler > 0.0)) {
        return false;
    }
    // Starting from one unit in pixels, the first loop divides by the factors at indexes 0, -1, …
    // until the distance is no longer above the minimum. For example, 1000 goes to 500, 100, 10,
    // 5. The second loop multiplies by the factor at i + 1, which is the last divisor, so an
    // overshoot climbs back one rung. The result is the smallest rung not below the minimum; a
    // distance that starts below the minimum climbs by 2, 5, 10 instead.
    mMarkDistance = mUnitToRuler;
    std::int64_t i = 0;
    int passes = 0;
    for (; mMarkDistance > kMinimumMarkDistance && passes < kMaximumSpacingPasses; ++passes) {
        mMarkDistance /= stepForIndex(i);
        --i;
    }
    for (; mMarkDistance < kMinimumMarkDistance && passes < 2 * kMaximumSpacingPasses; ++passes) {
        mMarkDistance *= stepForIndex(i + 1);
        ++i;
    }
    // The next two factors up the ladder set the tick grouping: if they are 2 and 5, every 2nd
    // tick is a mid tick and every 10th a big one.
    mMarksToMidMark = std::int64_t(std::ceil(stepForIndex(i + 1) - kSpacingTolerance));
    mMarksToBigMark =
        mMarksToMidMark * std::int64_t(std::ceil(stepForIndex(i + 2) - kSpacingTolerance));
    // Labels climb the same ladder from the tick spacing; passes keeps counting, so all three
    // loops together stay bounded.
    mLabelDistance = mMarkDistance;
    for (std::int64_t j = i + 1;
         mLabelDistance < kMinimumLabelDistance && passes < 3 * kMaximumSpacingPasses;
         ++j, ++passes) {
        mLabelDistance *= stepForIndex(j);
    }
    // Written as negated comparisons so that NaN fails as well; this also catches a loop stopped
    // by the pass limit.
    if (!(mMarkDistance >= kMinimumMarkDistance - kSpacingTolerance) ||
        !(mLabelDistance >= kMinimumLabelDistance - kSpacingTolerance) ||
        !std::isfinite(mLabelDistance)) {
        return false;
    }
    // For example, 50 px between labels over 5 px ticks gives a label every 10 ticks, never fewer
    // than every tick.
    mMarksToLabel = std::max<std::int64_t>(
        1, std::int64_t(std::ceil(mLabelDistance / mMarkDistance - kSpacingTolerance)));
    // Decimals come from the units per label. At 1 or more there are none. At 0.1 there is one,
    // since ceil(log10(10) - tolerance) is 1. At 0.05 there are two, since log10(20) is about 1.3
    // and rounds up to 2.
    const double unitsPerLabel = mLabelDistance / mUnitToRuler;
    if (unitsPerLabel >= 1.0 - kSpacingTolerance) {
        mLabelFormat = QStringLiteral("%1.f");
    } else {
        const int decimals = int(std::ceil(std::log10(1.0 / unitsPerLabel) - kSpacingTolerance));
        mLabelFormat = QString::fromStdString(fmt::format("%.{}f", decimals));
    }
    mSpacingUsable = true;
    return true;
}

// These getters refresh the cache first and return the field whatever the check's result.
double KOTimeRulerView::markDistance() {
    verifyCachedValues();
    return mMarkDistance;
}

double KOTimeRulerView::unitToRuler() {
    verifyCachedValues();
    return mUnitToRuler;
}

double KOTimeRulerView::labelDistance() {
    verifyCachedValues();
    return mLabelDistance;
}

std::int64_t KOTimeRulerView::marksToLabel() {
    verifyCachedValues();
    return mMarksToLabel;
}

std::int64_t KOTimeRulerView::marksToBigMark() {
    verifyCachedValues();
    return mMarksToBigMark;
}

std::int64_t KOTimeRulerView::marksToMidMark() {
    verifyCachedValues();
    return mMarksToMidMark;
}

QString KOTimeRulerView::labelFormat() {
    verifyCachedValues();
    return mLabelFormat;
}

double KOTimeRulerView::documentLeft() const {
    if (mScrollView == nullptr) {
        return 0.0;
    }
    // The client's origin is mapped through global coordinates, so the ruler and the client need
    // not share a parent.
    const QPointF origin(mClient->rulerDocumentOrigin(), 0.0);
    return mapFromGlobal(mScrollView->mapToGlobal(origin)).x();
}

double KOTimeRulerView::documentRight() const {
    if (mScrollView == nullptr) {
        return 0.0;
    }
    return documentLeft() + mClient->rulerDocumentLength() * mClient->rulerPixelsPerUnit();
}

void KOTimeRulerView::setMarkers(std::vector<koru::framework::RulerMarker> markers) {
    mMarkers = std::move(markers);
    mDraggedMarker = -1;
    update();
}

double KOTimeRulerView::rulerX(double location) const {
    if (mScrollView == nullptr) {
        return 0.0;
    }
    return documentLeft() + location * mClient->rulerPixelsPerUnit();
}

int KOTimeRulerView::markerAt(double x) const {
    // Searched from the end because later markers are drawn on top and should win where they
    // overlap.
    for (int i = int(mMarkers.size()) - 1; i >= 0; --i) {
        if (std::fabs(rulerX(mMarkers[std::size_t(i)].location) - x) <= kMarkerHalfWidth) {
            return i;
        }
    }
    return -1;
}

double KOTimeRulerView::zero() const {
    return documentLeft() + mOriginOffset;
}

std::vector<KOTimeRulerView::Mark> KOTimeRulerView::marksBetween(double start, double end) {
    std::vector<Mark> marks;
    if (!verifyCachedValues()) {
        return marks;
    }
    // Marks exist only over the document's extent; an empty overlap gives none.
    start = std::max(start, documentLeft());
    end = std::min(end, documentRight());
    if (!(end > start)) {
        return marks;
    }
    const double origin = zero();
    // Ticks are counted from zero(), so k is negative left of the origin; ceil and floor keep only
    // ticks inside the range.
    const auto first = std::int64_t(std::ceil((start - origin) / mMarkDistance));
    const auto last = std::int64_t(std::floor((end - origin) / mMarkDistance));
    for (std::int64_t k = first; k <= last; ++k) {
        double length = 2.0;
        // A label tick outranks a big tick, which outranks a mid tick. The remainder is 0 for
        // negative multiples too (-10 % 5 == 0), so ticks left of the origin are graded alike.
        if (k % mMarksToLabel == 0) {
            length = kLabelMarkLength;
        } else if (k % mMarksToBigMark == 0) {
            length = 6.0;
        } else if (k % mMarksToMidMark == 0) {
            length = 4.0;
        }
        // Rounded to a whole pixel plus 0.5 so the one-pixel line falls on a pixel centre.
        marks.push_back({std::round(double(k) * mMarkDistance + origin) + 0.5, length});
    }
    return marks;
}

std::vector<KOTimeRulerView::Label> KOTimeRulerView::labelsBetween(double start, double end) {
    std::vector<Label> labels;
    if (!verifyCachedValues()) {
        return labels;
    }
    const double left = documentLeft();
    start = std::max(start, left);
    end = std::min(end, documentRight());
    if (!(end > start)) {
        return labels;
    }
    const double origin = zero();
    const double step = double(mMarksToLabel) * mMarkDistance;
    // Starting from floor can give a label just before `start`; it is kept unless it lies left of
    // the document, because its text reaches into the range.
    auto n = std::int64_t(std::floor((start - origin) / step));
    if (double(n) * step + origin < left) {
        ++n;
    }
    const auto last = std::int64_t(std::floor((end - origin) / step));
    for (; n <= last; ++n) {
        const double x = double(n) * step + origin;
        // The value is the distance from the origin in units, cut to float precision before
        // formatting.
        labels.push_back({x, labelText(double(float((x - origin) / mUnitToRuler)))});
    }
    return labels;
}

QString KOTimeRulerView::labelText(double value) const {
    return QString::fromStdString(fmt::sprintf(mLabelFormat.toStdString(), value));
}

void KOTimeRulerView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // The background is filled even when there is no client or the spacing is unusable.
    painter.fillRect(event->rect(), mBackgroundColor);
    if (mScrollView == nullptr || !verifyCachedValues()) {
        return;
    }
    const double h = double(height());
    // Marks are laid out with y growing upward from the bottom edge, so the dirty rectangle is
    // reflected into that space first.
    const QRectF dirty = YUpGeometry::reflected(QRectF(event->rect()), h);
    const QRectF baseline =
        QRectF(documentLeft(), kBaselineLocation, documentRight() - documentLeft(), 1.0)
            .intersected(QRectF(dirty.x(), kBaselineLocation, dirty.width(), 1.0));
    // No document under the dirty area: labels and markers are skipped as well.
    if (baseline.isEmpty()) {
        return;
    }
    painter.save();
    YUpGeometry::flip(painter, h);
    painter.fillRect(baseline, mForegroundColor);
    QPainterPath marks;
    for (const Mark& mark : marksBetween(baseline.left(), baseline.right())) {
        marks.moveTo(mark.x, kBaselineLocation);
        marks.lineTo(mark.x, kBaselineLocation + mark.length);
    }
    painter.setPen(QPen(mForegroundColor, 0.0));
    painter.drawPath(marks);
    painter.restore();

    const VETextAttributes attributes = labelTextAttributes();
    const QFontMetricsF metrics(attributes.font);
    // Beside its long mark, the top of the text one point above the mark's end.
    const double bottom = kBaselineLocation + kLabelMarkLength + 1.0 - metrics.height();
    painter.setFont(attributes.font);
    painter.setPen(attributes.color);
    for (const Label& label : labelsBetween(baseline.left(), baseline.right())) {
        // h - bottom converts back from y-up to widget coordinates, and the descent is subtracted
        // because drawText places text on its baseline.
        painter.drawText(QPointF(label.x + 2.0, h - bottom - metrics.descent()), label.text);
    }
    // After restore the painter is back in widget coordinates; flipping again puts drawMarkers in
    // the y-up space.
    YUpGeometry::flip(painter, h);
    drawMarkers(painter);
}

// A small triangle standing on the baseline, its tip at the marker's place.
void KOTimeRulerView::drawMarkers(QPainter& painter) {
    // Set after the ticks and labels are drawn, so only the triangles are antialiased.
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    for (const koru::framework::RulerMarker& marker : mMarkers) {
        const double x = rulerX(marker.location);
        if (!std::isfinite(x)) {
            continue;
        }
        QPainterPath triangle(QPointF(x, kBaselineLocation));
        triangle.lineTo(x - kMarkerHalfWidth, kBaselineLocation + kMarkerHeight);
        triangle.lineTo(x + kMarkerHalfWidth, kBaselineLocation + kMarkerHeight);
        triangle.closeSubpath();
        painter.fillPath(triangle, marker.colour);
    }
}

void KOTimeRulerView::mousePressEvent(QMouseEvent* event) {
    // A drag starts only for a left press on a movable marker that the client agrees to move;
    // everything else goes to QWidget.
    const int index = event->button() == Qt::LeftButton && mScrollView != nullptr
                          ? markerAt(event->position().x())
                          : -1;
    if (index < 0 || !mMarkers[std::size_t(index)].movable ||
        !mClient->rulerShouldMoveMarker(mMarkers[std::size_t(index)])) {
        QWidget::mousePressEvent(event);
        return;
    }
    mDraggedMarker = index;
}

void KOTimeRulerView::mouseMoveEvent(QMouseEvent* event) {
    if (mDraggedMarker < 0 || mScrollView == nullptr) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const double scale = mClient->rulerPixelsPerUnit();
    // Pointer x is turned into document units; a scale of 0 gives a non-finite value, and the move
    // is skipped.
    const double proposed = (event->position().x() - documentLeft()) / scale;
    if (!std::isfinite(proposed)) {
        return;
    }
    koru::framework::RulerMarker& marker = mMarkers[std::size_t(mDraggedMarker)];
    // The client may adjust the position; a non-finite answer keeps the old location.
    const double accepted = mClient->rulerWillMoveMarker(marker, proposed);
    if (std::isfinite(accepted)) {
        marker.location = accepted;
    }
    update();
}

void KOTimeRulerView::mouseReleaseEvent(QMouseEvent* event) {
    if (mDraggedMarker < 0 || event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // setMarkers and setClientView clear mDraggedMarker, so while it is set the index still names
    // the dragged marker.
    const int index = mDraggedMarker;
    mDraggedMarker = -1;
    if (mScrollView != nullptr) {
        mClient->rulerDidMoveMarker(mMarkers[std::size_t(index)]);
    }
}
