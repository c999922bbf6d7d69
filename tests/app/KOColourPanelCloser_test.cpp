/*
 * Tests that the colour-panel closer hides a watched QColorDialog a stored number of seconds after
 * its last colour change, timed by a clock the test moves by hand. The fixture builds preferences
 * over a fresh defaults file and gives the closer a ManualScheduler, keeping a raw pointer to it.
 * It then has the closer watch a dialog set to NoButtons. Each pick moves the clock first and then
 * changes the colour, so any deadline the closer starts is counted from the new time. The tests
 * cover the range the closer keeps for the stored time, and what switching auto-close off does to
 * a deadline already set.
 */
#include "shell/PreferencesTestSupport.h"

#include "app/ui/KOColourPanelCloser.h"
#include "platform/defaults/UserDefaults.h"
#include "shell/KOGrowlNotificationCenter.h"
#include "shell/KOPreferences.h"

#include <QColorDialog>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A one-shot timer on a clock the test moves.
class ManualScheduler : public KOColourPanelCloser::Scheduler {
public:
    // Starting again replaces both the deadline and the action, so only the latest start can fire.
    // The deadline is counted on the test's clock, not in real time.
    void start(milliseconds delay, std::function<void()> action) override {
        deadline = now + delay;
        mAction = std::move(action);
    }
    void cancel() override {
        deadline.reset();
        mAction = nullptr;
    }
    bool isPending() const override { return deadline.has_value(); }
    // Fires at most once, when the clock reaches or passes the deadline. The deadline is cleared
    // and the action moved out before the call, so isPending reads false while it runs and the
    // action may start a new timer without losing it.
    void advanceTo(milliseconds when) {
        now = when;
        if (deadline && *deadline <= now) {
            deadline.reset();
            std::function<void()> action = std::move(mAction);
            action();
        }
    }

    // The test's clock changes only here in advanceTo or when a test sets it directly.
    milliseconds now{0};
    std::optional<milliseconds> deadline;

private:
    std::function<void()> mAction;
};

class ColourPanelCloserTest : public ::testing::Test {
protected:
    ColourPanelCloserTest() {
        // The closer owns the scheduler. Because closer is declared after scheduler, it is
        // destroyed first, and the raw pointer is never used after that.
        auto owned = std::make_unique<ManualScheduler>();
        scheduler = owned.get();
        closer = std::make_unique<KOColourPanelCloser>(preferences, std::move(owned));
        panel.setOption(QColorDialog::NoButtons);
        closer->watch(panel);
    }
    // Moving the clock before the colour change means a restart lands at exactly `at`. For
    // example, pick(2000ms) with a 3 s setting puts the deadline at 5000ms.
    void pick(milliseconds at, const QColor& colour) {
        scheduler->advanceTo(at);
        panel.setCurrentColor(colour);
    }

    // The declaration order builds defaults, then notifications, then preferences, before the
    // closer that uses them. Because panel is declared before closer, the closer is destroyed
    // while the panel it watches still exists.
    koru::platform::UserDefaults defaults{koru::test::freshDefaultsPath("colour-panel")};
    KOGrowlNotificationCenter notifications{std::make_unique<koru::test::DiscardingSink>(),
                                            defaults};
    KOPreferences preferences{defaults, notifications};
    QColorDialog panel;
    ManualScheduler* scheduler = nullptr;
    std::unique_ptr<KOColourPanelCloser> closer;
};

// The panel closes the set time after the last change; every change pushes the closing out.
TEST_F(ColourPanelCloserTest, ThePanelClosesTheSetTimeAfterTheLastChange) {
    struct Case {
        qint64 storedSeconds; // as stored in the defaults file
        milliseconds secondPick;
        milliseconds closesAt;
    };
    // Picks at 0 s and at the second time; the time is kept within 2 to 10 s, 0 reads 3.
    const Case cases[] = {{3, 2000ms, 5000ms},
                          {1, 1000ms, 3000ms},
                          {10, 1000ms, 11000ms},
                          {25, 1000ms, 11000ms},
                          {0, 1000ms, 4000ms}};
    // Worked cases: 25 stored is kept to 10, so a second pick at 1000ms closes at 11000ms. A
    // stored 1 is raised to 2, giving 3000ms. A stored 0 reads as 3, giving 4000ms.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storedSeconds);
        preferences.setAutoCloseColorPanel(true);
        defaults.setInteger(KOPreferences::kAutoCloseColorPanelTimeKey, c.storedSeconds);
        // Clearing the timer and clock stops a deadline left from the previous case firing in this
        // one.
        scheduler->cancel();
        scheduler->now = 0ms;
        panel.show(); // showing counts as using it
        pick(0ms, Qt::red);
        pick(c.secondPick, Qt::green);
        // Still visible one millisecond early pins the deadline exactly, not just at some later
        // point.
        scheduler->advanceTo(c.closesAt - 1ms);
        EXPECT_TRUE(panel.isVisible());
        scheduler->advanceTo(c.closesAt);
        EXPECT_FALSE(panel.isVisible());
        EXPECT_FALSE(closer->isPending());
    }
}

// Turning auto-close off stops new deadlines, but a deadline already set still closes the panel
// once.
TEST_F(ColourPanelCloserTest, TurnedOffItSchedulesNothingButAPendingCloseStillHappensOnce) {
    preferences.setAutoCloseColorPanelTime(3);
    preferences.setAutoCloseColorPanel(true);
    panel.show();
    pick(0ms, Qt::red);
    ASSERT_TRUE(closer->isPending());

    preferences.setAutoCloseColorPanel(false);
    // With auto-close off, this pick leaves the 3000ms deadline from the first pick in place
    // instead of moving it to 4000ms.
    pick(1000ms, Qt::blue); // no new deadline
    scheduler->advanceTo(3000ms);
    EXPECT_FALSE(panel.isVisible());

    panel.show();
    pick(4000ms, Qt::yellow);
    EXPECT_FALSE(closer->isPending());
    // With nothing pending, even a large jump in time leaves the reshown panel open.
    scheduler->advanceTo(60000ms);
    EXPECT_TRUE(panel.isVisible());
}

} // namespace
