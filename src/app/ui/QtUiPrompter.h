#pragma once

#include "engine/ui/MessageBoxAlertPresenter.h"
#include "shell/UiPrompter.h"

namespace koru {

// Alerts as message boxes, panels as file dialogues, the licence in its own window, URLs through
// the desktop services.
class QtUiPrompter : public UiPrompter {
public:
    Response runModal(const Alert& alert) override;
    QuestionId ask(const Alert& question, std::function<void(Response)> answer) override;
    void withdrawQuestion(QuestionId question) override;
    std::optional<QString> runSavePanel(const FilePanel& panel) override;
    std::optional<QString> runOpenPanel(FilePanel& panel) override;
    LicenceAnswer runLicenceAgreement(const QString& html) override;
    bool openUrl(const QUrl& url) override;
    // Through xdg-open, whose exit status tells whether a program was found: the desktop
    // services only tell whether xdg-open itself started.
    void openFile(const QString& path, std::function<void(bool opened)> answer) override;

private:
    // Keeps the questions still open, so that one can be taken back.
    MessageBoxAlertPresenter mQuestions;
};

} // namespace koru
