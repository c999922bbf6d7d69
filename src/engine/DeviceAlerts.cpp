/*
 * Builds the audio device's alert texts and hands them to an AlertPresenter, falling back to a
 * LogAlertPresenter when none is given. The safe-mode and device-change alerts run modally, while
 * notices go out without waiting. Only the device-change alert can end the program, through the
 * quit function chosen at construction.
 */
#include "engine/DeviceAlerts.h"

#include "engine/LogAlertPresenter.h"

#include <QCoreApplication>

#include <cstdlib>

namespace koru {

namespace {

// The default quit asks the running Qt application to quit, or exits the process when there is no
// application object.
void quitApplication() {
    if (QCoreApplication* application = QCoreApplication::instance()) {
        application->quit();
        return;
    }
    std::exit(EXIT_SUCCESS);
}

} // namespace

DeviceAlerts::DeviceAlerts(std::shared_ptr<AlertPresenter> presenter, std::function<void()> quit)
    : mQuit(quit ? std::move(quit) : std::function<void()>(quitApplication)) {
    setPresenter(std::move(presenter));
}

DeviceAlerts::~DeviceAlerts() = default;

void DeviceAlerts::setPresenter(std::shared_ptr<AlertPresenter> presenter) {
    mPresenter = presenter ? std::move(presenter) : std::make_shared<LogAlertPresenter>();
}

void DeviceAlerts::showSafeModeAlert() {
    Alert alert;
    alert.messageText = QStringLiteral("Can't change Audio Settings");
    alert.informativeText = QStringLiteral("KORU is currently recording and can't change audio "
                                           "settings.\nStop recording and try again.");
    mPresenter->runModal(alert);
}

void DeviceAlerts::showDeviceChangeErrorAlert() {
    Alert alert;
    alert.messageText = QStringLiteral("Error when changing Audio Device");
    alert.informativeText =
        QStringLiteral("Ooops... Something went wrong when changing the Audio Device. KORU might "
                       "be in an inconsistent state now - it's a good idea to quit and relaunch.");
    // Quit is the default button; any other answer, such as Continue, returns without quitting.
    alert.defaultButton = QStringLiteral("Quit");
    alert.alternateButton = QStringLiteral("Continue");
    if (mPresenter->runModal(alert) != AlertPresenter::Response::Default) {
        return;
    }
    // When the quit function throws and an application exists, its event loop ends with a failure
    // code; otherwise the exception is swallowed.
    try {
        mQuit();
    } catch (...) {
        if (QCoreApplication* application = QCoreApplication::instance()) {
            application->exit(EXIT_FAILURE);
        }
    }
}

void DeviceAlerts::notify(const Alert& notice) {
    mPresenter->showNotice(notice);
}

void DeviceAlerts::withdrawNotice() {
    mPresenter->withdrawNotice();
}

} // namespace koru
