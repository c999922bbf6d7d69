#include "utility/ui/ScreenPlacement.h"

#include <QGuiApplication>
#include <QScreen>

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
    const int x =
        std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width()));
    const int y =
        std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height()));
    frame.moveTo(x, y);
    return frame;
}

} // namespace koru
