#include "app/ui/ModalWindows.h"

#include <QApplication>
#include <QDialog>
#include <QWidget>

namespace koru {

bool closeModalWindows() {
    bool closed = false;
    // A window that refuses to close is left, rather than asked again for ever.
    QWidget* refused = nullptr;
    while (QWidget* popup = QApplication::activePopupWidget()) {
        if (popup == refused)
            break;
        refused = popup;
        popup->close();
        closed = true;
    }
    refused = nullptr;
    while (QWidget* modal = QApplication::activeModalWidget()) {
        if (modal == refused)
            break;
        refused = modal;
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
        closed = true;
    }
    return closed;
}

} // namespace koru
