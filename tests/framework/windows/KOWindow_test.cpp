/*
 * Tests window snapping in two layers. First come KOWindow's static geometry helpers on y-up
 * frames, where corners are numbered 0 bottom-left, 1 bottom-right, 2 top-left, 3 top-right, and a
 * distance counts only when it is strictly below the tolerance on each axis. Then come live
 * instrument windows on a two-screen offscreen platform. The fixture opens two instruments, places
 * them with a faked Alt key so that placing never snaps, and moves them without it so that each
 * move is handled as a drag. Results are read through y-up frames, link dictionaries and the
 * ParameterUnlink posts counted by UnlinkCounter.
 */
#include "framework/InstrumentTestSupport.h"
#include "framework/KOInstrumentWindow.h"
#include "framework/KeyboardModifierSource.h"
#include "framework/ZOWindowAdditions.h"
#include "platform/notifications/NotificationCenter.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using koru::framework::KeyboardModifierSource;
using koru::test::FakeInstrumentDevice;
using koru::test::TestInstrumentController;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The window's own default tolerance, 15 according to the fixture's first test; every table below
// uses it.
constexpr double kTolerance = KOInstrumentWindow::kSnapTolerance;

// --- The decisions on y-up frames --------------------------------------------------------------

TEST(KOWindowCorners, ACornerMeetsOnlyADifferentNonOppositeCorner) {
    // rows: own corner, columns: the other window's corner (0 BL, 1 BR, 2 TL, 3 TR)
    const bool allowed[4][4] = {{false, true, true, false},
                                {true, false, false, true},
                                {true, false, false, true},
                                {false, true, true, false}};
    // A corner meets another only when the two share a side: bottom-left meets bottom-right and
    // top-left, never bottom-left or the diagonal top-right.
    for (int own = 0; own < 4; ++own) {
        for (int other = 0; other < 4; ++other)
            EXPECT_EQ(KOWindow::cornerCanSnapToCorner(own, other), allowed[own][other])
                << own << " to " << other;
    }
}

TEST(KOWindowCorners, UnknownIdentifiersReadBottomLeftAndMoveNothing) {
    const QRectF frame(100, 50, 300, 200);
    // An unknown identifier reads as bottom-left, which in y-up frames is the rectangle's own x
    // and y.
    EXPECT_EQ(KOWindow::cornerOf(frame, 7), QPointF(100, 50));
    EXPECT_EQ(KOWindow::cornerOf(frame, -1), QPointF(100, 50));
    EXPECT_EQ(KOWindow::frameWithCornerAt(frame, 4, {0, 0}), frame);
    // Putting the top-right of a 300 by 200 frame at (500,500) puts its origin at (200,300).
    EXPECT_EQ(KOWindow::frameWithCornerAt(frame, KOWindow::kTopRight, {500, 500}),
              QRectF(200, 300, 300, 200));
}

struct CornerCase {
    const char* name;
    QRectF moving;
    std::vector<QRectF> others;
    // Index into others of the window expected to be snapped to; nullopt means no snap at all.
    std::optional<std::size_t> window;
    std::int32_t ownCorner;
    QPointF target;
};

