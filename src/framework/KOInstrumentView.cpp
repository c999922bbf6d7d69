/*
 * Repaints instrument plots on a timer, but only after something has marked the view dirty, and
 * shows a hover overlay holding the instrument's controls. setRedrawRate creates the redraw timer,
 * and show, hide and window-coverage events start and stop it. Each tick first sends Ticked to the
 * window, then repaints either the whole view or only the changed area. controlView() creates the
 * overlay; entering the view or hovering its strip shows it, a single-shot timer hides it, and a
 * left double click pins it. Ctrl-click and a right double click go to the controller's control
 * panel, and pinch gestures zoom views that support zooming.
 */
#include "KOInstrumentView.h"

#include "KOInstrumentControlView.h"
#include "KOInstrumentController.h"
#include "KOZoomableInstrumentView.h"
#include "KeyboardModifierSource.h"
#include "WindowCoverage.h"
#include "platform/defaults/UserDefaults.h"

#include <QCoreApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QTimer>

KOInstrumentView::KOInstrumentView(QWidget* parent) : QWidget(parent) {
    // With tracking on, mouseMoveEvent arrives even with no button held, which hovering over the
    // overlay strip depends on.
    setMouseTracking(true);
}

KOInstrumentView::~KOInstrumentView() = default;

void KOInstrumentView::setRedrawRate(unsigned rate) {
    // Each call throws away the old timer and builds a new one. For example, a rate of 60 gives
    // 1000 / 60 = 16.67, which becomes a 16 ms interval.
    delete mRedrawTimer;
    mRedrawTimer = nullptr;
    if (rate == 0) {
        return;
    }
    mRedrawTimer = new QTimer(this);
    mRedrawTimer->setTimerType(Qt::PreciseTimer);
    mRedrawTimer->setInterval(static_cast<int>(1000.0f / static_cast<float>(rate)));
    connect(mRedrawTimer, &QTimer::timeout, this, &KOInstrumentView::redrawTimer);
    // A view that is not shown yet starts its timer when it is.
    if (isVisible()) {
        mRedrawTimer->start();
    }
}

void KOInstrumentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Told when its window is wholly covered, the view stops ticking meanwhile.
    if (QWidget* top = window(); top != mWatchedWindow) {
        if (mWatchedWindow != nullptr) {
            mWatchedWindow->removeEventFilter(this);
        }
        top->installEventFilter(this);
        mWatchedWindow = top;
    }
    if (mRedrawTimer != nullptr) {
        mRedrawTimer->start();
    }
}

