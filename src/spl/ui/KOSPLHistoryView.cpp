/*
 * Draws an SPL log against time inside a horizontal scroll area, with the newest record at the
 * right edge. setSplLog, splLogDidAddData and setSpeed resize the view through fitViewport and
 * mark the paths stale. paintEvent rebuilds the paths with createPaths whenever they are stale or
 * the visible rect has moved; createPaths first brings the group cache up to date and then walks
 * only the visible groups. The selection is stored as record positions from mouse press and drag,
 * and the display settings round-trip through a QVariantMap.
 */
#include "spl/ui/KOSPLHistoryView.h"

#include "framework/KOColorAdditions.h"
#include "framework/KOLevelHistoryBackingLayer.h"
#include "framework/KOLevelHistoryViewDelegate.h"
#include "framework/YUpGeometry.h"
#include "spl/KOSPLLog.h"
#include "utility/ZODictionary.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

using koru::framework::YUpGeometry;

namespace {

// Pixels from the view's right edge within which the user counts as watching the newest data.
constexpr double kFollowMargin = 10.0;

QString key(const char* name) {
    return QString::fromLatin1(name);
}

// Walks all the way up the parents, since the view sits inside the area's viewport widget rather
// than directly in the area; nullptr outside any scroll area.
QScrollArea* enclosingScrollArea(const QWidget* view) {
    for (QWidget* parent = view->parentWidget(); parent; parent = parent->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(parent))
            return area;
    }
    return nullptr;
}

} // namespace

KOSPLHistoryView::KOSPLHistoryView(QWidget* parent)
    : KOInstrumentBackgroundView(parent), mLEQColor(Qt::yellow),
      mSPLColor(KOColorAdditions::noBlueColor()),
      mAVGColor(QColor::fromRgbF(0.8f, 0.2f, 0.4f, 0.7f)) {
    setRedrawRate(0);
}

KOSPLHistoryView::~KOSPLHistoryView() = default;

void KOSPLHistoryView::setSplLog(std::shared_ptr<KOSPLLog> log) {
    mSPLLog = std::move(log);
    // Positions from the old log mean nothing in the new one, so the selection is cleared.
    mSelStart = mSelEnd = 0;
    // Re-applying the current speed resizes the view and relays it out for the new log's record
    // count.
    setSpeed(mSpeed);
    setNeedsPaths();
}

void KOSPLHistoryView::splLogDidAddData() {
    setSpeed(mSpeed);
    setNeedsPaths();
}

std::uint64_t KOSPLHistoryView::recordCount() const {
    return mSPLLog ? mSPLLog->length() : 0;
}

bool KOSPLHistoryView::hasSPLData() const {
    return recordCount() > kRecordsForData;
}

void KOSPLHistoryView::setSpeed(double speed) {
    if (std::isnan(speed))
        return;
    // Example: a speed of 2 becomes 1, and 0.001 becomes the 1/360 floor.
    mSpeed = std::clamp(speed, kMinimumSpeed, kMaximumSpeed);
    fitViewport();
    // The time axis only changes with the period: a new record needs new paths, not new layers.
    if (1.0 / mSpeed != mLoggingPeriod || !mBackingLayer)
        setLoggingPeriod(1.0 / mSpeed);
    else
        setNeedsPaths();
    // The delegate is told on every call, even when the clamped speed did not change.
    if (mDelegate)
        mDelegate->historyViewDidChangeSpeed(float(mSpeed));
}