TEST(KOWindowCorners, CornerSnapTable) {
    const QRectF b(500, 300, 300,
                   200); // corners BL (500,300) BR (800,300) TL (500,500) TR (800,500)
    // First case worked: the moving bottom-left (810,290) is 10 right of and 10 below B's
    // bottom-right (800,300), both under 15, so it goes to (800,300). In the below-B case both top
    // corners are in reach, and top-left is expected. In the first-wins case the moving top-right
    // (1010,390) is 5 from the first window's top-left (1005,395), so that window is chosen
    // although B is also in reach.
    const CornerCase cases[] = {
        {"bottom-left 10 from bottom-right: right of B, bottoms aligned",
         QRectF(810, 290, 200, 100),
         {b},
         0,
         KOWindow::kBottomLeft,
         {800, 300}},
        {"a distance of exactly 15 across does not snap",
         QRectF(815, 290, 200, 100),
         {b},
         std::nullopt,
         0,
         {}},
        {"a distance of exactly 15 up does not snap",
         QRectF(810, 285, 200, 100),
         {b},
         std::nullopt,
         0,
         {}},
        {"top-left near bottom-right is the diagonal pair",
         QRectF(805, 105, 200, 190),
         {b},
         std::nullopt,
         0,
         {}},
        {"top-right near top-left: left of B, tops aligned",
         QRectF(290, 410, 200, 100),
         {b},
         0,
         KOWindow::kTopRight,
         {500, 500}},
        {"the same corner of an overlapping window does not count",
         QRectF(505, 305, 100, 100),
         {b},
         std::nullopt,
         0,
         {}},
        {"top-left near bottom-left: below B",
         QRectF(508, 195, 300, 110),
         {b},
         0,
         KOWindow::kTopLeft,
         {500, 300}},
        {"the first window in the list wins",
         QRectF(810, 290, 200, 100),
         {QRectF(1005, 295, 100, 100), b},
         0,
         KOWindow::kTopRight,
         {1005, 395}},
        {"a frame with no number in it snaps nowhere",
         QRectF(kNaN, 290, 200, 100),
         {b},
         std::nullopt,
         0,
         {}},
    };
    for (const CornerCase& c : cases) {
        // Called without screens, so no snap is refused for leaving a screen.
        const auto snap = KOWindow::cornerSnap(c.moving, c.others, kTolerance);
        ASSERT_EQ(snap.has_value(), c.window.has_value()) << c.name;
        if (!snap)
            continue;
        EXPECT_EQ(snap->window, *c.window) << c.name;
        EXPECT_EQ(snap->ownCorner, c.ownCorner) << c.name;
        EXPECT_EQ(snap->target, c.target) << c.name;
    }
}

// A window snapped beyond its screen's edge is pulled back onto the screen at the next start,
// over the partner it was snapped to; such snaps are not made.
TEST(KOWindowCorners, ASnapThatWouldLeaveTheScreenIsNotMade) {
    const std::vector<QRectF> one{QRectF(0, 0, 1600, 1000)};
    const std::vector<QRectF> two{QRectF(0, 0, 1600, 1000), QRectF(1600, 0, 1280, 800)};
    // Worked numbers: to the right of B, a window 550 wide would run from 1220 to 1770, 170 past
    // 1600; at 380 wide it ends exactly at 1600 and is allowed. Above the window at 600, the top
    // would reach 1020, past 1000. In the last case the first window would put the left edge at
    // 1240 and the right edge at 1610. The second window's bottom-left (1225,505) meets the moving
    // top-left (1228,495) and ends it at 1595.
    const QRectF b(670, 300, 550, 200); // its right edge at 1220
    const CornerCase cases[] = {
        {"right of B, 550 wide: it would hang 170 off",
         QRectF(1225, 295, 550, 200),
         {b},
         std::nullopt,
         0,
         {}},
        {"right of B, 380 wide: it ends on the screen's edge",
         QRectF(1225, 295, 380, 200),
         {b},
         0,
         KOWindow::kTopLeft,
         {1220, 500}},
        {"above a window near the top: it would leave through the top",
         QRectF(672, 812, 550, 220),
         {QRectF(670, 600, 550, 200)},
         std::nullopt,
         0,
         {}},
        {"the first window would push it off, the second keeps it on",
         QRectF(1228, 295, 370, 200),
         {QRectF(840, 300, 400, 200), QRectF(1225, 505, 200, 100)},
         1,
         KOWindow::kTopLeft,
         {1225, 505}},
    };
    for (const CornerCase& c : cases) {
        const auto snap = KOWindow::cornerSnap(c.moving, c.others, kTolerance, one);
        ASSERT_EQ(snap.has_value(), c.window.has_value()) << c.name;
        if (!snap)
            continue;
        EXPECT_EQ(snap->window, *c.window) << c.name;
        EXPECT_EQ(snap->ownCorner, c.ownCorner) << c.name;
        EXPECT_EQ(snap->target, c.target) << c.name;
    }

    // Across the seam of two screens the window would lie on neither wholly, and the next start
    // would move it onto one of them.
    EXPECT_FALSE(KOWindow::cornerSnap(QRectF(1225, 295, 550, 200), {b}, kTolerance, two));
    EXPECT_TRUE(KOWindow::cornerSnap(QRectF(1225, 295, 550, 200), {b}, kTolerance, {}))
        << "with no screens known, anywhere fits";

    // Resized under a window standing low on the screen, taking its width would leave through
    // the bottom.
    const QRectF low(500, 100, 300, 200);
    EXPECT_FALSE(KOWindow::edgeSnap(QRectF(505, -50, 290, 160), {low}, kTolerance, one));
    EXPECT_TRUE(KOWindow::edgeSnap(QRectF(505, 150, 290, 160), {QRectF(500, 300, 300, 200)},
                                   kTolerance, one));
}

