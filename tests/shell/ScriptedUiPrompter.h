#pragma once

#include "shell/UiPrompter.h"

#include <QUrl>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace koru::test {

// A prompter that answers from a script and keeps what it was asked. An alert or panel without a
// scripted answer gets the default button or a cancel (the licence: disagree), so a test that
// forgot one fails on its own assertions rather than hanging.
class ScriptedUiPrompter : public UiPrompter {
public:
    std::deque<Response> alertAnswers;
    std::deque<QString> panelAnswers; // a null string cancels the panel
    // The states an open panel's check boxes are left at, one entry per chosen file; without
    // one they keep the states the panel offered.
    std::deque<std::vector<bool>> checkBoxAnswers;
    std::deque<LicenceAnswer> licenceAnswers;
    bool openUrlAnswer = true;

    std::vector<Alert> alerts;
    std::vector<FilePanel> savePanels;
    std::vector<FilePanel> openPanels;
    std::vector<QString> licenceTexts;
    std::vector<QUrl> openedUrls;

    // Runs while an alert is open, before it is answered (a quit arriving meanwhile, say).
    std::function<void(const Alert&)> whileAlertOpen;

    Response runModal(const Alert& alert) override {
        alerts.push_back(alert);
        if (whileAlertOpen)
            whileAlertOpen(alert);
        return next(alertAnswers, Response::Default);
    }
    // With holdQuestions set, a question that must not block waits here, open, until the test
    // answers it; otherwise it is answered at once like an alert. A held question's id is its
    // place in heldAnswers plus one.
    bool holdQuestions = false;
    std::vector<std::function<void(Response)>> heldAnswers;
    // The held questions taken back, in the order they were.
    std::vector<QuestionId> withdrawnQuestions;
    QuestionId ask(const Alert& question, std::function<void(Response)> answer) override {
        if (!holdQuestions)
            return UiPrompter::ask(question, std::move(answer));
        alerts.push_back(question);
        heldAnswers.push_back(std::move(answer));
        return heldAnswers.size();
    }
    void withdrawQuestion(QuestionId question) override {
        if (question > 0 && question <= heldAnswers.size())
            withdrawnQuestions.push_back(question);
    }
    std::optional<QString> runSavePanel(const FilePanel& panel) override {
        savePanels.push_back(panel);
        return nextPanelAnswer();
    }
    std::optional<QString> runOpenPanel(FilePanel& panel) override {
        openPanels.push_back(panel);
        std::optional<QString> answer = nextPanelAnswer();
        if (answer && !checkBoxAnswers.empty()) {
            const std::vector<bool> states = checkBoxAnswers.front();
            checkBoxAnswers.pop_front();
            for (std::size_t i = 0; i < states.size() && i < panel.checkBoxes.size(); ++i)
                panel.checkBoxes[i].checked = states[i];
        }
        return answer;
    }
    LicenceAnswer runLicenceAgreement(const QString& html) override {
        licenceTexts.push_back(html);
        return next(licenceAnswers, LicenceAnswer::Disagree);
    }
    bool openUrl(const QUrl& url) override {
        openedUrls.push_back(url);
        return openUrlAnswer;
    }

private:
    // Kept as plain strings: GCC 12 warns falsely of an uninitialised optional string when one
    // is moved out of a container at -O2.
    std::optional<QString> nextPanelAnswer() {
        QString answer;
        if (!panelAnswers.empty()) {
            answer = panelAnswers.front();
            panelAnswers.pop_front();
        }
        if (answer.isNull())
            return std::nullopt;
        return answer;
    }
    template <typename T> static T next(std::deque<T>& answers, T fallback) {
        if (!answers.empty()) {
            fallback = std::move(answers.front());
            answers.pop_front();
        }
        return fallback;
    }
};

// Installs a scripted prompter for the life of a test.
class ScopedScriptedPrompter {
public:
    ScopedScriptedPrompter() { setUiPrompter(&prompter); }
    ~ScopedScriptedPrompter() { setUiPrompter(nullptr); }
    ScriptedUiPrompter prompter;
};

} // namespace koru::test