void KOSPLHistoryView::fitViewport() {
    if (QScrollArea* area = enclosingScrollArea(this)) {
        // The scale strip's width is added only once the backing layer exists.
        const double inset = mBackingLayer ? kScaleWidth : 0.0;
        const double wanted = double(recordCount()) * mSpeed + inset;
        // Example: 3600 records at speed 0.1 give 360 px plus 23 px of inset, i.e. 383 px, unless
        // the viewport is wider.
        const int width = std::max(int(std::ceil(wanted)), area->viewport()->width());
        // The height follows the viewport too (a scroll bar appearing takes some): a taller view
        // would cut the lower levels off.
        if (width != this->width() || area->viewport()->height() != height()) {
            // Follow the newest data when the user was looking at the right end.
            const QRectF visible = visibleRect();
            // This is measured against the old width before the resize; otherwise a grown view
            // would never follow.
            const bool follow = visible.right() > this->width() - kFollowMargin;
            resize(width, area->viewport()->height());
            if (follow)
                area->horizontalScrollBar()->setValue(area->horizontalScrollBar()->maximum());
        }
    }
}

void KOSPLHistoryView::zoomIn() {
    setSpeed(mSpeed * double(kZoomFactor));
}

void KOSPLHistoryView::zoomOut() {
    setSpeed(mSpeed / double(kZoomFactor));
}

void KOSPLHistoryView::setLoggingPeriod(double seconds) {
    mLoggingPeriod = seconds;
    createBackingLayer();
    setNeedsPaths();
}

void KOSPLHistoryView::createBackingLayer() {
    // Below 10 px no layers are made; mBackingLayer stays null, so setSpeed keeps retrying through
    // setLoggingPeriod.
    if (height() < 10)
        return;
    const QRectF visible = visibleRect();
    // The background spans the visible width (at least 1 px) and the full height, mapping 30 to
    // 130 dB.
    auto background = std::make_unique<KOLevelHistoryBackingLayer>(
        0u, std::max(1.0, visible.width()), double(height()), kLowerBound, kUpperBound, 1.0);
    background->drawTimeAxis(mLoggingPeriod);
    auto scale = std::make_unique<KOLevelHistoryBackingLayer>(
        unsigned(KOLevelHistoryBackingLayer::kLabelsLeft), kScaleWidth, double(height()),
        kLowerBound, kUpperBound, 1.0);
    // Both layers are built outside the lock and swapped in together, so paintEvent never sees one
    // new layer beside one old.
    const std::lock_guard lock(objectLock());
    mBackingLayer = std::move(background);
    mScaleLayer = std::move(scale);
}

QRectF KOSPLHistoryView::visibleRect() const {
    if (QScrollArea* area = enclosingScrollArea(this)) {
        const QWidget* viewport = area->viewport();
        const QPoint origin = mapFrom(viewport, QPoint(0, 0));
        // The viewport's origin in the view's coordinates. Example: scrolled 200 px to the right,
        // the origin is x = 200. The result is clipped to the view.
        return QRectF(QRect(origin, viewport->size())).intersected(QRectF(rect()));
    }
    return QRectF(rect());
}

double KOSPLHistoryView::xForDataPosition(std::uint64_t index) const {
    const std::uint64_t count = recordCount();
    // Example: with 100 records, width 500 and speed 2, index 90 lies at 500 − 10·2 = 480. An
    // index past the count clamps to the right edge.
    return double(width()) - double(count - std::min(count, index)) * mSpeed;
}

std::uint64_t KOSPLHistoryView::dataPositionAtX(double x) const {
    // The inverse of xForDataPosition, with floor: x = 480 gives 100 − floor(20 / 2) = 90.
    // Anything left of the data gives 0.
    const double position = double(recordCount()) - std::floor((double(width()) - x) / mSpeed);
    return position <= 0.0 ? 0 : std::uint64_t(position);
}

std::pair<std::uint64_t, std::uint64_t> KOSPLHistoryView::selectionRange() const {
    if (mSelStart == mSelEnd)
        return {0, recordCount()};
    const std::uint64_t low = std::min(mSelStart, mSelEnd);
    // Example: start 50 and end 20 give {20, 30}; a drag may run either way.
    return {low, std::max(mSelStart, mSelEnd) - low};
}

void KOSPLHistoryView::selectAll() {
    mSelStart = 0;
    mSelEnd = recordCount();
    update();
}

void KOSPLHistoryView::setNeedsPaths() {
    mNeedToCreatePath = true;
    update();
}

