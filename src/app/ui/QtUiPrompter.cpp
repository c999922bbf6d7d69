/*
 * Carries out the UI prompts with Qt widgets. Alerts go to message-box presenters, file panels to
 * a QFileDialog that runPanel runs modally, and the licence to its own dialogue. Files open
 * through xdg-open when it can be found. Questions asked without waiting are kept in the member
 * presenter so they can be withdrawn later.
 */
#include "app/ui/QtUiPrompter.h"

#include "app/ui/LicenceAgreementDialog.h"

#include "engine/ui/MessageBoxAlertPresenter.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGridLayout>
#include <QProcess>
#include <QStandardPaths>

namespace koru {

namespace {

// Runs the dialogue modally and answers the first chosen path, or nullopt when cancelled or
// nothing was chosen; the panel's check boxes are written back only when the user accepted.
std::optional<QString> runPanel(FilePanel& panel, QFileDialog::AcceptMode mode) {
    QFileDialog dialog(QApplication::activeWindow(), panel.title, panel.directory);
    // The desktop's own dialogue takes no widgets of ours: with check boxes, Qt's dialogue.
    std::vector<QCheckBox*> boxes;
    if (!panel.checkBoxes.empty()) {
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        // Boxes are added only when the dialogue's layout is a grid; otherwise `boxes` stays empty
        // and the copy-back below touches no entry.
        if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
            for (const PanelCheckBox& option : panel.checkBoxes) {
                auto* box = new QCheckBox(option.title, &dialog);
                box->setChecked(option.checked);
                // Each box takes a new row below the existing ones, spanning to the last column.
                grid->addWidget(box, grid->rowCount(), 0, 1, -1);
                boxes.push_back(box);
            }
    }
    dialog.setAcceptMode(mode);
    dialog.setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile
                                                       : QFileDialog::ExistingFile);
    if (!panel.nameFilters.isEmpty())
        dialog.setNameFilters(panel.nameFilters);
    if (!panel.defaultSuffix.isEmpty())
        dialog.setDefaultSuffix(panel.defaultSuffix);
    if (!panel.suggestedName.isEmpty())
        dialog.selectFile(panel.suggestedName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        panel.checkBoxes[i].checked = boxes[i]->isChecked();
    return dialog.selectedFiles().constFirst();
}

} // namespace

// A presenter made for this one call and gone when it returns; the questions kept in mQuestions
// are not touched.
AlertPresenter::Response QtUiPrompter::runModal(const Alert& alert) {
    MessageBoxAlertPresenter boxes;
    return boxes.runModal(alert);
}

AlertPresenter::QuestionId QtUiPrompter::ask(const Alert& question,
                                             std::function<void(Response)> answer) {
    return mQuestions.ask(question, std::move(answer));
}

void QtUiPrompter::withdrawQuestion(QuestionId question) {
    mQuestions.withdrawQuestion(question);
}

std::optional<QString> QtUiPrompter::runSavePanel(const FilePanel& panel) {
    // Save dialogues never show check boxes: a copy without them is run, so the caller's const
    // panel stays as it was.
    FilePanel withoutCheckBoxes = panel;
    withoutCheckBoxes.checkBoxes.clear();
    return runPanel(withoutCheckBoxes, QFileDialog::AcceptSave);
}

std::optional<QString> QtUiPrompter::runOpenPanel(FilePanel& panel) {
    return runPanel(panel, QFileDialog::AcceptOpen);
}

LicenceAnswer QtUiPrompter::runLicenceAgreement(const QString& html) {
    LicenceAgreementDialog dialog(html);
    return dialog.exec() == QDialog::Accepted ? LicenceAnswer::Agree : LicenceAnswer::Disagree;
}

bool QtUiPrompter::openUrl(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}

// Answers through `answer` rather than a return value: at once when xdg-open is not found,
// otherwise after the process ends or fails to start.
void QtUiPrompter::openFile(const QString& path, std::function<void(bool opened)> answer) {
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        answer(openUrl(QUrl::fromLocalFile(path)));
        return;
    }
    // Parented to the application so it outlives this call; each handler deletes it once it has
    // answered.
    auto* process = new QProcess(qApp);
    QObject::connect(process, &QProcess::finished, process,
                     [process, answer](int code, QProcess::ExitStatus status) {
                         answer(status == QProcess::NormalExit && code == 0);
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, answer](QProcess::ProcessError error) {
                         // Other errors, such as a crash, are followed by finished(), which
                         // answers; a failed start emits no finished(), so only that case is
                         // answered here, keeping one answer per process.
                         if (error != QProcess::FailedToStart)
                             return;
                         answer(false);
                         process->deleteLater();
                     });
    // Whatever it prints stays out of KORU's own output.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(opener, {path});
}

} // namespace koru
