/*
 * Helpers for tests that drive the audio settings window. `RecordingAlerts` keeps every alert.
 * Input helpers click pop-up rows and check boxes at the spots a user would. `flushEvents` runs
 * queued work. `spectrumOf` and `peakBin` turn an analyser's output into a peak frequency.
 * `AudioSettingsApp` builds a `KOAudioDevice` over the caller's `DeviceRegistry` at construction.
 * `start()` then creates and wakes the `KOAppController` and shows the window. `window()` and
 * `app` are usable only after `start()`.
 */
#pragma once

#include "AppWorld.h"
#include "shell/PreferencesTestSupport.h"
#include "shell/ScriptedUiPrompter.h"

#include "app/ui/KOAppController.h"
#include "app/ui/KOAudioSettingsWindow.h"
#include "engine/AlertPresenter.h"
#include "engine/KOAudioDevice.h"
#include "engine/KOFloatBuffer.h"
#include "engine/KOSpectrumAnalyzer.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/fourcc/FourCC.h"
#include "shell/InstrumentRegistry.h"
#include "shell/KOGrowlNotificationCenter.h"
#include "shell/KOPreferences.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

namespace koru::test {

// Keeps the device's alerts and answers "Continue" to the one that offers to quit.
class RecordingAlerts : public AlertPresenter {
public:
    // Every modal alert gets the same answer, whatever its buttons, and is kept in order in
    // `shown`.
    Response runModal(const Alert& alert) override {
        shown.push_back(alert);
        return Response::Alternate;
    }
    void showNotice(const Alert& notice) override { shown.push_back(notice); }
    QStringList titles() const {
        QStringList result;
        for (const Alert& alert : shown)
            result << alert.messageText;
        return result;
    }
    std::vector<Alert> shown;
};

// Picks an item of a pop-up as the user does: opens its list and clicks the row.
inline bool chooseInPopUp(QComboBox& popUp, int index) {
    // This also catches the -1 that `findData` returns for unknown data, so `chooseInPopUpByData`
    // reports false instead of clicking.
    if (index < 0 || index >= popUp.count())
        return false;
    // The list is shown first so its rows are laid out. An unlaid row gives an invalid rect and
    // the helper returns false.
    popUp.showPopup();
    QAbstractItemView* view = popUp.view();
    const QRect row = view->visualRect(view->model()->index(index, popUp.modelColumn()));
    if (!row.isValid())
        return false;
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, row.center());
    return true;
}

inline bool chooseInPopUpByData(QComboBox& popUp, const QVariant& data) {
    return chooseInPopUp(popUp, popUp.findData(data));
}

// Clicks a check box on its box, where a click toggles it.
inline void clickCheckBox(QCheckBox& box) {
    QStyleOptionButton option;
    option.initFrom(&box);
    // The indicator's rect comes from the style, so the click lands on the box itself rather than
    // on the label text.
    const QRect indicator =
        box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
    QTest::mouseClick(&box, Qt::LeftButton, {}, indicator.center());
}

inline void flushEvents() {
    // Several passes let events posted by handlers in an earlier pass run as well.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

inline std::vector<float> spectrumOf(KOSpectrumAnalyzer& analyzer) {
    // Half the FFT size is the bin count read back, e.g. 8192 gives 4096 floats.
    KOFloatBuffer destination(analyzer.FFTSize() / 2);
    analyzer.Collect(destination);
    return {destination.Data(), destination.Data() + destination.Length()};
}

inline std::uint32_t peakBin(const std::vector<float>& spectrum) {
    // The search starts at index 1 to skip the DC bin. Bin 171 at 48000 Hz with 8192 points is
    // 171·48000/8192 ≈ 1001.95 Hz.
    return std::uint32_t(std::max_element(spectrum.begin() + 1, spectrum.end()) - spectrum.begin());
}

// The application controller on a device of the test's own over the test's device list,
// started; the device's alerts are kept, the controller's questions answered by a script.
class AudioSettingsApp {
public:
    // Each stem gets its own fresh defaults path, so tests do not share saved settings.
    AudioSettingsApp(const QString& stem, platform::DeviceRegistry& devices)
        : defaults(freshDefaultsPath(stem)), devices(devices) {}
    ~AudioSettingsApp() {
        // Background work finishes before the controller is destroyed. Then, with the controller
        // gone, the device leaves safe mode if it is in it and stops.
        queue.waitUntilIdle();
        app.reset();
        if (device->getKOAD() && device->inSafeMode())
            device->getKOAD()->LeaveSafeMode();
        device->stop();
    }

    KOAppController& start() {
        // Kinds are described in the registry before the controller receives it.
        describeProgramInstruments(registry);
        KOAppController::Services services;
        services.defaults = &defaults;
        services.preferences = &preferences;
        services.audioDevice = device.get();
        services.registry = &registry;
        services.backgroundQueue = &queue;
        services.notifications = &notifications;
        services.bus = QDBusConnection(QStringLiteral("no bus"));
        // Quitting is only counted, both here and in the device's services.
        services.quit = [this] { ++quits; };
        app = std::make_unique<KOAppController>(std::move(services));
        // Waking must precede showing the settings window, in this order.
        app->awakeFromNib();
        app->showAudioSettingsWindow();
        return *app;
    }
    KOAudioSettingsWindow& window() const { return *app->audioSettingsWindow(); }

    ScopedScriptedPrompter prompter;
    platform::UserDefaults defaults;
    platform::DeviceRegistry& devices;
    KOGrowlNotificationCenter notifications{std::make_unique<DiscardingSink>(), defaults};
    KOPreferences preferences{defaults, notifications};
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    // This initialiser reads `alerts` and `devices`, so those members must stay declared above it.
    // Both quit paths count into the same `quits`.
    std::unique_ptr<KOAudioDevice> device = [this] {
        KOAudioDevice::Services services;
        services.alerts = alerts;
        services.quit = [this] { ++quits; };
        return std::make_unique<KOAudioDevice>(devices, services);
    }();
    InstrumentRegistry registry;
    platform::SerialQueue queue{"test background"};
    std::unique_ptr<KOAppController> app;
    int quits = 0;
};

} // namespace koru::test
