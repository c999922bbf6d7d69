/*
 * Turns X11 visibility reports into Qt events. watch asks the X server to report on one top-level
 * window and installs a single filter for the whole program the first time it is called.
 * nativeEventFilter then reads each xcb event through X11WindowVisibility and posts a Changed
 * event to the widget that owns the reported window.
 */
#include "framework/WindowCoverage.h"

#include "platform/desktop/X11WindowVisibility.h"

#include <QGuiApplication>
#include <QWidget>

using koru::platform::X11WindowVisibility;

namespace {

// Installed with the first window watched; lives as long as the program.
WindowCoverage* installedFilter = nullptr;

} // namespace

QEvent::Type WindowCoverage::Changed::kind() {
    // The function-local static registers the type once, so every Changed event carries the same
    // kind.
    static const auto registered = QEvent::Type(QEvent::registerEventType());
    return registered;
}

void WindowCoverage::watch(QWidget* window) {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    // Off X11, with no connection, or for a child widget, nothing is asked for and no filter is
    // installed.
    if (x11 == nullptr || x11->connection() == nullptr || window == nullptr ||
        !window->isWindow()) {
        return;
    }
    if (installedFilter == nullptr) {
        installedFilter = new WindowCoverage;
        qGuiApp->installNativeEventFilter(installedFilter);
    }
    X11WindowVisibility::watch(x11->connection(), std::uint32_t(window->winId()));
}

bool WindowCoverage::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") {
        return false;
    }
    if (const auto change = X11WindowVisibility::changeIn(message)) {
        // QWidget::find gives null for native windows this program does not own, and those reports
        // are dropped.
        if (QWidget* window = QWidget::find(WId(change->window))) {
            // Posted rather than sent: Qt takes ownership of the event and delivers it later from
            // the event loop.
            QCoreApplication::postEvent(window, new Changed(change->covered));
        }
    }
    // Always false, so Qt still handles every native event, including the visibility ones.
    return false;
}