void KOSPLHistoryView::setDrawSPL(bool draw) {
    mDrawSPL = draw;
    setNeedsPaths();
}

void KOSPLHistoryView::setDrawAVG(bool draw) {
    mDrawAVG = draw;
    setNeedsPaths();
}

void KOSPLHistoryView::setDrawLEQ(bool draw) {
    mDrawLEQ = draw;
    setNeedsPaths();
}

QColor KOSPLHistoryView::splColor() const {
    const std::lock_guard lock(objectLock());
    return mSPLColor;
}

QColor KOSPLHistoryView::avgColor() const {
    const std::lock_guard lock(objectLock());
    return mAVGColor;
}

QColor KOSPLHistoryView::leqColor() const {
    const std::lock_guard lock(objectLock());
    return mLEQColor;
}

void KOSPLHistoryView::setSplColor(const QColor& colour) {
    {
        const std::lock_guard lock(objectLock());
        mSPLColor = colour;
    }
    setNeedsPaths();
}

void KOSPLHistoryView::setAvgColor(const QColor& colour) {
    {
        const std::lock_guard lock(objectLock());
        mAVGColor = colour;
    }
    setNeedsPaths();
}

void KOSPLHistoryView::setLeqColor(const QColor& colour) {
    {
        const std::lock_guard lock(objectLock());
        mLEQColor = colour;
    }
    setNeedsPaths();
}

QVariantMap KOSPLHistoryView::settingsDictionary() const {
    return {
        {key(kDrawSPLKey), mDrawSPL},
        {key(kDrawAVGKey), mDrawAVG},
        {key(kDrawLEQKey), mDrawLEQ},
        {key(kColorSPLKey), KOColorAdditions::dictionaryRepresentation(splColor())},
        {key(kColorAVGKey), KOColorAdditions::dictionaryRepresentation(avgColor())},
        {key(kColorLEQKey), KOColorAdditions::dictionaryRepresentation(leqColor())},
        {key(kZoomKey), mSpeed},
    };
}

void KOSPLHistoryView::loadSettingsFromDictionary(const QVariantMap& settings) {
    // A flag is applied only when it is stored as a number; a key of any other type is ignored.
    const auto flag = [&settings](const char* name, const auto& apply) {
        const QVariant value = settings.value(key(name));
        if (ZODictionary::isNumber(value))
            apply(value.toBool());
    };
    flag(kDrawSPLKey, [this](bool v) { setDrawSPL(v); });
    flag(kDrawAVGKey, [this](bool v) { setDrawAVG(v); });
    flag(kDrawLEQKey, [this](bool v) { setDrawLEQ(v); });
    const auto colour = [&settings](const char* name, const auto& apply) {
        const QVariant value = settings.value(key(name));
        // Colours are taken only from nested maps.
        if (value.typeId() == QMetaType::QVariantMap)
            apply(KOColorAdditions::colorFromDictionary(value.toMap()));
    };
    colour(kColorSPLKey, [this](const QColor& c) { setSplColor(c); });
    colour(kColorAVGKey, [this](const QColor& c) { setAvgColor(c); });
    colour(kColorLEQKey, [this](const QColor& c) { setLeqColor(c); });
    const QVariant zoom = settings.value(key(kZoomKey));
    // The zoom must be a finite number; setSpeed then clamps it.
    if (ZODictionary::isNumber(zoom) && std::isfinite(zoom.toDouble()))
        setSpeed(zoom.toDouble());
}

void KOSPLHistoryView::controllerDidChangeLoggingStatus(bool logging) {
    // Only stored and repainted here; nothing in this file reads mLogging while drawing.
    mLogging = logging;
    update();
}

double KOSPLHistoryView::valueY(double value) const {
    const double h = double(height());
    // Example: with h = 200, 80 dB gives 200 − 50·200/100 = 100. 30 dB maps to the bottom and 130
    // dB to the top, and values outside that range are not clamped.
    return h - (value - kLowerBound) * h / (kUpperBound - kLowerBound);
}

