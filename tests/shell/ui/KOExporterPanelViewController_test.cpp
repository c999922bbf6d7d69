/*
 * Drives the export dialog over an SPL-like fake source. The tests check the controls filled from
 * the source, the separator clash rule, and a range choice reaching the source. They also check
 * that the model's exported columns follow every edit of the chosen list, the prefix completer and
 * the time column's style menu. Each test gets a fresh source and a shown dialog from the fixture.
 * The export tests add a temporary directory and a scripted prompter that answers the save panel,
 * and they can block the source's row callback to look at the dialog while it writes.
 */
#include "shell/ScriptedUiPrompter.h"
#include "shell/SplLikeSource.h"
#include "support/TestSupport.h"

#include "shell/ui/KOExporterPanelViewController.h"

#include <QComboBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <future>
#include <memory>

using koru::DateValueFormatter;
using koru::ExporterPanelModel;
using koru::test::FakeExportSource;
using koru::test::spinUntil;
using koru::test::splLikeSource;

namespace {

// Keeps the row order, so comparisons also check the order of the columns.
QStringList texts(const QListWidget* list) {
    QStringList all;
    for (int row = 0; row < list->count(); ++row)
        all.push_back(list->item(row)->text());
    return all;
}

QStringList comboTexts(const QComboBox* combo) {
    QStringList all;
    for (int i = 0; i < combo->count(); ++i)
        all.push_back(combo->itemText(i));
    return all;
}

// Returns the first button whose text contains the given part, or nullptr when none does.
QPushButton* buttonNamed(QWidget* dialog, const QString& part) {
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text().contains(part))
            return button;
    }
    return nullptr;
}

// Each key must already be in the chosen list, since constFirst is taken from the matches; the old
// selection is cleared first so that only these keys are removed.
void removeColumns(KOExporterPanelViewController& dialog, const QStringList& keys) {
    dialog.chosenList()->clearSelection();
    for (const QString& key : keys)
        dialog.chosenList()->findItems(key, Qt::MatchExactly).constFirst()->setSelected(true);
    QTest::mouseClick(buttonNamed(&dialog, "Remove"), Qt::LeftButton);
}

// What a drag from another list ends with, as the list's viewport receives it.
void dropOn(QListWidget* list, const QMimeData* data, const QPoint& at) {
    // Both actions are offered so the list may take either one.
    const Qt::DropActions actions = Qt::MoveAction | Qt::CopyAction;
    // Enter, move and drop are sent in the order a real drag delivers them.
    QDragEnterEvent enter(at, actions, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &enter);
    QDragMoveEvent move(at, actions, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &move);
    QDropEvent drop(QPointF(at), actions, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &drop);
}

QString firstLine(const QPlainTextEdit* preview) {
    // The first line of the preview is its header row.
    return preview->toPlainText().section(u'\n', 0, 0);
}

class ExporterDialog : public ::testing::Test {
protected:
    void SetUp() override {
        source = splLikeSource();
        dialog = std::make_unique<KOExporterPanelViewController>(source);
        // The dialog is shown so that the isVisible checks on its controls mean something.
        dialog->show();
    }

    std::shared_ptr<FakeExportSource> source;
    std::unique_ptr<KOExporterPanelViewController> dialog;
};

TEST_F(ExporterDialog, ShowsTheSourceTheSeparatorsTheRangesAndThePreview) {
    EXPECT_EQ(texts(dialog->chosenList()), (QStringList{"Time", "SPL", "AVG", "LEQ"}));
    EXPECT_EQ(dialog->availableList()->count(), 0);
    EXPECT_EQ(comboTexts(dialog->separatorPopUp()), (QStringList{",", ";", "Tab"}));
    EXPECT_EQ(comboTexts(dialog->decimalSeparatorPopUp()), (QStringList{".", ","}));
    EXPECT_EQ(comboTexts(dialog->rangePopUp()),
              (QStringList{"1sec", "10sec", "30sec", "1min", "10min"}));
    // Item data carries the range's value, so the 10min entry maps to 600.
    EXPECT_EQ(dialog->rangePopUp()->itemData(4).toUInt(), 600u);
    EXPECT_TRUE(dialog->rangePopUp()->isVisible());
    EXPECT_TRUE(dialog->previewArea()->isReadOnly());
    EXPECT_EQ(dialog->previewArea()->toPlainText(), dialog->model().previewString());
    EXPECT_EQ(dialog->previewArea()->toPlainText().count(u'\n'), 9) << "title and eight rows";
    EXPECT_FALSE(dialog->progressBar()->isVisible());
}

