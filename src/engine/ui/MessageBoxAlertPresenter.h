#pragma once

#include "engine/AlertPresenter.h"

#include <QMessageBox>
#include <QPointer>

#include <vector>

namespace koru {

// Alerts as application-modal message boxes.
class MessageBoxAlertPresenter : public AlertPresenter {
public:
    Response runModal(const Alert& alert) override;
    void withdrawOpen() override;

private:
    std::vector<QPointer<QMessageBox>> m_open; // the boxes whose modal loops run, innermost last
};

} // namespace koru