void KOSPLHistoryView::updateGroups() {
    // Example: speed 0.1 gives groups of 10 records, speed 0.3 gives 3, and speed 1 gives 1.
    const auto r = std::max<std::uint64_t>(1, std::uint64_t(std::floor(1.0 / mSpeed)));
    // The cache restarts when the log is replaced or the group size changes; a log that has since
    // expired locks to null and so also counts as a different log.
    if (mGroupsLog.lock() != mSPLLog || mGroupSize != r) {
        mGroups.clear();
        mGroupedRecords = 0;
        mGroupSize = r;
        mGroupsLog = mSPLLog;
    }
    if (!mSPLLog)
        return;
    const std::uint64_t count = mSPLLog->length();
    if (count == mGroupedRecords)
        return;
    // A partial last group is made again with the records that joined it.
    if (mGroupedRecords % r != 0)
        mGroups.pop_back();
    const std::uint64_t from = std::uint64_t(mGroups.size()) * r;
    mGroups.reserve(std::size_t((count + r - 1) / r));
    // With a stride of r, each callback is one group, appended in order, so mGroups[k] covers
    // records k·r to k·r + r − 1.
    mSPLLog->enumerateDataInRange(from, count - from, r,
                                  [this](const KOSPLRecord& group) { mGroups.push_back(group); });
    mGroupedRecords = count;
}

void KOSPLHistoryView::createPaths() {
    const std::lock_guard lock(objectLock());
    // Cleared first so the repaint that called this does not rebuild the paths again.
    mNeedToCreatePath = false;
    mSPLPath = QPainterPath();
    mAVGPath = QPainterPath();
    mLEQPath = QPainterPath();
    mGapSpans.clear();
    const QRectF visible = visibleRect();
    // Kept so paintEvent can tell a scroll from an unchanged view.
    mPathsRect = visible;
    updateGroups();
    if (!mSPLLog || mGroups.empty())
        return;
    const std::uint64_t r = mGroupSize;
    const std::uint64_t count = mGroupedRecords;
    // The groups any part of which is visible, one more each side so the lines run off the edge.
    const std::uint64_t firstRecord = dataPositionAtX(visible.left());
    const std::uint64_t lastRecord = std::min(count, dataPositionAtX(visible.right()) + 1);
    // Example: r = 10 and visible records 95..200 give groups 8 up to, but not including, 22 (or
    // the cache's size, if smaller).
    const std::uint64_t first = firstRecord / r > 0 ? firstRecord / r - 1 : 0;
    const std::uint64_t end = std::min<std::uint64_t>(mGroups.size(), lastRecord / r + 2);
    const double bottom = valueY(kLowerBound);
    // All three paths start on the floor at the first group's x, so the SPL fill closes against
    // the bottom.
    const double start = xForDataPosition(first * r);
    for (QPainterPath* path : {&mSPLPath, &mAVGPath, &mLEQPath})
        path->moveTo(start, bottom);
    double x = start;
    // A gap has no level: the curves drop to the floor and the stretch is shaded instead.
    const auto y = [this, bottom](const KOSPLRecord& group, float value) {
        return group.isGap() ? bottom : valueY(value);
    };
    for (std::uint64_t k = first; k < end; ++k) {
        // Each group's point sits at the x of its first record, and consecutive points are joined
        // by straight lines.
        x = xForDataPosition(k * r);
        const KOSPLRecord& group = mGroups[std::size_t(k)];
        if (group.isGap()) {
            const double right = xForDataPosition(std::min(count, (k + 1) * r));
            // A gap group touching the previous span extends it, so a run of gap groups shades as
            // one rectangle.
            if (!mGapSpans.empty() && mGapSpans.back().second >= x)
                mGapSpans.back().second = right;
            else
                mGapSpans.emplace_back(x, right);
        }
        mSPLPath.lineTo(x, y(group, group.spl));
        mAVGPath.lineTo(x, y(group, group.avg));
        mLEQPath.lineTo(x, y(group, group.leq));
    }
    // The last point holds its group's width.
    x = xForDataPosition(std::min(count, end * r));
    // end is at least 1 here, because first < mGroups.size() whenever the cache is non-empty.
    const KOSPLRecord& last = mGroups[std::size_t(end - 1)];
    mSPLPath.lineTo(x, y(last, last.spl));
    mAVGPath.lineTo(x, y(last, last.avg));
    mLEQPath.lineTo(x, y(last, last.leq));
    for (QPainterPath* path : {&mSPLPath, &mAVGPath, &mLEQPath})
        path->lineTo(x, bottom);
}