TEST(ExporterDialogWithoutRanges, HidesTheRangeControl) {
    auto source = std::make_shared<FakeExportSource>();
    source->columns = {"f", "Mag"};
    KOExporterPanelViewController dialog(source);
    dialog.show();
    // The source has no ranges, so the range control is hidden and the model reports 0xFFFFFFFF as
    // its range.
    EXPECT_FALSE(dialog.rangePopUp()->isVisible());
    EXPECT_EQ(dialog.model().exportRange(), 0xFFFFFFFFu);
}

TEST_F(ExporterDialog, PopUpsFollowTheClashRuleAndUpdateThePreview) {
    // Choosing "," as the decimal separator switches the field separator to ";"; choosing "," as
    // the field separator later switches the decimal separator back to ".". Tab clashes with
    // neither.
    dialog->decimalSeparatorPopUp()->setCurrentText(",");
    EXPECT_EQ(dialog->separatorPopUp()->currentText(), ";");
    EXPECT_EQ(firstLine(dialog->previewArea()), "Time;SPL [dB(A)];AVG [dB(A)];LEQ [dB(A)]");
    // The first SPL value, 80.0, is now written with a decimal comma.
    EXPECT_TRUE(dialog->previewArea()->toPlainText().contains("80,0"));

    dialog->separatorPopUp()->setCurrentText(",");
    EXPECT_EQ(dialog->decimalSeparatorPopUp()->currentText(), ".");
    dialog->separatorPopUp()->setCurrentText("Tab");
    EXPECT_EQ(firstLine(dialog->previewArea()), "Time\tSPL [dB(A)]\tAVG [dB(A)]\tLEQ [dB(A)]");
}

TEST_F(ExporterDialog, ChoosingARangeUpdatesThePreview) {
    const QString before = dialog->previewArea()->toPlainText();
    // Index 1 is the "10sec" entry, and its value of 10 reaches the source.
    dialog->rangePopUp()->setCurrentIndex(1);
    EXPECT_EQ(source->range, 10u);
    EXPECT_NE(dialog->previewArea()->toPlainText(), before);
    // With 20 records one second apart and a range of 10, the preview keeps only two rows under
    // the title.
    EXPECT_EQ(dialog->previewArea()->toPlainText().count(u'\n'), 3) << "rows 0 and 10 of 20";
}

// Whatever moves the rows of the chosen list (the buttons, a drag within it, a drop from the
// other list), the exported columns follow it.
TEST_F(ExporterDialog, TheExportedColumnsFollowTheChosenList) {
    // Removing Time moves it to the available list and drops it from the header.
    removeColumns(*dialog, {"Time"});
    EXPECT_EQ(dialog->model().keyObjects(), (QStringList{"SPL", "AVG", "LEQ"}));
    EXPECT_EQ(texts(dialog->availableList()), QStringList{"Time"});
    EXPECT_EQ(firstLine(dialog->previewArea()), "SPL [dB(A)],AVG [dB(A)],LEQ [dB(A)]");

    // A drag within the list moves the row.
    ASSERT_TRUE(dialog->chosenList()->model()->moveRow(QModelIndex(), 2, QModelIndex(), 0));
    // Moving row 2 (LEQ) to row 0 reorders the model in the same way.
    EXPECT_EQ(dialog->model().keyObjects(), (QStringList{"LEQ", "SPL", "AVG"}));

    // A drop from the available list, even right onto a column, inserts the dragged column
    // there and replaces nothing.
    QAbstractItemModel* available = dialog->availableList()->model();
    // The mime data for the available Time item is built once and reused for both drops.
    std::unique_ptr<QMimeData> dragged(available->mimeData({available->index(0, 0)}));
    QListWidget* chosen = dialog->chosenList();
    // One point lies just inside the top edge of item 1 and the other at its centre, where a drop
    // could be taken as landing onto the item; after each drop the model and the list must agree
    // in count and order.
    for (const QPoint& at : {chosen->visualItemRect(chosen->item(1)).topLeft() + QPoint(4, 1),
                             chosen->visualItemRect(chosen->item(1)).center()}) {
        dropOn(chosen, dragged.get(), at);
        EXPECT_EQ(dialog->model().keyObjects().size(), texts(chosen).size());
        EXPECT_EQ(dialog->model().keyObjects(), texts(chosen));
    }
    // The first drop, at the top of item 1, puts Time right after LEQ.
    EXPECT_EQ(dialog->model().keyObjects().mid(0, 2), (QStringList{"LEQ", "Time"}));
    EXPECT_EQ(dialog->model().keyObjects().count("Time"), 2) << "both drops landed";
    EXPECT_TRUE(dialog->model().keyObjects().contains("SPL"));
    EXPECT_TRUE(dialog->model().keyObjects().contains("AVG"));
}

