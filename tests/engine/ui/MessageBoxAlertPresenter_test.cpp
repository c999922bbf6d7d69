#include "engine/ui/MessageBoxAlertPresenter.h"

#include "engine/DeviceAlerts.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using koru::AlertPresenter;

namespace {

// Answers the message box that opens next by clicking the button titled `title` (Escape when
// empty), after recording what it showed.
struct Clicker {
    explicit Clicker(QString button) : title(std::move(button)) {}

    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString text;
    QString informative;
    QStringList buttons;

    void answerNextBox() {
        QTimer::singleShot(0, [this] {
            QMessageBox* box = openBox();
            if (box == nullptr) {
                answerNextBox(); // not shown yet
                return;
            }
            icon = box->icon();
            text = box->text();
            informative = box->informativeText();
            QAbstractButton* target = nullptr;
            for (QAbstractButton* button : box->buttons()) {
                buttons.append(button->text());
                if (button->text() == title) {
                    target = button;
                }
            }
            if (target != nullptr) {
                target->click();
            } else {
                box->reject();
            }
        });
    }

    static QMessageBox* openBox() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box != nullptr && box->isVisible()) {
                return box;
            }
        }
        return nullptr;
    }
};

// The texts of the message boxes on screen now.
QStringList visibleBoxes() {
    QStringList texts;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box != nullptr && box->isVisible())
            texts.append(box->text());
    }
    return texts;
}

} // namespace

TEST(MessageBoxAlertPresenter, AnswersWithTheButtonClicked) {
    koru::Alert alert;
    alert.messageText = QStringLiteral("Error when changing Audio Device");
    alert.informativeText = QStringLiteral("Something went wrong.");
    alert.defaultButton = QStringLiteral("Quit");
    alert.alternateButton = QStringLiteral("Continue");
    const struct {
        const char* click;
        AlertPresenter::Response expected;
    } cases[] = {{"Quit", AlertPresenter::Response::Default},
                 {"Continue", AlertPresenter::Response::Alternate},
                 {"", AlertPresenter::Response::Alternate}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.click);
        Clicker clicker(QString::fromLatin1(c.click));
        clicker.answerNextBox();
        koru::MessageBoxAlertPresenter presenter;
        EXPECT_EQ(presenter.runModal(alert), c.expected);
        EXPECT_EQ(clicker.icon, QMessageBox::Warning);
        EXPECT_EQ(clicker.text, alert.messageText);
        EXPECT_EQ(clicker.informative, alert.informativeText);
        EXPECT_EQ(clicker.buttons.size(), 2);
        EXPECT_TRUE(clicker.buttons.contains(QStringLiteral("Quit")));
        EXPECT_TRUE(clicker.buttons.contains(QStringLiteral("Continue")));
    }
}

TEST(MessageBoxAlertPresenter, AnAlertWithoutAnAlternateHasOneButton) {
    koru::Alert alert;
    alert.messageText = QStringLiteral("Can't change Audio Settings");
    Clicker clicker(QStringLiteral("OK"));
    clicker.answerNextBox();
    koru::MessageBoxAlertPresenter presenter;
    EXPECT_EQ(presenter.runModal(alert), AlertPresenter::Response::Default);
    EXPECT_EQ(clicker.buttons, QStringList{QStringLiteral("OK")});
}

// A device that fails and comes back while the first alert is still open: the newer alert
// closes the older one, whose question is answered with the alternate button.
TEST(MessageBoxAlertPresenter, ANewerAlertWithdrawsTheOneStillOpen) {
    koru::MessageBoxAlertPresenter presenter;
    koru::Alert failed;
    failed.messageText = QStringLiteral("Audio Device Failed");
    koru::Alert back;
    back.messageText = QStringLiteral("Audio Device Back");

    QStringList visibleWithTheNewer;
    AlertPresenter::Response newer = AlertPresenter::Response::Alternate;
    QTimer::singleShot(0, [&] {
        ASSERT_NE(Clicker::openBox(), nullptr);
        QTimer::singleShot(0, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (box != nullptr && box->isVisible()) {
                    visibleWithTheNewer.append(box->text());
                }
            }
            Clicker::openBox()->buttons().front()->click();
            // Should the older box have stayed, close it so the test ends in a failure.
            QTimer::singleShot(0, [] {
                if (QMessageBox* left = Clicker::openBox()) {
                    left->reject();
                }
            });
        });
        presenter.withdrawOpen();
        newer = presenter.runModal(back);
    });
    EXPECT_EQ(presenter.runModal(failed), AlertPresenter::Response::Alternate);
    EXPECT_EQ(newer, AlertPresenter::Response::Default);
    EXPECT_EQ(visibleWithTheNewer, QStringList{QStringLiteral("Audio Device Back")});
    EXPECT_EQ(Clicker::openBox(), nullptr);
}