// Worked: the top-left (6,990) is 6 and 10 from the first screen's (0,1000), giving (0,700). The
// bottom-right (2870,10) meets the second screen's (2880,0), giving (2580,0). The top-right
// (2875,795) meets (2880,800), giving (2580,600).
TEST(KOWindowCorners, ScreenCornersAreTestedInTurnOnTheFrameAsMoved) {
    const std::vector<QRectF> screens{QRectF(0, 0, 1600, 1000), QRectF(1600, 0, 1280, 800)};
    struct Case {
        const char* name;
        QRectF frame;
        QRectF expected;
    };
    const Case cases[] = {
        {"top-left of the first screen", QRectF(6, 690, 300, 300), QRectF(0, 700, 300, 300)},
        {"bottom-right of the second screen", QRectF(2570, 10, 300, 200),
         QRectF(2580, 0, 300, 200)},
        {"top-right of the second screen", QRectF(2575, 595, 300, 200),
         QRectF(2580, 600, 300, 200)},
        {"nowhere near a corner", QRectF(400, 400, 300, 200), QRectF(400, 400, 300, 200)},
        // Snapped to the top-left, the frame's top-right corner comes within reach of the
        // screen's and snaps there too: the second test reads the frame the first one moved.
        {"a window almost as wide as the screen", QRectF(8, 692, 1610, 300),
         QRectF(-10, 700, 1610, 300)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KOWindow::screenSnappedFrame(c.frame, screens, kTolerance), c.expected) << c.name;
    // With zero tolerance nothing is strictly closer, so the frame is returned unchanged.
    EXPECT_EQ(KOWindow::screenSnappedFrame(QRectF(6, 690, 300, 300), screens, 0.0),
              QRectF(6, 690, 300, 300));
}

// Worked below case: the top at 310 is 10 from W's bottom at 300, and the sides at 505 and 795 are
// 5 from 500 and 800, so the frame becomes (500,140,300,160). Left case: the right edge at 494
// goes to 500, so x is 396, and the bottom and top at 290 and 504 go to 300 and 500, giving height
// 200. With only one corner the right edge at 705 is 95 from 800.
TEST(KOWindowEdges, AResizedWindowTakesOverTheWidthOrHeightOfTheWindowItTouches) {
    const QRectF w(500, 300, 300, 200); // BL (500,300) TR (800,500)
    struct Case {
        const char* name;
        QRectF frame;
        std::optional<QRectF> expected;
    };
    const Case cases[] = {
        {"below: moved under it, its width", QRectF(505, 150, 290, 160),
         QRectF(500, 140, 300, 160)},
        {"right of: moved beside it, its height", QRectF(808, 305, 100, 190),
         QRectF(800, 300, 100, 200)},
        {"above: moved onto it, its width", QRectF(490, 495, 320, 90), QRectF(500, 500, 300, 90)},
        {"left of: moved beside it, its height", QRectF(390, 290, 104, 214),
         QRectF(396, 300, 104, 200)},
        {"only one corner touches", QRectF(505, 150, 200, 160), std::nullopt},
        {"far away", QRectF(0, 0, 100, 100), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto snap = KOWindow::edgeSnap(c.frame, {w}, kTolerance);
        ASSERT_EQ(snap.has_value(), c.expected.has_value()) << c.name;
        if (snap) {
            EXPECT_EQ(snap->frame, *c.expected) << c.name;
        }
    }
}

// NaN, negative and infinite tolerances are stored as 0. Because closeness is strict, zero makes
// even identical points not close. 14.9 on both axes counts although the straight-line distance is
// about 21, so each axis is checked on its own.
TEST(KOWindowTolerance, BadTolerancesSnapNothing) {
    KOWindow window;
    for (double bad : {kNaN, -3.0, std::numeric_limits<double>::infinity()}) {
        window.setSnapTolerance(bad);
        EXPECT_EQ(window.snapTolerance(), 0.0);
        EXPECT_FALSE(window.cornerIsCloseToCorner({0, 0}, {0, 0}));
    }
    window.setSnapTolerance(15.0);
    EXPECT_TRUE(window.cornerIsCloseToCorner({0, 0}, {14.9, -14.9}));
    EXPECT_FALSE(window.cornerIsCloseToCorner({0, 0}, {15.0, 0}));
}

// --- Windows on two screens --------------------------------------------------------------------

// Counts "ParameterUnlink" posts by sender.
struct UnlinkCounter {
    // Passing nullptr as the sender observes posts from any sender; the token keeps the
    // observation alive as long as the counter.
    UnlinkCounter()
        : token(koru::platform::observeNotification(
              QStringLiteral("ParameterUnlink"), nullptr,
              [this](const koru::platform::Notification& n) {
                  ++posts;
                  lastIdentifier = n.userInfo.value(QStringLiteral("identifier")).toString();
              })) {}
    int posts = 0;
    QString lastIdentifier;
    koru::platform::ObserverToken token;
};

class SnappingTest : public testing::Test {
protected:
    // The two windows start far apart, at x 1100 and 200, so neither is in reach of the other
    // before a test moves them.
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::screens().size(), 2)
            << "run with QT_QPA_PLATFORM=offscreen:configfile=" KORU_TWO_SCREENS;
        a = make("Spectrum A");
        b = make("Spectrum B");
        place(*a, {1100, 100});
        place(*b, {200, 100});
    }
    // Clears the faked modifier so a held Alt cannot leak into the next test.
    void TearDown() override { KeyboardModifierSource::setProvider(nullptr); }

    std::unique_ptr<TestInstrumentController> make(const QString& name) {
        auto c = KOInstrumentController::create<TestInstrumentController>("test", nullptr);
        c->setName(name);
        c->linkable = {"Frequency"};
        // Alt is held while the window first shows, so its initial placement is not snapped.
        holdAlt(true);
        c->unhideInstrument();
        QApplication::processEvents();
        holdAlt(false);
        return c;
    }
    static void holdAlt(bool held) {
        KeyboardModifierSource::setProvider(
            [held] { return held ? Qt::AltModifier : Qt::NoModifier; });
    }
    static KOInstrumentWindow& window(TestInstrumentController& c) {
        return *qobject_cast<KOInstrumentWindow*>(c.instrumentWindow());
    }
    // Puts a window somewhere without snapping (as with Alt held).
    static void place(TestInstrumentController& c, QPointF bottomLeft) {
        holdAlt(true);
        // Events are processed while Alt is still held, so the move is handled as unsnapped.
        ZOWindowAdditions::setBottomLeftCorner(window(c), bottomLeft);
        QApplication::processEvents();
        holdAlt(false);
    }
    // Moves it as a drag would: the move is reported and handled.
    static void drag(TestInstrumentController& c, QPointF bottomLeft) {
        ZOWindowAdditions::setBottomLeftCorner(window(c), bottomLeft);
        QApplication::processEvents();
    }
    static QRectF frame(TestInstrumentController& c) {
        return ZOWindowAdditions::yUpFrame(window(c));
    }

    FakeInstrumentDevice device{{"In 1"}};
    std::unique_ptr<TestInstrumentController> a;
    std::unique_ptr<TestInstrumentController> b;
};