TEST_F(ExporterDialog, TypingAPrefixOffersTheMatchingColumnsAndEnterAddsOne) {
    // Only SPL stays chosen, so Time, AVG and LEQ are the available columns.
    removeColumns(*dialog, {"Time", "AVG", "LEQ"});
    ASSERT_EQ(dialog->model().keyObjects(), QStringList{"SPL"});
    // A lowercase "t" matches "Time", so the prefix match ignores case.
    QTest::keyClicks(dialog->columnField(), "t");
    QAbstractItemModel* offered = dialog->columnCompleter()->model();
    ASSERT_EQ(offered->rowCount(), 1);
    EXPECT_EQ(offered->index(0, 0).data().toString(), "Time");

    dialog->columnField()->clear();
    QTest::keyClicks(dialog->columnField(), "s");
    EXPECT_EQ(offered->rowCount(), 0) << "a column already exported is not offered again";

    dialog->columnField()->clear();
    QTest::keyClicks(dialog->columnField(), "a");
    // Return adds the single match for "a", which is AVG, at the end and clears the field.
    QTest::keyClick(dialog->columnField(), Qt::Key_Return);
    EXPECT_EQ(dialog->model().keyObjects(), (QStringList{"SPL", "AVG"}));
    EXPECT_EQ(texts(dialog->chosenList()), (QStringList{"SPL", "AVG"}));
    EXPECT_TRUE(dialog->columnField()->text().isEmpty());
}

TEST_F(ExporterDialog, TheTimeColumnHasAStyleMenuThatChangesThePreview) {
    // Only the Time column has a formatter in the source, so SPL gets no menu.
    EXPECT_EQ(dialog->menuForRepresentedObject("SPL"), nullptr);
    // The caller owns the returned menu.
    std::unique_ptr<QMenu> menu(dialog->menuForRepresentedObject("Time"));
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> submenus = menu->actions();
    ASSERT_EQ(submenus.size(), 2);
    EXPECT_EQ(submenus[0]->text(), "Date Format");
    EXPECT_EQ(submenus[0]->data().toUInt(), ExporterPanelModel::kDateMenuTag);
    EXPECT_EQ(submenus[1]->text(), "Time Format");
    EXPECT_EQ(submenus[1]->data().toUInt(), ExporterPanelModel::kTimeMenuTag);
    const QList<QAction*> timeStyles = submenus[1]->menu()->actions();
    ASSERT_EQ(timeStyles.size(), 5);
    ASSERT_EQ(submenus[0]->menu()->actions().size(), 5);
    QList<int> tags;
    for (const QAction* style : timeStyles)
        tags.push_back(style->data().toInt());
    // The no-style entry is listed last, with tag 0.
    EXPECT_EQ(tags, (QList<int>{1, 2, 3, 4, 0}));
    EXPECT_TRUE(timeStyles[2]->isChecked()) << "the long time style is the source's";
    EXPECT_FALSE(timeStyles[1]->isChecked());

    const QString before = dialog->previewArea()->toPlainText();
    // The source formats with the default locale, whose data may put a plain or a narrow space
    // before "AM".
    EXPECT_TRUE(before.contains("10:20:30 AM UTC") || before.contains("10:20:30\u202FAM UTC"))
        << before.toStdString();
    timeStyles[1]->trigger(); // medium
    const QString after = dialog->previewArea()->toPlainText();
    EXPECT_NE(after, before);
    // The medium time style carries no zone name.
    EXPECT_FALSE(after.contains("UTC")) << after.toStdString();

    // A menu built after the change marks the medium entry as checked.
    std::unique_ptr<QMenu> again(dialog->menuForRepresentedObject("Time"));
    EXPECT_TRUE(again->actions()[1]->menu()->actions()[1]->isChecked());
}

