#include "app/ui/KOWindowNavigation.h"

#include "framework/KOFullscreenWindow.h"
#include "framework/KOWindow.h"
#include "utility/ui/StandardShortcut.h"

#include <QApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QWidget>

namespace koru::windownavigation {

std::optional<std::size_t> instrumentToSwitchTo(const std::vector<bool>& visible,
                                                qint64 currentIndex, int step) {
    const auto count = static_cast<qint64>(visible.size());
    if (count == 0)
        return std::nullopt;
    qint64 index = 0;
    if (step > 0)
        index = currentIndex + 1 < count && currentIndex + 1 >= 0 ? currentIndex + 1 : 0;
    else
        index = currentIndex < 1 || currentIndex - 1 >= count ? count - 1 : currentIndex - 1;
    const qint64 direction = step > 0 ? 1 : -1;
    for (qint64 tries = 0; tries < count; ++tries) {
        if (visible[std::size_t(index)])
            return std::size_t(index);
        index = ((index + direction) % count + count) % count;
    }
    return std::nullopt;
}

void bringFrontAllWindows() {
    for (KOWindow* window : KOWindow::windowList()) {
        if (!window->isVisible())
            continue;
        window->raise();
        window->activateWindow();
    }
}

} // namespace koru::windownavigation

namespace {

// Leaves full screen on an Escape that reached a plain window of the program, that is one its
// focused control left alone. Dialogs, popovers and menus keep their own Escape.
class EscapeLeavesFullScreen : public QObject {
public:
    explicit EscapeLeavesFullScreen(std::function<void()> leave) : mLeave(std::move(leave)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier)
            return false;
        const auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || !widget->isWindow() || widget->windowType() != Qt::Window)
            return false;
        // Queued: the mode's end destroys this filter.
        QMetaObject::invokeMethod(
            this, [leave = mLeave] { leave(); }, Qt::QueuedConnection);
        return true;
    }

private:
    std::function<void()> mLeave;
};

} // namespace

KOFullScreenMode::KOFullScreenMode(std::function<QWidget*()> mainWindow,
                                   std::function<void()> bringFrontAll)
    : mMainWindow(std::move(mainWindow)), mBringFrontAll(std::move(bringFrontAll)) {}

KOFullScreenMode::~KOFullScreenMode() = default;

QRect KOFullScreenMode::backdropFrame(const QWidget* window) {
    const QScreen* screen = window ? window->screen() : nullptr;
    return screen ? screen->geometry() : QRect();
}

QKeySequence KOFullScreenMode::shortcut() {
    return koru::fullScreenShortcut();
}

void KOFullScreenMode::toggleFullscreenMode() {
    if (isInFullscreenMode())
        exitFullScreenMode();
    else
        enterFullScreenMode();
}

void KOFullScreenMode::enterFullScreenMode() {
    if (isInFullscreenMode())
        return;
    mBackdrop = std::make_unique<KOFullscreenWindow>();
    mBackdrop->setObjectName(QStringLiteral("fullscreenWindow"));
    mBackdrop->setGeometry(backdropFrame(mMainWindow ? mMainWindow() : nullptr));
    // Full screen rather than merely screen-sized: window managers hide their panels for it. Not
    // showFullScreen(), which would try to make the focus-less backdrop key.
    mBackdrop->setWindowState(Qt::WindowFullScreen);
    mBackdrop->show();
    // Where nothing keeps the backdrop at the bottom (no window manager), every window of the
    // program goes in front of it again: the main window's menu bar is the way out.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window != mBackdrop.get() && window->isVisible() && window->windowType() != Qt::Popup &&
            window->windowType() != Qt::ToolTip)
            window->raise();
    }
    if (mBringFrontAll)
        mBringFrontAll();
    mEscapeFilter = std::make_unique<EscapeLeavesFullScreen>([this] {
        if (mLeave)
            mLeave();
        else
            exitFullScreenMode();
    });
    qApp->installEventFilter(mEscapeFilter.get());
}

void KOFullScreenMode::exitFullScreenMode() {
    if (!mBackdrop)
        return;
    // Escape's own queued call may be what runs this: the filter goes once that has returned.
    if (mEscapeFilter) {
        qApp->removeEventFilter(mEscapeFilter.get());
        mEscapeFilter.release()->deleteLater();
    }
    mBackdrop->close();
    mBackdrop.reset();
}