TEST_F(SnappingTest, InstrumentWindowsSnapWithFifteenPointsOfTolerance) {
    KOInstrumentWindow& w = window(*a);
    EXPECT_TRUE(w.snapsToEdges());
    EXPECT_EQ(w.snapTolerance(), 15.0);
    EXPECT_EQ(w.padding(), 0.0);
    EXPECT_EQ(w.windowDelegate(), a.get());
    EXPECT_FALSE(w.snapping());
}

TEST_F(SnappingTest, DraggingBesideAWindowSnapsLinksAndTheNextDragUnlinks) {
    place(*b, {400, 300});
    const QRectF bFrame = frame(*b);
    UnlinkCounter unlinks;
    drag(*a, bFrame.topRight() + QPointF(10, -10)); // A's bottom-left near B's bottom-right

    EXPECT_EQ(frame(*a).topLeft(), bFrame.topRight()) << "right of B, bottoms aligned";
    EXPECT_EQ(frame(*b), bFrame) << "the other window stays";
    // The snap posts one unlink for A and then links both ways: A's one entry names B, and B holds
    // one entry too.
    EXPECT_EQ(unlinks.posts, 1);
    EXPECT_EQ(unlinks.lastIdentifier, a->identifier());
    ASSERT_EQ(a->linkedParametersDictionary().size(), 1);
    EXPECT_EQ(a->linkedParametersDictionary().first().toMap().value("identifier"), b->identifier());
    EXPECT_EQ(b->linkedParametersDictionary().size(), 1);

    // A late report of the snap's own frame changes nothing.
    window(*a).windowMoved();
    EXPECT_EQ(unlinks.posts, 1);
    EXPECT_EQ(a->linkedParametersDictionary().size(), 1);

    // A drag away from B posts a second unlink and clears the links on both windows.
    drag(*a, {900, 700});
    EXPECT_EQ(frame(*a).topLeft(), QPointF(900, 700));
    EXPECT_EQ(unlinks.posts, 2);
    EXPECT_TRUE(a->linkedParametersDictionary().isEmpty());
    EXPECT_TRUE(b->linkedParametersDictionary().isEmpty());
}

