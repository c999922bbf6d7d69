#pragma once

#include <QEvent>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <mutex>

class KOInstrumentControlView;
class KOInstrumentController;
class QTimer;

// The base of every instrument plot. The collector thread builds new drawing content and marks
// the view dirty; the view's own timer repaints it at the instrument's redraw rate only then, so
// an unchanged view costs nothing per tick and the collector never forces a repaint. While the
// flag is set the collector skips building the next frame: at most one frame is pending.
//
// The hover overlay (created on first use) shows itself when the pointer enters its strip and
// hides itself kControlViewHideDelayMs later; a double click toggles it permanently, and while
// it is shown that way hovering arms no timer and a timer armed before cannot hide it.
//
// objectLock() guards the cached layers of subclasses. Lock order: objectLock -> layer mutex ->
// axis mutex; trace locks are only tried.
class KOInstrumentView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kControlViewHideDelayMs = 2800;
    static inline const QString kShowSettingsViewManualKey =
        QStringLiteral("Appearance.ShowSettingsViewManual");

    explicit KOInstrumentView(QWidget* parent = nullptr);
    ~KOInstrumentView() override;

    // Sent to the view's window at every tick of its redraw timer, so that a check that runs
    // a few times a second may ride on the tick rather than wake the program on its own.
    class Ticked : public QEvent {
    public:
        explicit Ticked(int intervalMilliseconds)
            : QEvent(kind()), mInterval(intervalMilliseconds) {}
        // Until the next tick.
        int intervalMilliseconds() const { return mInterval; }
        static QEvent::Type kind();

    private:
        int mInterval;
    };

    // Repaints per second; 0 stops the timer.
    void setRedrawRate(unsigned rate);
    // Null while the rate is 0.
    const QTimer* redrawTimerObject() const { return mRedrawTimer; }
    void redrawTimer();

    // Any thread. The whole view is repainted at the next tick.
    void setViewIsDirty() {
        mWholeViewDirty.store(true, std::memory_order_relaxed);
        mDirtyView.store(true, std::memory_order_release);
    }
    bool viewIsDirty() const { return mDirtyView.load(std::memory_order_acquire); }
    // Clears the dirty flag and schedules a repaint.
    void setNeedsDisplay();

    // Rebuilds cached background drawing; the base has none.
    virtual void createBackingLayer() {}

    KOInstrumentControlView* controlView();
    bool controlViewIsShown() const { return mControlViewIsShown; }
    bool controlViewIsShownPermanently() const { return mControlViewShownPermanently; }
    bool mouseIsInView() const { return mMouseIsInView; }
    // The horizontal strip over which hovering shows the overlay (y-down widget coordinates).
    QRect controlViewTrackingFrame() const;
    void centerControlView();
    void showControlView();
    void hideControlView();
    void toggleControlViewVisibilityPermanent();
    void resetControlViewTimer();
    bool controlViewHideTimerActive() const;

    // Ctrl-click and a double right-click toggle this controller's control panel.
    void setInstrumentController(KOInstrumentController* controller);

    std::recursive_mutex& objectLock() const { return mObjectLock; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    // The redraw timer runs only while the view is on the screen.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // For views that keep track of what a new frame changed: the next tick calls
    // repaintChangedArea unless something else asked for the whole view meanwhile.
    void setViewIsPartlyDirty() { mDirtyView.store(true, std::memory_order_release); }
    // Repaints what changed since the last tick and clears the dirty flag; the base repaints
    // everything. A view that takes its changes under a lock clears the flag under it too, so
    // that a frame built meanwhile is neither lost nor counted twice.
    virtual void repaintChangedArea() {
        clearViewIsDirty();
        update();
    }
    void clearViewIsDirty() { mDirtyView.store(false, std::memory_order_release); }
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool overlayIsManual() const;
    void addControlViewRemoveTimer();
    void stopControlViewRemoveTimer();
    void controlViewRemoveTimerFired();
    void toggleControlPanelOfController();

    QTimer* mRedrawTimer = nullptr;
    // The window whose coverage reports pause the redraw timer.
    QPointer<QWidget> mWatchedWindow;
    std::atomic<bool> mDirtyView{false};
    std::atomic<bool> mWholeViewDirty{false};
    QTimer* mControlViewRemoveTimer = nullptr;
    bool mControlViewIsShown = false;
    bool mControlViewShownPermanently = false;
    bool mMouseIsInView = true;
    KOInstrumentControlView* mControlView = nullptr;
    QPointer<KOInstrumentController> mController;
    // Recursive: bound setters re-enter it through createBackingLayer.
    mutable std::recursive_mutex mObjectLock;
};