// A question that a newer one replaces is taken away: its box closes and its answer never comes;
// the other stays open and answers when clicked. Taking back an answered one does nothing.
TEST(MessageBoxAlertPresenter, AWithdrawnQuestionClosesUnanswered) {
    // What earlier tests left queued (a closer of boxes) runs before any box is open.
    QCoreApplication::processEvents();
    koru::MessageBoxAlertPresenter presenter;
    koru::Alert older;
    older.messageText = QStringLiteral("Older question");
    older.alternateButton = QStringLiteral("No");
    koru::Alert newer;
    newer.messageText = QStringLiteral("Newer question");
    newer.alternateButton = QStringLiteral("No");
    int olderAnswers = 0;
    std::vector<AlertPresenter::Response> newerAnswers;
    const AlertPresenter::QuestionId first =
        presenter.ask(older, [&](AlertPresenter::Response) { ++olderAnswers; });
    const AlertPresenter::QuestionId second = presenter.ask(
        newer, [&](AlertPresenter::Response response) { newerAnswers.push_back(response); });
    ASSERT_NE(first, second);
    ASSERT_EQ(visibleBoxes().size(), 2);

    presenter.withdrawQuestion(first);
    QCoreApplication::processEvents();
    EXPECT_EQ(visibleBoxes(), QStringList{QStringLiteral("Newer question")});
    EXPECT_EQ(olderAnswers, 0);

    Clicker::openBox()->buttons().front()->click();
    QCoreApplication::processEvents();
    ASSERT_EQ(newerAnswers.size(), 1u);
    presenter.withdrawQuestion(second);
    presenter.withdrawQuestion(first);
    QCoreApplication::processEvents();
    EXPECT_EQ(newerAnswers.size(), 1u);
    EXPECT_EQ(olderAnswers, 0);
    EXPECT_TRUE(visibleBoxes().isEmpty());
}

// Outages with nobody at the screen: ten failures and returns leave one notice, the newest, and
// no modal loop ever runs, so every other window (a recorder's stop button) keeps its clicks.
// Withdrawn, the notice simply goes.
TEST(MessageBoxAlertPresenter, NoticesOfOutagesBlockNothingAndTheNewestReplacesTheOlder) {
    koru::DeviceAlerts alerts(std::make_shared<koru::MessageBoxAlertPresenter>(), [] {});
    int modalSeen = 0;
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            ++modalSeen;
            modal->close(); // lets a test of the old behaviour end
        }
    });
    watch.start();
    koru::Alert failed;
    failed.messageText = QStringLiteral("Audio Device Failed");
    koru::Alert back;
    back.messageText = QStringLiteral("Audio Device Back");
    for (int outage = 0; outage < 10; ++outage) {
        alerts.notify(failed);
        QCoreApplication::processEvents();
        EXPECT_EQ(QThread::currentThread()->loopLevel(), 0);
        alerts.notify(back);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(modalSeen, 0);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(visibleBoxes(), QStringList{QStringLiteral("Audio Device Back")});

    alerts.withdrawNotice();
    QCoreApplication::processEvents();
    EXPECT_TRUE(visibleBoxes().isEmpty());
    alerts.notify(failed);
    QCoreApplication::processEvents();
    EXPECT_EQ(visibleBoxes(), QStringList{QStringLiteral("Audio Device Failed")});
    alerts.withdrawNotice();
}
