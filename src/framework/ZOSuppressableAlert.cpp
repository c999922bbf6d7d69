/*
 * Implements the suppressible alert on QMessageBox. setSuppressionIdentifier adds the check box,
 * isSuppressed reads the user default, and rememberSuppression writes it when an alert closes
 * ticked. Modal use runs exec through runModal. Sheet use goes through beginSheetModalForWindow,
 * which opens window-modal, waits for a window that is not yet visible, and ends in
 * alertDidEndIntoNowhere, which emits sheetDidEnd.
 */
#include "framework/ZOSuppressableAlert.h"

#include "platform/defaults/UserDefaults.h"
#include "utility/ui/ScreenPlacement.h"
#include "utility/ui/VEAlertAdditions.h"

#include <QCheckBox>
#include <QEvent>
#include <QMetaObject>

using koru::platform::UserDefaults;

ZOSuppressableAlert::ZOSuppressableAlert(QWidget* parent) : QMessageBox(parent) {
    // Plain text, so message strings are never read as rich text.
    setTextFormat(Qt::PlainText);
    setStandardButtons(QMessageBox::Ok);
}

void ZOSuppressableAlert::goForAlertWithMessageText(const QString& messageText,
                                                    const QString& informativeText,
                                                    const QString& defaultsIdentifier) {
    // A stack alert, destroyed when the call returns; runModal checks suppression itself.
    ZOSuppressableAlert alert;
    alert.setText(messageText);
    alert.setInformativeText(informativeText);
    alert.setSuppressionIdentifier(defaultsIdentifier);
    alert.runModal();
}

ZOSuppressableAlert*
ZOSuppressableAlert::goForAlertWithMessageText(const QString& messageText,
                                               const QString& informativeText,
                                               const QString& defaultsIdentifier, QWidget* window) {
    auto* alert = new ZOSuppressableAlert(window);
    alert->setText(messageText);
    alert->setInformativeText(informativeText);
    alert->setSuppressionIdentifier(defaultsIdentifier);
    // Checked before showing, so a suppressed alert is freed at once and the caller gets null.
    if (alert->isSuppressed()) {
        delete alert;
        return nullptr;
    }
    // The heap alert frees itself once the sheet has ended and sheetDidEnd has been emitted.
    connect(alert, &ZOSuppressableAlert::sheetDidEnd, alert, &QObject::deleteLater);
    alert->beginSheetModalForWindow(window);
    return alert;
}

void ZOSuppressableAlert::setSuppressionIdentifier(const QString& identifier) {
    mDefaultsIdentifier = identifier;
    // A check box is created only once, so calling this again keeps the existing box and whether
    // it is ticked.
    if (checkBox() == nullptr)
        setCheckBox(new QCheckBox(VEAlertAdditions::kSuppressionText));
}

bool ZOSuppressableAlert::isSuppressed() const {
    // An alert with no box or an empty identifier is never suppressed, whatever the defaults hold.
    return showsSuppressionButton() && !mDefaultsIdentifier.isEmpty() &&
           UserDefaults::standardUserDefaults().boolForKey(mDefaultsIdentifier);
}

int ZOSuppressableAlert::runModal() {
    if (isSuppressed())
        return kSuppressedReturn;
    exec();
    // Read after exec returns, when the user has finished with the box.
    rememberSuppression();
    return VEAlertAdditions::returnCode(*this);
}

void ZOSuppressableAlert::beginSheetModalForWindow(QWidget* window) {
    if (isSuppressed())
        return;
    if (window != nullptr && parentWidget() != window)
        setParent(window, windowFlags());
    setWindowModality(Qt::WindowModal);
    // A single-shot connection, so a later sheet from the same alert does not report its end
    // twice.
    connect(
        this, &QMessageBox::finished, this,
        [this](int) { alertDidEndIntoNowhere(VEAlertAdditions::returnCode(*this)); },
        Qt::SingleShotConnection);
    if (window != nullptr && !window->isVisible()) {
        // A window not on the screen yet has no place to open over.
        mAwaitedWindow = window;
        window->installEventFilter(this);
        return;
    }
    openOver(window);
}

void ZOSuppressableAlert::openOver(QWidget* window) {
    open();
    koru::placeWindowOnScreen(*this, window);
}

bool ZOSuppressableAlert::eventFilter(QObject* watched, QEvent* event) {
    // Only the Show event of the awaited window matters; the filter is removed at that point, so
    // it acts once.
    if (mAwaitedWindow && watched == mAwaitedWindow.data() && event->type() == QEvent::Show) {
        QWidget* window = mAwaitedWindow;
        window->removeEventFilter(this);
        mAwaitedWindow.clear();
        // Once the window has been placed and shown.
        QMetaObject::invokeMethod(
            this,
            [this, shown = QPointer<QWidget>(window)] {
                // Skipped if the window is gone or the alert was opened some other way meanwhile.
                if (shown && !isVisible())
                    openOver(shown);
            },
            Qt::QueuedConnection);
    }
    // Events are never swallowed; the base class sees all of them.
    return QMessageBox::eventFilter(watched, event);
}

void ZOSuppressableAlert::alertDidEndIntoNowhere(int returnCode) {
    rememberSuppression();
    emit sheetDidEnd(returnCode);
}

void ZOSuppressableAlert::rememberSuppression() {
    if (checkBox() != nullptr && checkBox()->isChecked() && !mDefaultsIdentifier.isEmpty())
        UserDefaults::standardUserDefaults().setBool(mDefaultsIdentifier, true);
}
