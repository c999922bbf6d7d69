/*
 * Checks koru::placeWindowOnScreen against the primary screen's available area. An owner window is
 * shown near the right edge, and then each case shows a fresh window at a given geometry and
 * places it. The placement is with or without the owner, and the window's frame must then lie
 * inside the area and meet a case-specific check. The frame is the outer rectangle, used for
 * containment and the bottom edge, while geometry() is the inner rectangle, used where the case
 * expects the position to stay unchanged.
 */
#include "utility/ui/ScreenPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

namespace {

// A window opening partly off the screen, larger than it, or over a window it belongs to ends
// wholly on the screen; one that fits stays where it is.
TEST(ScreenPlacement, AWindowOpensWhollyOnTheScreenAndANoticeOverItsWindow) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    // The cases need this much room: the owner starts 300 pixels in from the right edge at 200 by
    // 150, and the fitting case needs 210 by 110 from the top-left.
    ASSERT_GE(area.width(), 400);
    ASSERT_GE(area.height(), 300);

    QWidget owner;
    // The owner sits 20 pixels below the top, and its right edge is 100 pixels short of the area's
    // right edge, so it lies wholly on the screen.
    owner.setGeometry(area.right() - 300, area.top() + 20, 200, 150);
    owner.show();

    struct Case {
        const char* name;
        QRect opened;
        bool over;
        std::function<void(const QRect& frame, const QRect& inner)> check;
    };
    const Case cases[] = {
        {"fits: stays", QRect(area.left() + 10, area.top() + 10, 200, 100), false,
         [&](const QRect&, const QRect& inner) {
             EXPECT_EQ(inner.topLeft(), area.topLeft() + QPoint(10, 10));
         }},
        {"past the bottom", QRect(area.left() + 10, area.bottom() - 50, 200, 100), false,
         [&](const QRect& frame, const QRect& inner) {
             EXPECT_EQ(inner.left(), area.left() + 10);
             EXPECT_EQ(frame.bottom(), area.bottom());
         }},
        {"taller than the screen", QRect(area.left(), area.top() + 40, 200, area.height() + 15),
         false,
         [&](const QRect& frame, const QRect&) { EXPECT_EQ(frame.height(), area.height()); }},
        {"over its window", QRect(area.left(), area.top(), 100, 60), true,
         [&](const QRect& frame, const QRect&) {
             // The manhattan distance between the two frame centres may be at most 2, which leaves
             // room for integer halving when the two sizes differ by an odd amount.
             EXPECT_LE((frame.center() - owner.frameGeometry().center()).manhattanLength(), 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.setGeometry(c.opened);
        window.show();
        // Only the "over its window" case passes the owner; the other cases place the window with
        // no owner.
        koru::placeWindowOnScreen(window, c.over ? &owner : nullptr);
        const QRect frame = window.frameGeometry();
        EXPECT_TRUE(area.contains(frame))
            << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        c.check(frame, window.geometry());
    }
}

} // namespace