bool KOInstrumentView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mWatchedWindow && event->type() == WindowCoverage::Changed::kind() &&
        mRedrawTimer != nullptr) {
        if (static_cast<const WindowCoverage::Changed*>(event)->covered()) {
            mRedrawTimer->stop();
        } else if (isVisible()) {
            mRedrawTimer->start();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void KOInstrumentView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (mRedrawTimer != nullptr) {
        mRedrawTimer->stop();
    }
}

QEvent::Type KOInstrumentView::Ticked::kind() {
    // The type is registered on the first call and the same value is returned afterwards, so
    // senders and filters agree on it.
    static const auto registered = QEvent::Type(QEvent::registerEventType());
    return registered;
}

void KOInstrumentView::redrawTimer() {
    if (mRedrawTimer != nullptr) {
        // The tick goes to the window synchronously even when nothing is dirty, so Ticked
        // listeners run at the redraw rate regardless of drawing.
        Ticked ticked(mRedrawTimer->interval());
        QCoreApplication::sendEvent(window(), &ticked);
    }
    if (!viewIsDirty()) {
        return;
    }
    // exchange reads and clears the whole-view request in one step, so a request the collector
    // sets after the read is kept for the next tick.
    if (mWholeViewDirty.exchange(false, std::memory_order_relaxed)) {
        update();
    }
    // Also when the whole view was asked for: it takes what the frames changed meanwhile.
    repaintChangedArea();
}

void KOInstrumentView::setNeedsDisplay() {
    // This repaints at the next paint pass without waiting for a tick; clearing the flag lets the
    // next tick skip drawing unless new content arrives.
    mDirtyView.store(false, std::memory_order_release);
    update();
}

void KOInstrumentView::setInstrumentController(KOInstrumentController* controller) {
    mController = controller;
}

KOInstrumentControlView* KOInstrumentView::controlView() {
    if (mControlView == nullptr) {
        // The overlay is created hidden on the first call, as a child of this view.
        mControlView = new KOInstrumentControlView(this);
        mControlView->hide();
    }
    return mControlView;
}

QRect KOInstrumentView::controlViewTrackingFrame() const {
    // With no overlay yet the strip is empty, so hovering shows nothing.
    if (mControlView == nullptr) {
        return {};
    }
    const QRect overlay = mControlView->geometry();
    return {0, overlay.y(), width(), overlay.height()};
}

void KOInstrumentView::centerControlView() {
    if (mControlView != nullptr) {
        mControlView->placeInParent();
    }
}

void KOInstrumentView::showControlView() {
    // A pinned overlay ignores hovering; one already shown only restarts its hide delay.
    if (mControlView == nullptr || mControlViewShownPermanently) {
        return;
    }
    if (mControlViewIsShown) {
        resetControlViewTimer();
        return;
    }
    mControlView->show();
    mControlView->raise();
    centerControlView();
    mControlViewIsShown = true;
    addControlViewRemoveTimer();
}

void KOInstrumentView::hideControlView() {
    stopControlViewRemoveTimer();
    if (mControlView != nullptr) {
        mControlView->hide();
    }
    mControlViewIsShown = false;
    mControlViewShownPermanently = false;
}

void KOInstrumentView::toggleControlViewVisibilityPermanent() {
    if (mControlView == nullptr) {
        return;
    }
    // A double click hides a shown overlay, pinned or not; otherwise it shows the overlay pinned
    // and drops any pending hide timer.
    if (mControlViewIsShown) {
        hideControlView();
        return;
    }
    stopControlViewRemoveTimer();
    mControlView->show();
    mControlView->raise();
    centerControlView();
    mControlViewIsShown = true;
    mControlViewShownPermanently = true;
}

void KOInstrumentView::resetControlViewTimer() {
    stopControlViewRemoveTimer();
    addControlViewRemoveTimer();
}

bool KOInstrumentView::controlViewHideTimerActive() const {
    return mControlViewRemoveTimer != nullptr && mControlViewRemoveTimer->isActive();
}

void KOInstrumentView::addControlViewRemoveTimer() {
    // Callers reach this only with no timer pending: resetControlViewTimer stops the old one
    // first, and showControlView gets here only while hidden, after hideControlView has stopped
    // it.
    mControlViewRemoveTimer = new QTimer(this);
    mControlViewRemoveTimer->setSingleShot(true);
    mControlViewRemoveTimer->setInterval(kControlViewHideDelayMs);
    connect(mControlViewRemoveTimer, &QTimer::timeout, this,
            &KOInstrumentView::controlViewRemoveTimerFired);
    mControlViewRemoveTimer->start();
}

void KOInstrumentView::stopControlViewRemoveTimer() {
    if (mControlViewRemoveTimer == nullptr) {
        return;
    }
    mControlViewRemoveTimer->stop();
    // deleteLater is used instead of delete because this can run inside the timer's own timeout,
    // through controlViewRemoveTimerFired and hideControlView.
    mControlViewRemoveTimer->deleteLater();
    mControlViewRemoveTimer = nullptr;
}

void KOInstrumentView::controlViewRemoveTimerFired() {
    if (!mControlViewShownPermanently) {
        hideControlView();
    }
}

bool KOInstrumentView::overlayIsManual() const {
    // The setting is read on each enter and move.
    return koru::platform::UserDefaults::standardUserDefaults().boolForKey(
        kShowSettingsViewManualKey);
}

void KOInstrumentView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    centerControlView();
    // The overlay is recentred and the subclass background is rebuilt at the new size.
    createBackingLayer();
}

void KOInstrumentView::enterEvent(QEnterEvent* event) {
    mMouseIsInView = true;
    if (!overlayIsManual()) {
        showControlView();
    }
    QWidget::enterEvent(event);
}

void KOInstrumentView::leaveEvent(QEvent* event) {
    mMouseIsInView = false;
    QWidget::leaveEvent(event);
}

void KOInstrumentView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    // The pointer counts as inside only within the view's rect, because moves can arrive from
    // outside while a button is held.
    mMouseIsInView = rect().contains(point);
    if (!overlayIsManual() && controlViewTrackingFrame().contains(point)) {
        showControlView();
    }
    QWidget::mouseMoveEvent(event);
}

void KOInstrumentView::toggleControlPanelOfController() {
    if (mController != nullptr) {
        mController->toggleControlPanelVisibility(this);
    }
}

void KOInstrumentView::mousePressEvent(QMouseEvent* event) {
    // The modifier comes from KeyboardModifierSource, not the event, and the click is consumed.
    if (event->button() == Qt::LeftButton &&
        koru::framework::KeyboardModifierSource::current().testFlag(Qt::ControlModifier)) {
        toggleControlPanelOfController();
        return;
    }
    QWidget::mousePressEvent(event);
}

// A double right-click toggles the control panel; X11 opens context menus on the press, so
// this view offers none and needs no delay.
void KOInstrumentView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        toggleControlPanelOfController();
        return;
    }
    if (event->button() == Qt::LeftButton) {
        toggleControlViewVisibilityPermanent();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

// Pinching out zooms in, pinching in zooms out (the gesture's sign decides).
bool KOInstrumentView::event(QEvent* event) {
    if (event->type() != QEvent::NativeGesture) {
        return QWidget::event(event);
    }
    const auto* gesture = static_cast<QNativeGestureEvent*>(event);
    // Zooming applies only when this view is zoomable; other gestures and views go to the base
    // handler, and a zero value is consumed without effect.
    auto* zoomable = dynamic_cast<KOZoomableInstrumentView*>(this);
    if (gesture->gestureType() != Qt::ZoomNativeGesture || zoomable == nullptr) {
        return QWidget::event(event);
    }
    if (gesture->value() > 0.0) {
        zoomable->zoomIn();
    } else if (gesture->value() < 0.0) {
        zoomable->zoomOut();
    }
    return true;
}