TEST_F(SnappingTest, AltHeldNeitherSnapsNorUnlinks) {
    place(*b, {400, 300});
    drag(*a, frame(*b).topRight() + QPointF(5, 5));
    // This first drag, 5 and 5 from B's bottom-right, snaps and links. With Alt held the second
    // drag stays where dropped, and nothing is unlinked.
    ASSERT_EQ(a->linkedParametersDictionary().size(), 1);
    UnlinkCounter unlinks;
    const QPointF nearAgain = frame(*b).topRight() + QPointF(8, 8);
    holdAlt(true);
    drag(*a, nearAgain);
    EXPECT_EQ(frame(*a).topLeft(), nearAgain);
    EXPECT_EQ(unlinks.posts, 0);
    EXPECT_EQ(a->linkedParametersDictionary().size(), 1);
}

TEST_F(SnappingTest, ExactlyFifteenPointsAwayStaysPut) {
    place(*b, {400, 300});
    // Exactly 15 on one axis is not strictly below the tolerance, so the window stays and no link
    // is made.
    const QPointF fifteen = frame(*b).topRight() + QPointF(15, 0);
    drag(*a, fifteen);
    EXPECT_EQ(frame(*a).topLeft(), fifteen);
    EXPECT_TRUE(a->linkedParametersDictionary().isEmpty());
}

TEST_F(SnappingTest, ScreenCornersOfBothScreensWorkAreas) {
    const QRectF first =
        ZOWindowAdditions::yUpRect(QRectF(QGuiApplication::primaryScreen()->availableGeometry()));
    const QRectF second =
        ZOWindowAdditions::yUpRect(QRectF(QGuiApplication::screens().at(1)->availableGeometry()));
    ASSERT_EQ(first, QRectF(0, 0, 1600, 1000));
    ASSERT_EQ(second, QRectF(1600, 0, 1280, 800)) << "the right screen's top is 200 lower";
    const QSizeF size = frame(*a).size();

    // top-left of the first screen
    drag(*a, QPointF(7, 1000 - size.height() - 9));
    EXPECT_EQ(frame(*a).topLeft(), QPointF(0, 1000 - size.height()));
    // top-right of the second, whose top lies lower
    drag(*a, QPointF(2880 - size.width() + 12, 800 - size.height() - 4));
    EXPECT_EQ(frame(*a).topLeft(), QPointF(2880 - size.width(), 800 - size.height()));
    EXPECT_EQ(window(*a).screen(), QGuiApplication::screens().at(1));
    // bottom-left of the second, beside the first
    drag(*a, QPointF(1610, 3));
    EXPECT_EQ(frame(*a).topLeft(), QPointF(1600, 0));
    EXPECT_TRUE(a->linkedParametersDictionary().isEmpty()) << "screens are never linked";
}

