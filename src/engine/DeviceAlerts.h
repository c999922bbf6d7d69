#pragma once

#include "engine/AlertPresenter.h"

#include <functional>
#include <memory>

namespace koru {

// The alerts the audio device raises: the refusal while recording (safe mode), the error of a
// device change, whose "Quit" ends the program, and the notices that ask nothing (a device
// failed or came back, an auxiliary input did not start). Main thread only.
class DeviceAlerts {
public:
    // An empty presenter logs the alerts; an empty quit quits the application.
    DeviceAlerts(std::shared_ptr<AlertPresenter> presenter, std::function<void()> quit);
    ~DeviceAlerts();
    DeviceAlerts(const DeviceAlerts&) = delete;
    DeviceAlerts& operator=(const DeviceAlerts&) = delete;

    void setPresenter(std::shared_ptr<AlertPresenter> presenter);

    void showSafeModeAlert();
    void showDeviceChangeErrorAlert();
    // Never waits: whatever the user is doing (stopping a recorder) goes on. The newest notice
    // replaces the one still shown.
    void notify(const Alert& notice);
    void withdrawNotice();

private:
    std::shared_ptr<AlertPresenter> mPresenter;
    std::function<void()> mQuit;
};

} // namespace koru
