#pragma once

#include "platform/log/Log.h"

#include <QString>

#include <cstdint>
#include <functional>

namespace koru {

// A modal alert with one or two buttons, as the audio device raises them.
struct Alert {
    QString messageText;
    QString informativeText;
    QString defaultButton = QStringLiteral("OK");
    QString alternateButton; // empty: no second button
};

// Runs alerts and shows notices. The program shows message boxes; tests script the answers,
// since an offscreen modal dialogue would wait for a click that never comes. Main thread only.
class AlertPresenter {
public:
    enum class Response { Default, Alternate };

    virtual ~AlertPresenter() = default;
    virtual Response runModal(const Alert& alert) = 0;
    // Closes the alerts this presenter still shows, answered with the alternate button: a newer
    // alert has made them wrong.
    virtual void withdrawOpen() {}
    // News that needs no answer (a device went away or came back), shown without waiting for
    // anyone and without taking a click from any window: a newer notice replaces the one still
    // shown. Without a desktop it is only logged.
    virtual void showNotice(const Alert& notice) {
        log::warn("Notice: {} {}", notice.messageText.toStdString(),
                  notice.informativeText.toStdString());
    }
    // Takes the notice still shown away, unanswered.
    virtual void withdrawNotice() {}
    // Names a question asked with ask(), so that it can be taken back while open; 0 names none.
    using QuestionId = std::uint64_t;
    // A question that must be asked but must not stop the rest of the program meanwhile (the
    // recorders' controls): `answer` hears the button, from the main loop, once the user chose.
    // Presenters that answer at once (scripts, the log) answer before ask() returns, and answer 0.
    virtual QuestionId ask(const Alert& question, std::function<void(Response)> answer) {
        answer(runModal(question));
        return 0;
    }
    // Takes a question still open away, unanswered: a newer one has made it wrong. Its `answer`
    // is never called. A question answered already, or none, is left alone.
    virtual void withdrawQuestion(QuestionId) {}
};

} // namespace koru
