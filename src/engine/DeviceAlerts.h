#pragma once

#include "engine/AlertPresenter.h"

#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace koru {

// The alerts the audio device raises: the refusal while recording (safe mode), the error of a
// device change, whose "Quit" ends the program, and the alerts that wait for the main loop (a
// device failed or came back, an auxiliary input did not start). Main thread only.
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
    // Shown from the main loop, not inside the caller: a modal dialogue must not run inside an
    // input unit's switch. The newest queued alert wins.
    void queue(Alert alert);

private:
    void showQueued();

    std::shared_ptr<AlertPresenter> mPresenter;
    std::function<void()> mQuit;
    std::optional<Alert> mQueued;
    std::unique_ptr<QObject> mContext; // queued main-thread calls die with the alerts
};

} // namespace koru
