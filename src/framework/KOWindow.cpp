/*
 * Implements snapping windows: a process-wide registry of live KOWindows, static geometry
 * decisions on y-up frames, and the move and resize handlers that apply them. windowMoved tries
 * corner-to-corner snaps against the other visible windows, then falls back to the corners of the
 * screens' work areas. windowResized tries edge snaps and animates into place. Both handlers raise
 * mSnapping and record the frame they asked for in mExpectedFrame, so the window manager's echo of
 * their own change is ignored. Each handled change first posts an unlink for this window's
 * controller, and a successful snap to another window then offers a new link.
 */
#include "framework/KOWindow.h"

#include "framework/KOInstrumentController.h"
#include "framework/KeyboardModifierSource.h"
#include "framework/ZOWindowAdditions.h"
#include "platform/notifications/NotificationCenter.h"

#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Visiting order for every corner test. When several pairs qualify, this order decides which one
// wins.
constexpr std::array<std::int32_t, 4> kCornerOrder{KOWindow::kTopLeft, KOWindow::kTopRight,
                                                   KOWindow::kBottomLeft, KOWindow::kBottomRight};

// A function-local static, so the list exists before the first window registers. Windows are
// appended in the constructor and erased in the destructor.
std::vector<KOWindow*>& registry() {
    static std::vector<KOWindow*> windows;
    return windows;
}

} // namespace

KOWindow::KOWindow(QWidget* parent) : QMainWindow(parent) {
    registry().push_back(this);
}

KOWindow::~KOWindow() {
    auto& windows = registry();
    windows.erase(std::remove(windows.begin(), windows.end(), this), windows.end());
}

// Returns a copy, so a caller can keep iterating while windows are created or destroyed.
std::vector<KOWindow*> KOWindow::windowList() {
    return registry();
}

void KOWindow::setSnapTolerance(double tolerance) {
    // NaN, infinities, zero and negatives all become 0. Because isClose compares strictly, a zero
    // tolerance makes no two points close.
    mSnapTolerance = std::isfinite(tolerance) && tolerance > 0.0 ? tolerance : 0.0;
}

bool KOWindow::resizeAnimationRunning() const {
    // After it stops, the animation deletes itself and the QPointer turns null, which counts as
    // not running.
    return mResizeAnimation && mResizeAnimation->state() == QAbstractAnimation::Running;
}

// --- Corners -----------------------------------------------------------------------------------

QPointF KOWindow::cornerOf(const QRectF& frame, std::int32_t identifier) {
    // Unknown identifiers fall through to bottom-left, the same corner as kBottomLeft (0).
    switch (identifier) {
    case kBottomRight:
        return ZOWindowAdditions::bottomRightCorner(frame);
    case kTopLeft:
        return ZOWindowAdditions::topLeftCorner(frame);
    case kTopRight:
        return ZOWindowAdditions::topRightCorner(frame);
    default:
        return ZOWindowAdditions::bottomLeftCorner(frame);
    }
}

QRectF KOWindow::frameWithCornerAt(const QRectF& frame, std::int32_t identifier, QPointF point) {
    QPointF origin;
    switch (identifier) {
    case kBottomLeft:
        origin = ZOWindowAdditions::originForBottomLeftCorner(frame, point);
        break;
    case kBottomRight:
        origin = ZOWindowAdditions::originForBottomRightCorner(frame, point);
        break;
    case kTopLeft:
        origin = ZOWindowAdditions::originForTopLeftCorner(frame, point);
        break;
    case kTopRight:
        origin = ZOWindowAdditions::originForTopRightCorner(frame, point);
        break;
    // Unlike cornerOf, an unknown identifier leaves the frame where it is instead of picking a
    // default corner.
    default:
        return frame;
    }
    // Only the origin changes; the frame keeps its size.
    return {origin, frame.size()};
}

bool KOWindow::isClose(QPointF p, QPointF q, double tolerance) {
    // The test is strict on both axes. With tolerance 10, offsets of 9.9 and 0 are close; offsets
    // of 10 and 0 are not.
    return tolerance > std::abs(p.x() - q.x()) && tolerance > std::abs(p.y() - q.y());
}