class ExporterDialogExport : public ExporterDialog {
protected:
    QString path(const QString& name) const { return m_dir.filePath(name); }

    koru::test::ScopedScriptedPrompter prompter;

private:
    // The temporary directory and the files written into it are removed when the fixture ends.
    QTemporaryDir m_dir;
};

TEST_F(ExporterDialogExport, CancellingTheSavePanelWritesNothingAndKeepsTheDialog) {
    // No panel answer is queued, so the save panel counts as cancelled.
    QTest::mouseClick(dialog->exportButton(), Qt::LeftButton);
    EXPECT_EQ(prompter.prompter.savePanels.size(), 1u);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->exportButton()->isEnabled());
    EXPECT_FALSE(dialog->progressBar()->isVisible());
    EXPECT_TRUE(QDir(path("")).isEmpty());
}

TEST_F(ExporterDialogExport, ShowsProgressWhileWritingAndClosesWhenDone) {
    std::promise<void> reached;
    std::promise<void> release;
    // The row callback runs while the main thread waits here. At row 1 it signals and then blocks
    // until release, which freezes the export mid-write. The shared future is copied into the
    // lambda so that the wait can outlive this statement.
    source->onRow = [&, released = release.get_future().share()](std::uint64_t row) {
        if (row == 1) {
            reached.set_value();
            released.wait();
        }
    };
    prompter.prompter.panelAnswers.push_back(path("log.csv"));
    QTest::mouseClick(dialog->exportButton(), Qt::LeftButton);
    reached.get_future().wait();

    EXPECT_TRUE(dialog->progressBar()->isVisible());
    EXPECT_FALSE(dialog->exportButton()->isEnabled());
    EXPECT_FALSE(dialog->separatorPopUp()->isEnabled());
    // A reject while writing is ignored.
    dialog->reject(); // Escape while writing
    EXPECT_TRUE(dialog->isVisible()) << "the dialog stays until the file is written";

    release.set_value();
    // The dialog closes itself only after release lets the write finish.
    ASSERT_TRUE(spinUntil([&] { return !dialog->isVisible(); }));
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    QFile file(path("log.csv"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_TRUE(bytes.startsWith("Time,SPL [dB(A)],AVG [dB(A)],LEQ [dB(A)]\n"));
    // The header plus 20 records, since the default range is the first entry, one second.
    EXPECT_EQ(bytes.count('\n'), 21);
    EXPECT_TRUE(prompter.prompter.alerts.empty());
}

TEST_F(ExporterDialogExport, AFailureShowsAnAlertAndLeavesTheChoicesOpen) {
    // The "missing" directory does not exist in the temporary directory, so the write fails.
    prompter.prompter.panelAnswers.push_back(path("missing/log.csv"));
    QTest::mouseClick(dialog->exportButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !prompter.prompter.alerts.empty(); }));
    ASSERT_TRUE(spinUntil([&] { return dialog->exportButton()->isEnabled(); }));
    // The alert names only the file name, not the whole path.
    EXPECT_EQ(prompter.prompter.alerts[0].messageText,
              "The file \u201Clog.csv\u201D could not be saved.");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->progressBar()->isVisible());
}

} // namespace
