#pragma once

#include "engine/AlertPresenter.h"

#include <QMessageBox>
#include <QPointer>

#include <map>
#include <vector>

namespace koru {

// Alerts as application-modal message boxes; notices as one message box that blocks nothing
// and does not take the focus.
class MessageBoxAlertPresenter : public AlertPresenter {
public:
    MessageBoxAlertPresenter() = default;
    ~MessageBoxAlertPresenter() override;
    MessageBoxAlertPresenter(const MessageBoxAlertPresenter&) = delete;
    MessageBoxAlertPresenter& operator=(const MessageBoxAlertPresenter&) = delete;

    Response runModal(const Alert& alert) override;
    void withdrawOpen() override;
    void showNotice(const Alert& notice) override;
    void withdrawNotice() override;
    // A box of its own that blocks no window and deletes itself once answered.
    QuestionId ask(const Alert& question, std::function<void(Response)> answer) override;
    void withdrawQuestion(QuestionId question) override;

private:
    std::vector<QPointer<QMessageBox>> m_open; // the boxes whose modal loops run, innermost last
    QPointer<QMessageBox> m_notice;            // deletes itself once closed
    struct OpenQuestion {
        QPointer<QMessageBox> box; // gone once answered
        QMetaObject::Connection answered;
    };
    std::map<QuestionId, OpenQuestion> m_questions;
    QuestionId m_lastQuestion = 0;
};

} // namespace koru