QPointF KOWindow::getCornerWithIdentifier(std::int32_t identifier) const {
    return cornerOf(ZOWindowAdditions::yUpFrame(*this), identifier);
}

void KOWindow::setCornerWithIdentifier(QPointF point, std::int32_t identifier) {
    // This check makes out-of-range identifiers a no-op, where frameWithCornerAt would simply
    // return the frame.
    if (identifier < kBottomLeft || identifier > kTopRight)
        return;
    const QRectF frame = ZOWindowAdditions::yUpFrame(*this);
    ZOWindowAdditions::setYUpOrigin(*this, frameWithCornerAt(frame, identifier, point).topLeft());
}

bool KOWindow::cornerIsCloseToCorner(QPointF p, QPointF q) const {
    return isClose(p, q, mSnapTolerance);
}

bool KOWindow::cornerCanSnapToCorner(std::int32_t own, std::int32_t other) {
    // The identifiers sum to 3 only for diagonal pairs: bottom-left 0 with top-right 3, and
    // bottom-right 1 with top-left 2. For example, own top-left (2) against their bottom-left (0)
    // passes, because the corners differ and sum to 2.
    return own != other && own + other != 3;
}

// --- Decisions ---------------------------------------------------------------------------------

bool KOWindow::fitsOnItsScreen(const QRectF& frame, const std::vector<QRectF>& screens) {
    // With no screen list there is nothing to test against, so every frame fits.
    if (screens.empty())
        return true;
    const QRectF* best = nullptr;
    // The search starts at zero area, so a frame that overlaps no screen leaves best null and does
    // not fit. Ties keep the earlier screen, and screenFrames lists the primary first.
    double bestArea = 0.0;
    for (const QRectF& screen : screens) {
        const QRectF common = screen.intersected(frame);
        const double area = common.width() * common.height();
        if (area > bestArea) {
            best = &screen;
            bestArea = area;
        }
    }
    // The frame must lie wholly inside that screen, not just mostly.
    return best != nullptr && best->contains(frame);
}

std::optional<KOWindow::CornerSnap> KOWindow::cornerSnap(const QRectF& frame,
                                                         const std::vector<QRectF>& windows,
                                                         double tolerance,
                                                         const std::vector<QRectF>& screens) {
    // The loops run over windows, then their corners, then own corners. The first window in
    // candidate order with any valid pair wins, even if a later pair is closer.
    for (std::size_t i = 0; i < windows.size(); ++i) {
        for (std::int32_t theirs : kCornerOrder) {
            const QPointF q = cornerOf(windows[i], theirs);
            for (std::int32_t own : kCornerOrder) {
                // Screen fit is tested on the moved frame, so a snap that would push the window
                // off its screen is skipped and the search continues.
                if (isClose(cornerOf(frame, own), q, tolerance) &&
                    cornerCanSnapToCorner(own, theirs) &&
                    fitsOnItsScreen(frameWithCornerAt(frame, own, q), screens))
                    return CornerSnap{i, own, q};
            }
        }
    }
    return std::nullopt;
}

QRectF KOWindow::screenSnappedFrame(QRectF frame, const std::vector<QRectF>& screens,
                                    double tolerance) {
    // Each hit updates frame at once, so later corners and screens test the shifted frame. A frame
    // near several screen corners can move more than once.
    for (const QRectF& screen : screens) {
        for (std::int32_t corner : kCornerOrder) {
            const QPointF target = cornerOf(screen, corner);
            if (isClose(cornerOf(frame, corner), target, tolerance))
                frame = frameWithCornerAt(frame, corner, target);
        }
    }
    return frame;
}

