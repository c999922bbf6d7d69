/*
 * Checks where the settings popover of an instrument window opens, on an offscreen platform with
 * two screens. A minimal instrument supplies a tall settings view of fixed size. For each window
 * position the test clicks the Settings toolbar button. The popover must then lie within the
 * available area of the screen under the button's centre and sit flush against the button's left
 * or right side.
 */
#include "framework/ControlPopover.h"
#include "framework/KOInstrumentController.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using koru::framework::ControlPopover;

namespace {

// An instrument whose settings are as tall as the SPL meter's.
class TallSettingsInstrument : public KOInstrumentController {
protected:
    std::unique_ptr<QMainWindow> buildWindow(const QString&) override {
        auto window = std::make_unique<QMainWindow>();
        window->setCentralWidget(new QWidget(window.get()));
        auto* settings = new QWidget;
        // The fixed 180 by 342 size makes the popover tall enough that near a top or bottom edge
        // it has to be shifted to stay on the screen.
        settings->setFixedSize(180, 342);
        setControlViewController(settings);
        return window;
    }
};

// Formats a rectangle as "x,y wxh" for failure messages.
QString text(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Two screens side by side, the right one lower (see two-screens.json): the settings popover
// opened from a window at any edge of either screen lies wholly within the screen its Settings
// button is on, beside the button.
TEST(ControlPopoverPlacement, ThePopoverStaysWithinTheScreenOfItsButton) {
    // Placement depends on the two-screen layout, so the test stops unless the platform reports
    // exactly two screens.
    ASSERT_EQ(QGuiApplication::screens().size(), 2)
        << "run with QT_QPA_PLATFORM=offscreen:configfile=" KORU_TWO_SCREENS;
    struct Case {
        const char* name;
        QRect window;
        bool opensLeft;
    };
    // Two cases open to the left: at the right screen's right edge, and near the left screen's
    // right edge at a height where the right screen has not yet begun, so the space right of the
    // button belongs to no screen.
    const Case cases[] = {
        {"in the middle of the left screen", {500, 400, 400, 120}, false},
        {"at the top of the left screen", {200, 10, 400, 120}, false},
        {"at the bottom of the left screen", {200, 900, 400, 90}, false},
        {"at the top of the right screen", {1900, 205, 400, 120}, false},
        {"at the right edge of the right screen", {2470, 500, 400, 120}, true},
        {"at the left screen's edge, beside the gap above the right screen",
         {1190, 20, 400, 120},
         true},
    };
    for (const Case& c : cases) {
        auto instrument = KOInstrumentController::create<TallSettingsInstrument>("Test", nullptr);
        QMainWindow* window = instrument->instrumentWindow();
        window->setGeometry(c.window);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window)) << c.name;
        auto* button =
            window->findChild<QToolButton*>(KOInstrumentController::kSettingsItemIdentifier);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        auto* popover = qobject_cast<ControlPopover*>(instrument->controlPopover());
        ASSERT_NE(popover, nullptr) << c.name;
        ASSERT_TRUE(popover->isVisible()) << c.name;

        const QPoint centre = button->mapToGlobal(button->rect().center());
        const QScreen* screen = QGuiApplication::screenAt(centre);
        ASSERT_NE(screen, nullptr) << c.name;
        const QRect area = screen->availableGeometry();
        const QRect frame = popover->frameGeometry();
        EXPECT_TRUE(area.contains(frame)) << c.name << ": " << text(frame).toStdString()
                                          << " outside " << text(area).toStdString();
        const QRect anchor(button->mapToGlobal(QPoint(0, 0)), button->size());
        // QRect::right() is left plus width minus one, so the +1 compares against the first pixel
        // beyond the edge, and equality means the popover touches the button with no gap or
        // overlap.
        if (c.opensLeft)
            EXPECT_EQ(frame.right() + 1, anchor.left()) << c.name;
        else
            EXPECT_EQ(frame.left(), anchor.right() + 1) << c.name;
        // The panel is closed before the next case, and the instrument is destroyed at the end of
        // each iteration.
        instrument->closeControlPanel();
    }
}

} // namespace
