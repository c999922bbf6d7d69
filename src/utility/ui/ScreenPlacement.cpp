/*
 * Keeps windows and rectangles reachable on a screen. movedWithin shifts a rectangle into an area,
 * placedWithinScreen first picks the screen, and placeWindowOnScreen also shrinks a live window to
 * fit before moving it, counting its frame decorations.
 */
#include "utility/ui/ScreenPlacement.h"

#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace koru {

QRect placedWithinScreen(QRect frame, const QPoint& anchor) {
    const QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return frame;
    return movedWithin(frame, screen->availableGeometry());
}

QRect movedWithin(QRect frame, const QRect& area) {
    // QRect::right() is left + width - 1, hence the + 1. For example, in an area 1920 wide
    // starting at 0, a frame 400 wide can start no further right than 1520. The max keeps the
    // upper bound at least left, so an oversized frame sits at the left edge.
    const int x =
        std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width()));
    const int y =
        std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height()));
    frame.moveTo(x, y);
    return frame;
}

void placeWindowOnScreen(QWidget& window, const QWidget* owner) {
    const QRect inner = window.geometry();
    const QRect outer = window.frameGeometry();
    // The decorations are the gaps between the outer frame and the client area on each side. They
    // are zero while the window system has not reported any.
    const QMargins decorations(inner.left() - outer.left(), inner.top() - outer.top(),
                               outer.right() - inner.right(), outer.bottom() - inner.bottom());
    QRect frame = outer;
    if (owner != nullptr && owner->isVisible())
        frame.moveCenter(owner->frameGeometry().center());
    const QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (screen == nullptr && owner != nullptr)
        screen = owner->screen();
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    const QRect area = screen->availableGeometry();
    // Bounds the outer frame by the area, takes off the decorations to get a client size, and
    // keeps that size at least 1 by 1.
    const QSize fitting =
        (frame.size().boundedTo(area.size()) -
         QSize(decorations.left() + decorations.right(), decorations.top() + decorations.bottom()))
            .expandedTo(QSize(1, 1));
    if (fitting != inner.size())
        window.resize(fitting); // never below the window's least size
    // The size is read back because resize may be held at the window's least size; adding the
    // decorations back makes the clamped frame the real outer one.
    frame.setSize(window.size().grownBy(decorations));
    // For a window, the position is that of its frame.
    window.move(movedWithin(frame, area).topLeft());
}

} // namespace koru