// Near the screen's right edge, in the band above the lower right-hand screen: a window 550
// wide goes beside its partner only where it then ends on the screen, and the partner stays.
TEST_F(SnappingTest, ASnapNearTheScreensEdgeKeepsTheWindowOnTheScreen) {
    // Subtracts the frame's margins so that the frame itself, not the client area, measures width
    // by height.
    const auto frameSized = [](TestInstrumentController& c, double width, double height) {
        KOInstrumentWindow& w = window(c);
        const QSize margins = w.frameGeometry().size() - w.size();
        holdAlt(true);
        w.resize(int(width) - margins.width(), int(height) - margins.height());
        QApplication::processEvents();
        holdAlt(false);
    };
    frameSized(*a, 550, 100);
    frameSized(*b, 550, 100);
    ASSERT_EQ(frame(*a).size(), QSizeF(550, 100));

    struct Case {
        const char* name;
        double partnerRight;
        bool snaps;
    };
    // With the partner's right edge at 1220, A would run from 1220 to 1770; at 1050 it ends at
    // 1600. Heights from 850 to 950 lie above the right screen's top at 800, so only the left
    // screen counts.
    const Case cases[] = {
        {"it would hang 170 off the screen", 1220, false},
        {"it ends exactly on the screen's edge", 1050, true},
    };
    const QRectF screen =
        ZOWindowAdditions::yUpRect(QRectF(QGuiApplication::primaryScreen()->availableGeometry()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        place(*b, {c.partnerRight - 550, 850});
        place(*a, {200, 400});
        const QRectF partner = frame(*b);
        // In y-up terms topRight is the partner's bottom-right; A's bottom-left is dropped 6 right
        // of it and 4 below.
        const QPointF dropped = partner.topRight() + QPointF(6, -4);
        drag(*a, dropped);

        EXPECT_EQ(frame(*b), partner) << "the partner keeps its place";
        if (c.snaps) {
            EXPECT_EQ(frame(*a).topLeft(), partner.topRight());
            EXPECT_TRUE(screen.contains(frame(*a)));
            EXPECT_EQ(a->linkedParametersDictionary().size(), 1);
        } else {
            EXPECT_EQ(frame(*a).topLeft(), dropped) << "left where it was dropped";
            EXPECT_TRUE(a->linkedParametersDictionary().isEmpty());
        }
    }
}

TEST_F(SnappingTest, AWindowCornerWinsOverAScreenCorner) {
    // B stands on the screen's bottom edge, 16 points further right than A is wide; A lands
    // near both B's bottom-left corner and the screen's bottom-left corner.
    const double width = frame(*a).width();
    place(*b, {width + 16, 5});
    // A's bottom-left (10,8) is in reach of the screen's corner at (0,0), and its bottom-right is
    // 6 and 3 from B's bottom-left. The window corner wins, so A ends at (16,5) and is linked.
    drag(*a, {10, 8});
    EXPECT_EQ(frame(*a).topLeft(), QPointF(16, 5));
    EXPECT_EQ(a->linkedParametersDictionary().size(), 1);
}

TEST_F(SnappingTest, HiddenWindowsAreNoTargets) {
    place(*b, {400, 300});
    const QRectF bFrame = frame(*b);
    // Once B is hidden the drop near its corner neither moves A nor links it.
    b->hideInstrument();
    drag(*a, bFrame.topRight() + QPointF(10, -10));
    EXPECT_EQ(frame(*a).topLeft(), bFrame.topRight() + QPointF(10, -10));
    EXPECT_TRUE(a->linkedParametersDictionary().isEmpty());
}

TEST_F(SnappingTest, AMoveTheWindowManagerUndoesIsHandledAgain) {
    place(*b, {400, 300});
    const QRectF bFrame = frame(*b);
    const QPointF near = bFrame.topRight() + QPointF(10, -10);
    drag(*a, near);
    ASSERT_EQ(frame(*a).topLeft(), bFrame.topRight());
    // The manager puts the window back where the user left it, and says so.
    place(*a, near);
    // A report without Alt handles the move again and snaps back beside B; snapping() is false
    // once that is done.
    window(*a).windowMoved();
    EXPECT_EQ(frame(*a).topLeft(), bFrame.topRight());
    EXPECT_FALSE(window(*a).snapping());
}

TEST_F(SnappingTest, ResizingUnderAWindowTakesItsWidthAnimatedAndLinks) {
    place(*b, {400, 500});
    const QRectF bFrame = frame(*b);
    // A under B, its top corners near B's bottom corners once it is 30 points narrower.
    holdAlt(true);
    // A is made 30 narrower than B, then placed with its left 4 inside B's left and its top 5
    // above B's bottom.
    window(*a).resize(window(*b).width() - 30, window(*a).height());
    QApplication::processEvents();
    place(*a, QPointF(bFrame.left() + 4, bFrame.top() - frame(*a).height() + 5));
    UnlinkCounter unlinks;
    // Widening by 20 leaves the right edge 6 short of B's, so both top corners are in reach. The
    // snap animates, posting one unlink as it starts.
    window(*a).resize(window(*a).width() + 20, window(*a).height());
    ASSERT_TRUE(window(*a).resizeAnimationRunning());
    EXPECT_EQ(unlinks.posts, 1);
    ASSERT_TRUE(koru::test::spinUntil([&] { return !window(*a).resizeAnimationRunning(); }));

    const QRectF aFrame = frame(*a);
    EXPECT_EQ(aFrame.width(), bFrame.width());
    // A's top-left in y-up terms, its y plus its height, meets B's bottom-left, and the widths now
    // match.
    EXPECT_EQ(QPointF(aFrame.left(), aFrame.top() + aFrame.height()), bFrame.topLeft());
    EXPECT_FALSE(window(*a).snapping());
    EXPECT_EQ(a->linkedParametersDictionary().size(), 1) << "equal widths link";
    EXPECT_EQ(unlinks.posts, 1) << "the animation's own resizes are not handled";
}

TEST_F(SnappingTest, DraggingTheBackgroundMovesAndSnaps) {
    place(*b, {400, 300});
    place(*a, {1000, 600});
    KOInstrumentWindow& w = window(*a);
    // The grab point is 50 across and 40 down inside the frame, on the window's background.
    const QPoint grab = w.frameGeometry().topLeft() + QPoint(50, 40);
    const auto send = [&w](QEvent::Type type, QPoint global, Qt::MouseButtons buttons) {
        const QPointF local = w.mapFromGlobal(QPointF(global));
        QMouseEvent event(type, local, QPointF(global), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(&w, &event);
        QApplication::processEvents();
    };
    send(QEvent::MouseButtonPress, grab, Qt::LeftButton);
    send(QEvent::MouseMove, grab + QPoint(-100, 30), Qt::LeftButton);
    // Screen y grows downwards, so moving the mouse 30 down lowers the y-up frame by 30:
    // (1000,600) becomes (900,570).
    EXPECT_EQ(frame(*a).topLeft(), QPointF(900, 570));
    // Now towards B's bottom-right corner, 7 points short.
    const QRectF bFrame = frame(*b);
    // The y offset is negated below because mouse positions are y-down while frames are y-up; the
    // window lands 7 and 7 from B's bottom-right.
    const QPointF offset = bFrame.topRight() + QPointF(7, 7) - frame(*a).topLeft();
    send(QEvent::MouseMove, grab + QPoint(-100, 30) + QPoint(int(offset.x()), -int(offset.y())),
         Qt::LeftButton);
    send(QEvent::MouseButtonRelease, grab, Qt::NoButton);
    // After the release the window sits snapped at B's bottom-right and is linked.
    EXPECT_EQ(frame(*a).topLeft(), bFrame.topRight());
    EXPECT_EQ(a->linkedParametersDictionary().size(), 1);
}

} // namespace