void KOSPLHistoryView::resizeEvent(QResizeEvent* event) {
    KOInstrumentBackgroundView::resizeEvent(event);
    // The layers depend on the height and the visible width, so both they and the paths are
    // rebuilt.
    createBackingLayer();
    setNeedsPaths();
}

void KOSPLHistoryView::paintEvent(QPaintEvent* event) {
    KOInstrumentBackgroundView::paintEvent(event);
    const QRectF visible = visibleRect();
    // A scroll shows another part of the log.
    if (mNeedToCreatePath || visible != mPathsRect)
        createPaths();
    QPainter painter(this);
    const std::lock_guard lock(objectLock());
    const double h = double(height());
    if (mBackingLayer) {
        painter.save();
        // The layers draw with y pointing up; the flip is undone by restore before the curves are
        // drawn.
        YUpGeometry::flip(painter, h);
        mBackingLayer->drawAtPoint(painter, visible.x(), 0.0);
        if (mScaleLayer)
            mScaleLayer->drawAtPoint(painter, visible.x(), 0.0);
        painter.restore();
    }
    // The clip keeps the selection, the gap shading and the curves to the right of the scale
    // strip.
    painter.setClipRect(QRectF(visible.x() + kScaleWidth, visible.y(),
                               std::max(0.0, visible.width() - 25.0), visible.height()));
    painter.setRenderHint(QPainter::Antialiasing);
    if (mSelStart != mSelEnd) {
        const double left = xForDataPosition(std::min(mSelStart, mSelEnd));
        const double right = xForDataPosition(std::max(mSelStart, mSelEnd));
        QPainterPath selection;
        selection.addRoundedRect(QRectF(left, visible.y(), right - left, visible.height()), 4, 4);
        painter.fillPath(selection, palette().color(QPalette::Highlight));
    }
    // Gaps are shaded over the selection and under the curves.
    for (const auto& [left, right] : mGapSpans)
        painter.fillRect(QRectF(left, visible.y(), right - left, visible.height()),
                         QColor(128, 128, 128, 90));
    if (mDrawSPL) {
        QColor fill = mSPLColor;
        // The SPL fill is always at 70% opacity, and the stroke lambda forces the lines to be
        // opaque, whatever alpha the stored colours carry.
        fill.setAlphaF(0.7f);
        painter.fillPath(mSPLPath, fill);
    }
    const auto stroke = [&painter](const QPainterPath& path, QColor colour) {
        colour.setAlphaF(1.0f);
        painter.strokePath(path, QPen(colour, 1.0));
    };
    if (mDrawAVG)
        stroke(mAVGPath, mAVGColor);
    if (mDrawLEQ)
        stroke(mLEQPath, mLEQColor);
}

void KOSPLHistoryView::mousePressEvent(QMouseEvent* event) {
    // A press collapses the selection to one position, which selectionRange treats as the whole
    // log until the mouse is dragged.
    mSelStart = mSelEnd = dataPositionAtX(event->position().x());
    update();
    KOInstrumentBackgroundView::mousePressEvent(event);
}

void KOSPLHistoryView::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) {
        // Only the end follows the drag; the start stays at the press point.
        mSelEnd = dataPositionAtX(event->position().x());
        update();
    }
    KOInstrumentBackgroundView::mouseMoveEvent(event);
}
