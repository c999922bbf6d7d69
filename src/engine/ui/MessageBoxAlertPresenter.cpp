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
    m_open.emplace_back(&box);
    box.setWindowModality(Qt::ApplicationModal);
    box.show(); // sized: it can be placed
    koru::placeWindowOnScreen(box, owner);
    box.exec();
    m_open.pop_back();
    return box.clickedButton() == defaultButton ? Response::Default : Response::Alternate;
}

void MessageBoxAlertPresenter::withdrawOpen() {
    for (const QPointer<QMessageBox>& box : m_open) {
        if (box != nullptr) {
            box->reject();
        }
    }
}

} // namespace koru
