/*
 * Closes the colour dialogs it watches once a delay set in the preferences has passed. The delay
 * restarts whenever a watched dialog is shown or its current colour changes. watch() registers
 * each dialog once: it connects the colour signal and installs this object as the dialog's event
 * filter. Both triggers reach startColorPanelClosingTimer(), which hands the Scheduler a callback
 * to closeColorPanelTimer(). Dialogs are held as QPointers, so destroyed ones are skipped.
 */
#include "app/ui/KOColourPanelCloser.h"

#include "shell/KOPreferences.h"

#include <QColorDialog>
#include <QEvent>
#include <QTimer>

namespace {

// Holds at most one action: a new start() replaces the pending one and restarts the timer, so only
// the latest request runs.
class EventLoopScheduler : public KOColourPanelCloser::Scheduler {
public:
    EventLoopScheduler() {
        mTimer.setSingleShot(true);
        QObject::connect(&mTimer, &QTimer::timeout, [this] {
            // The action may start the timer again.
            const std::function<void()> action = std::move(mAction);
            // A moved-from std::function is left in an unspecified state, so it is cleared
            // explicitly to make sure the action cannot run twice.
            mAction = nullptr;
            if (action)
                action();
        });
    }
    void start(std::chrono::milliseconds delay, std::function<void()> action) override {
        mAction = std::move(action);
        mTimer.start(delay);
    }
    void cancel() override {
        mTimer.stop();
        mAction = nullptr;
    }
    bool isPending() const override { return mTimer.isActive(); }

private:
    QTimer mTimer;
    std::function<void()> mAction;
};

} // namespace

std::unique_ptr<KOColourPanelCloser::Scheduler> KOColourPanelCloser::eventLoopScheduler() {
    return std::make_unique<EventLoopScheduler>();
}

KOColourPanelCloser::KOColourPanelCloser(KOPreferences& preferences,
                                         std::unique_ptr<Scheduler> scheduler)
    : mPreferences(preferences), mScheduler(std::move(scheduler)) {}

KOColourPanelCloser::~KOColourPanelCloser() {
    // Cancelled first so that a pending callback, which captures this, cannot run once the closer
    // is gone.
    mScheduler->cancel();
    for (const QPointer<QColorDialog>& panel : mPanels)
        if (panel)
            panel->removeEventFilter(this);
}

void KOColourPanelCloser::watch(QColorDialog& panel) {
    // Watching a dialog twice would double the connection and the filter, so a known dialog is
    // ignored.
    for (const QPointer<QColorDialog>& known : mPanels)
        if (known == &panel)
            return;
    mPanels.append(&panel);
    connect(&panel, &QColorDialog::currentColorChanged, this,
            [this] { startColorPanelClosingTimer(); });
    panel.installEventFilter(this);
}

bool KOColourPanelCloser::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show)
        startColorPanelClosingTimer();
    return QObject::eventFilter(watched, event);
}

void KOColourPanelCloser::startColorPanelClosingTimer() {
    // The preference is read on every trigger, so turning auto-close off does not cancel a delay
    // that is already pending.
    if (!mPreferences.autoCloseColorPanel())
        return;
    // The preference is in whole seconds; for example, 5 gives a 5000 ms delay.
    mScheduler->start(std::chrono::seconds(mPreferences.autoCloseColorPanelTime()),
                      [this] { closeColorPanelTimer(); });
}

void KOColourPanelCloser::closeColorPanelTimer() {
    for (const QPointer<QColorDialog>& panel : mPanels)
        if (panel && panel->isVisible())
            panel->close();
}