std::optional<KOWindow::EdgeSnap> KOWindow::edgeSnap(const QRectF& frame,
                                                     const std::vector<QRectF>& windows,
                                                     double tolerance,
                                                     const std::vector<QRectF>& screens) {
    // The own corners are taken once from the unsnapped frame and reused for every window.
    const QPointF bl = cornerOf(frame, kBottomLeft);
    const QPointF br = cornerOf(frame, kBottomRight);
    const QPointF tl = cornerOf(frame, kTopLeft);
    const QPointF tr = cornerOf(frame, kTopRight);
    const auto near = [tolerance](QPointF p, QPointF q) { return isClose(p, q, tolerance); };
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const QRectF& w = windows[i];
        const QPointF oBL = cornerOf(w, kBottomLeft);
        const QPointF oBR = cornerOf(w, kBottomRight);
        const QPointF oTL = cornerOf(w, kTopLeft);
        const QPointF oTR = cornerOf(w, kTopRight);
        std::optional<QRectF> snapped;
        // In y-up terms, own top corners near the other's bottom corners mean the frame sits just
        // below it. The frame is moved up to the other's bottom edge and takes the other's width.
        if (near(tl, oBL) && near(tr, oBR)) {
            const QRectF moved = frameWithCornerAt(frame, kTopLeft, oBL);
            snapped = QRectF(moved.topLeft(), QSizeF(w.width(), frame.height()));
        } else if (near(tl, oTR) && near(bl, oBR)) {
            const QRectF moved = frameWithCornerAt(frame, kBottomLeft, oBR);
            snapped = QRectF(moved.topLeft(), QSizeF(frame.width(), w.height()));
        } else if (near(bl, oTL) && near(br, oTR)) {
            const QRectF moved = frameWithCornerAt(frame, kBottomLeft, oTL);
            snapped = QRectF(moved.topLeft(), QSizeF(w.width(), frame.height()));
        } else if (near(tr, oTL) && near(br, oBL)) {
            const QRectF moved = frameWithCornerAt(frame, kBottomRight, oBL);
            snapped = QRectF(moved.topLeft(), QSizeF(frame.width(), w.height()));
        }
        // If the snapped frame would leave its screen, this window is passed over and the next one
        // is tried.
        if (snapped && fitsOnItsScreen(*snapped, screens))
            return EdgeSnap{i, *snapped};
    }
    return std::nullopt;
}

// --- Handlers ----------------------------------------------------------------------------------

bool KOWindow::isHoldingSnapModifier() const {
    return koru::framework::KeyboardModifierSource::current().testFlag(Qt::AltModifier);
}

bool KOWindow::reportsOwnSnap() const {
    // Compares the y-down frameGeometry with the frame recorded by the last snap. An exact match
    // means this event is the window manager reporting that snap.
    return mExpectedFrame && frameGeometry() == *mExpectedFrame;
}

// Hidden windows are not offered: a window must not jump to a place where nothing is seen.
std::vector<KOWindow*> KOWindow::snapCandidates() const {
    std::vector<KOWindow*> candidates;
    // Candidates keep registry order, so the snap indices into frames also index candidates.
    for (KOWindow* window : registry()) {
        if (window != this && window->isVisible())
            candidates.push_back(window);
    }
    return candidates;
}

std::vector<QRectF> KOWindow::screenFrames() {
    std::vector<QRectF> frames;
    // The primary screen can be null, and then only the other screens are listed.
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (primary != nullptr)
        frames.push_back(ZOWindowAdditions::yUpRect(QRectF(primary->availableGeometry())));
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (screen != primary)
            frames.push_back(ZOWindowAdditions::yUpRect(QRectF(screen->availableGeometry())));
    }
    return frames;
}

void KOWindow::breakLinks() {
    // Only an instrument controller delegate has links to break; any other delegate, or none, does
    // nothing.
    const auto* controller = qobject_cast<KOInstrumentController*>(mDelegate.data());
    if (controller == nullptr)
        return;
    const QVariantMap info{{QString::fromLatin1(KOInstrumentController::kLinkIdentifierKey),
                            controller->identifier()}};
    // The unlink notification carries the controller's identifier under kLinkIdentifierKey, with
    // this window as sender.
    koru::platform::NotificationCenter::defaultCenter().post(
        QString::fromLatin1(KOInstrumentController::kParameterUnlinkNotification), this, {}, info);
}

