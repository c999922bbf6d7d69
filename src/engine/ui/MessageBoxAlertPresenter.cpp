/*
 * Presents alerts through QMessageBox in three ways. runModal blocks in a nested exec loop and
 * records its box on m_open so that withdrawOpen can reject the running loops. showNotice reuses
 * one non-blocking information box, which deletes itself on close and leaves m_notice null. ask
 * opens a fresh non-modal box for each question, returns a rising id and calls the answer callback
 * when the box finishes. withdrawQuestion cuts that callback before closing the box, so a
 * withdrawn question is never answered.
 */
#include "engine/ui/MessageBoxAlertPresenter.h"

#include "utility/ui/ScreenPlacement.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace koru {

AlertPresenter::Response MessageBoxAlertPresenter::runModal(const Alert& alert) {
    // The notice belongs to the window the user was in.
    QWidget* owner = QApplication::activeWindow();
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    QPushButton* defaultButton = box.addButton(alert.defaultButton, QMessageBox::AcceptRole);
    if (!alert.alternateButton.isEmpty()) {
        box.addButton(alert.alternateButton, QMessageBox::RejectRole);
    }
    box.setDefaultButton(defaultButton);
    // Pushed before exec and popped after it, so m_open lists only boxes whose loops are running.
    // A runModal nested inside another sits on top.
    m_open.emplace_back(&box);
    box.setWindowModality(Qt::ApplicationModal);
    box.show(); // sized: it can be placed
    koru::placeWindowOnScreen(box, owner);
    box.exec();
    m_open.pop_back();
    // Anything but a click on the default button counts as Alternate, including a box ended by
    // withdrawOpen's reject with no click at all.
    return box.clickedButton() == defaultButton ? Response::Default : Response::Alternate;
}

MessageBoxAlertPresenter::~MessageBoxAlertPresenter() {
    // data() is null once the notice has closed and deleted itself, and deleting null does
    // nothing, so only a notice still open is destroyed here.
    delete m_notice.data();
}

void MessageBoxAlertPresenter::showNotice(const Alert& notice) {
    // Only the first call builds the box. Later calls while it is open swap its texts and keep the
    // button from the first notice.
    if (m_notice == nullptr) {
        m_notice = new QMessageBox;
        m_notice->setAttribute(Qt::WA_DeleteOnClose);
        // Whoever is at the window they work in keeps it: the notice waits beside it.
        m_notice->setAttribute(Qt::WA_ShowWithoutActivating);
        m_notice->setWindowModality(Qt::NonModal);
        m_notice->setIcon(QMessageBox::Information);
        m_notice->addButton(notice.defaultButton, QMessageBox::AcceptRole);
    }
    m_notice->setWindowTitle(notice.messageText);
    m_notice->setText(notice.messageText);
    m_notice->setInformativeText(notice.informativeText);
    m_notice->show();
}

void MessageBoxAlertPresenter::withdrawNotice() {
    if (m_notice != nullptr) {
        // Closing deletes the box (WA_DeleteOnClose), after which m_notice reads null and the next
        // showNotice builds a new one.
        m_notice->close();
    }
}

AlertPresenter::QuestionId MessageBoxAlertPresenter::ask(const Alert& question,
                                                         std::function<void(Response)> answer) {
    // Drops entries whose box has already deleted itself, so answered questions do not pile up in
    // the map.
    std::erase_if(m_questions, [](const auto& open) { return open.second.box.isNull(); });
    auto* box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(question.messageText);
    box->setText(question.messageText);
    box->setInformativeText(question.informativeText);
    QPushButton* defaultButton = box->addButton(question.defaultButton, QMessageBox::AcceptRole);
    if (!question.alternateButton.isEmpty()) {
        box->addButton(question.alternateButton, QMessageBox::RejectRole);
    }
    box->setDefaultButton(defaultButton);
    // The connection is kept so withdrawQuestion can cut it. With the box as context, it also ends
    // when the box goes.
    const QMetaObject::Connection answered = QObject::connect(
        box, &QDialog::finished, box, [box, defaultButton, answer = std::move(answer)](int) {
            answer(box->clickedButton() == defaultButton ? Response::Default : Response::Alternate);
        });
    box->show();
    // Ids start at 1 and rise by one per call.
    const QuestionId id = ++m_lastQuestion;
    m_questions.emplace(id, OpenQuestion{box, answered});
    return id;
}

void MessageBoxAlertPresenter::withdrawQuestion(QuestionId question) {
    const auto found = m_questions.find(question);
    if (found == m_questions.end()) {
        return;
    }
    // Copied before erase, which invalidates found.
    const OpenQuestion open = found->second;
    m_questions.erase(found);
    if (open.box == nullptr) {
        return; // answered already
    }
    // Disconnected first: done() emits finished, which would otherwise call the answer for a
    // withdrawn question.
    QObject::disconnect(open.answered);
    open.box->done(QDialog::Rejected); // deletes it
}

void MessageBoxAlertPresenter::withdrawOpen() {
    for (const QPointer<QMessageBox>& box : m_open) {
        if (box != nullptr) {
            box->reject();
        }
    }
}

} // namespace koru
