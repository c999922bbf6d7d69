/*
 * Tests an alert that the user can silence by ticking a box; the tick is stored in user defaults
 * under the alert's suppression identifier. The modal form is answered by a zero-delay timer
 * queued before the alert runs, so the callback finds the alert as the active modal widget inside
 * its own loop. The sheet form is driven directly through its box and buttons. Each test's keys
 * are removed afterwards, so a tick in one test never silences an alert in the next.
 */
#include "framework/ZOSuppressableAlert.h"
#include "platform/defaults/UserDefaults.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using koru::platform::UserDefaults;

// Answers the next application-modal alert as soon as its loop runs: ticks the box or not,
// then presses OK.
void answerNextModalAlert(bool tick, int* shown) {
    // A zero-delay timer fires only once an event loop turns, and here that is the alert's modal
    // loop. The ASSERT_NE inside the lambda leaves only the lambda, not the test.
    QTimer::singleShot(0, [tick, shown] {
        auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(alert, nullptr);
        ++*shown;
        // An alert without a box has nothing to tick, so only OK is pressed.
        if (alert->checkBox() != nullptr)
            alert->checkBox()->setChecked(tick);
        alert->button(QMessageBox::Ok)->click();
    });
}

class SuppressableAlertTest : public testing::Test {
protected:
    // Removes every key the tests write and flushes deferred deletes, so sheets deleted later are
    // gone before the next test.
    ~SuppressableAlertTest() override {
        for (const char* key : {"SPLMETER_Legal", "Y", "Z"})
            UserDefaults::standardUserDefaults().removeObjectForKey(key);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    int shown = 0;
};

TEST_F(SuppressableAlertTest, ModalFormTickedOnceAnswersOneAtOnceAfterwards) {
    // An unticked answer writes false and a ticked one writes true. After that, the third run
    // returns kSuppressedReturn without showing anything, and shown stays at 2.
    answerNextModalAlert(false, &shown);
    ZOSuppressableAlert::goForAlertWithMessageText("Level", "unticked", "Y");
    EXPECT_EQ(shown, 1);
    EXPECT_FALSE(UserDefaults::standardUserDefaults().boolForKey("Y"));

    answerNextModalAlert(true, &shown);
    ZOSuppressableAlert::goForAlertWithMessageText("Level", "ticked", "Y");
    EXPECT_EQ(shown, 2);
    EXPECT_TRUE(UserDefaults::standardUserDefaults().boolForKey("Y"));

    ZOSuppressableAlert alert;
    alert.setSuppressionIdentifier("Y");
    EXPECT_EQ(alert.runModal(), ZOSuppressableAlert::kSuppressedReturn);
    EXPECT_EQ(shown, 2) << "nothing was shown";
}

TEST_F(SuppressableAlertTest, WithoutAnIdentifierThereIsNoBoxAndNothingIsWritten) {
    ZOSuppressableAlert alert;
    alert.setText("No kind");
    // Without an identifier there is no box, so a tick has nowhere to go and the alert is shown on
    // every run.
    EXPECT_FALSE(alert.showsSuppressionButton());
    answerNextModalAlert(true, &shown);
    EXPECT_EQ(alert.runModal(), 1000);
    EXPECT_EQ(shown, 1);
    answerNextModalAlert(true, &shown);
    alert.runModal();
    EXPECT_EQ(shown, 2) << "an alert without an identifier is always shown";
}

TEST_F(SuppressableAlertTest, SheetFormTickedThenShowsNothingAndCallsNothing) {
    QWidget window;
    window.show();
    // The text contains "%" and "%@", which a formatting pass would change; it must appear
    // verbatim both as the informative text and in one of the sheet's labels.
    const QString informative = "Readings are 100% indicative, not %@ certified";
    QPointer<ZOSuppressableAlert> sheet = ZOSuppressableAlert::goForAlertWithMessageText(
        "Legal notice", informative, "SPLMETER_Legal", &window);
    ASSERT_FALSE(sheet.isNull());
    EXPECT_TRUE(sheet->isVisible());
    // Given a shown parent window, the class form returns a visible window-modal sheet at once.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->informativeText(), informative) << "shown as typed, not as a format";
    bool labelShown = false;
    for (const QLabel* label : sheet->findChildren<QLabel*>())
        labelShown = labelShown || label->text() == informative;
    EXPECT_TRUE(labelShown);

    int ended = 0;
    QObject::connect(sheet, &ZOSuppressableAlert::sheetDidEnd, [&ended] { ++ended; });
    // Ticking and pressing OK ends the sheet exactly once, writes the key, and deletes the sheet
    // once deferred deletes run.
    sheet->checkBox()->setChecked(true);
    sheet->button(QMessageBox::Ok)->click();
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(UserDefaults::standardUserDefaults().boolForKey("SPLMETER_Legal"));
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(sheet.isNull()) << "the class form's sheet goes away when it ends";

    // Once suppressed, the class form returns null, and an alert the test builds itself with the
    // same identifier stays hidden.
    EXPECT_EQ(ZOSuppressableAlert::goForAlertWithMessageText("Legal notice", informative,
                                                             "SPLMETER_Legal", &window),
              nullptr);
    ZOSuppressableAlert own;
    own.setSuppressionIdentifier("SPLMETER_Legal");
    own.beginSheetModalForWindow(&window);
    EXPECT_FALSE(own.isVisible());
}

// A new window's notice is made before the window shows: it waits for the window and then opens
// over it, wholly on the screen, never at the screen's corner where the hidden window once was.
TEST_F(SuppressableAlertTest, ASheetOnAWindowNotShownYetOpensOverItOnceItShows) {
    // The window is still hidden when the sheet is made. It is later moved so that its 300 by 200
    // body ends 20 short of the area's right and bottom edges, and the loop allows up to ten event
    // turns for the sheet to open.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget window;
    window.resize(300, 200);
    QPointer<ZOSuppressableAlert> sheet = ZOSuppressableAlert::goForAlertWithMessageText(
        "Legal notice", "Not certified", "Z", &window);
    ASSERT_FALSE(sheet.isNull());
    QCoreApplication::processEvents();
    EXPECT_FALSE(sheet->isVisible()) << "no window to open over yet";

    window.move(area.right() - 320, area.bottom() - 220);
    window.show();
    for (int turn = 0; turn < 10 && !sheet->isVisible(); ++turn)
        QCoreApplication::processEvents();
    ASSERT_TRUE(sheet->isVisible());
    const QRect frame = sheet->frameGeometry();
    EXPECT_TRUE(area.contains(frame))
        << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    // Over the window, as far as the screen's edge lets it be centred on it.
    EXPECT_TRUE(frame.intersects(window.frameGeometry()));
    // Screen y grows downwards, so a centre right of and below the area's centre means the sheet
    // stayed near the window in the bottom-right corner.
    EXPECT_GT(frame.center().x(), area.center().x());
    EXPECT_GT(frame.center().y(), area.center().y());
    sheet->button(QMessageBox::Ok)->click();
}

} // namespace