void KOWindow::windowMoved() {
    // The guards run before anything changes, so a suppressed event leaves both mSnapping and the
    // recorded frame as they were.
    if (isHoldingSnapModifier() || !mSnapsToEdges || mSnapping || reportsOwnSnap())
        return;
    // Clearing the old expectation first stops a stale frame from later matching an unrelated
    // report.
    mExpectedFrame.reset();
    mSnapping = true;
    // Links are broken before any search, so a window dragged away from its partner is unlinked
    // even when no new snap is found.
    breakLinks();

    const std::vector<KOWindow*> candidates = snapCandidates();
    std::vector<QRectF> frames;
    for (const KOWindow* window : candidates)
        frames.push_back(ZOWindowAdditions::yUpFrame(*window));
    const std::vector<QRectF> screens = screenFrames();
    if (const auto snap =
            cornerSnap(ZOWindowAdditions::yUpFrame(*this), frames, mSnapTolerance, screens)) {
        setCornerWithIdentifier(snap->target, snap->ownCorner);
        // Records the frame this move asked for, so the window manager's report of it is ignored.
        rememberFrame();
        mSnapping = false;
        // The snap index refers to frames, which was built in candidates' order.
        tryLinkTo(*candidates[snap->window]);
        return;
    }

    const QRectF frame = ZOWindowAdditions::yUpFrame(*this);
    const QRectF snapped = screenSnappedFrame(frame, screens, mSnapTolerance);
    // The frame is recorded only when a screen corner actually moved it.
    if (snapped != frame) {
        ZOWindowAdditions::setYUpOrigin(*this, snapped.topLeft());
        rememberFrame();
    }
    mSnapping = false;
}

void KOWindow::windowResized() {
    // While a snap's animation runs, every resize is ignored, including the animation's own steps.
    if (isHoldingSnapModifier() || resizeAnimationRunning())
        return;
    // A resize arriving while mSnapping is set is not handled; it only clears the flag.
    if (!mSnapsToEdges || mSnapping) {
        mSnapping = false;
        return;
    }
    if (reportsOwnSnap())
        return;
    mExpectedFrame.reset();
    mSnapping = true;
    breakLinks();

    const std::vector<KOWindow*> candidates = snapCandidates();
    std::vector<QRectF> frames;
    for (const KOWindow* window : candidates)
        frames.push_back(ZOWindowAdditions::yUpFrame(*window));
    const auto snap =
        edgeSnap(ZOWindowAdditions::yUpFrame(*this), frames, mSnapTolerance, screenFrames());
    // With no edge snap found, the flag is cleared here. Otherwise it stays raised until the
    // animation finishes.
    if (!snap) {
        mSnapping = false;
        return;
    }
    animateToFrame(snap->frame, *candidates[snap->window]);
}

// The frame is y-up and includes the decorations; the animation drives the client geometry.
void KOWindow::animateToFrame(const QRectF& frame, KOWindow& other) {
    // The decoration margins are the gaps between the outer frame and the client geometry. The
    // target is rounded outward to whole pixels, then shrunk by those margins, because the
    // animated property is the client geometry.
    const QRect outer = frameGeometry();
    const QRect inner = geometry();
    const QMargins decorations(inner.left() - outer.left(), inner.top() - outer.top(),
                               outer.right() - inner.right(), outer.bottom() - inner.bottom());
    const QRect target = ZOWindowAdditions::yDownRect(frame).toAlignedRect() - decorations;

    // The window owns the animation, and DeleteWhenStopped frees it when it ends, which nulls
    // mResizeAnimation.
    auto* animation = new QPropertyAnimation(this, "geometry", this);
    animation->setDuration(kResizeAnimationMs);
    animation->setStartValue(inner);
    animation->setEndValue(target);
    // A QPointer lets a partner closed during the animation be skipped instead of dereferenced.
    const QPointer<KOWindow> partner(&other);
    connect(animation, &QPropertyAnimation::finished, this, [this, partner] {
        // The final frame is recorded only after the animation ends, so the window manager's
        // report of it is ignored.
        rememberFrame();
        mSnapping = false;
        if (partner)
            tryLinkTo(*partner);
    });
    mResizeAnimation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

bool KOWindow::tryLinkTo(KOWindow& other) {
    auto* mine = qobject_cast<KOInstrumentController*>(mDelegate.data());
    auto* theirs = qobject_cast<KOInstrumentController*>(other.mDelegate.data());
    // Linking needs instrument controllers on both windows; otherwise nothing is offered.
    if (mine == nullptr || theirs == nullptr)
        return false;
    // The current keyboard modifiers are passed along, so the decision reflects the keys held when
    // the snap ends.
    return KOInstrumentController::tryLinkInstruments(
        *mine, *theirs, koru::framework::KeyboardModifierSource::current());
}
