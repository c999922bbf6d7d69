/*
 * Checks that the log-based alert presenter writes each alert's message and informative text to
 * the logger and answers with the alternate response. It also checks that an audio device with no
 * presenter set sends its alerts and info-panel lines to the log. LogLines attaches a 64-line ring
 * buffer sink to the shared logger while it lives, so a test can count the formatted lines that
 * match. CountingAlerts is a presenter that counts its calls and answers Default. The device test
 * sets a counting presenter and then resets it to null, which shows that the log takes over again.
 */
#include "engine/LogAlertPresenter.h"

#include "engine/KOAudioDevice.h"
#include "engine/KODataCollectorThread.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/log/Log.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

using koru::AlertPresenter;

namespace {

// Keeps the log lines written while it lives.
class LogLines {
public:
    // The sink only sees lines written after construction, so a test builds this after any setup
    // it does not want counted.
    LogLines() { koru::log::logger().sinks().push_back(mSink); }
    ~LogLines() {
        auto& sinks = koru::log::logger().sinks();
        // Erase-remove matches by pointer, so only this object's sink is detached and the logger
        // stops feeding it once the object goes.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), mSink), sinks.end());
    }
    // Counts the retained formatted lines that contain text anywhere as a substring; lines older
    // than the last 64 have dropped out and are not counted.
    int count(const std::string& text) const {
        const auto lines = mSink->last_formatted();
        return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

private:
    // Holds up to 64 formatted lines, which is enough for the handful each test writes.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> mSink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

class CountingAlerts : public AlertPresenter {
public:
    // Takes the place of a dialog: counts each call and answers Default without showing anything.
    Response runModal(const koru::Alert&) override {
        ++shown;
        return Response::Default;
    }
    int shown = 0;
};

} // namespace

TEST(LogAlertPresenter, LogsEachAlertAndDeclinesIt) {
    const struct {
        const char* message;
        const char* informative;
        const char* alternate;
    } cases[] = {{"Can't change Audio Settings", "Stop recording and try again.", ""},
                 {"Error when changing Audio Device", "quit and relaunch", "Continue"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        koru::Alert alert;
        alert.messageText = QString::fromLatin1(c.message);
        alert.informativeText = QString::fromLatin1(c.informative);
        alert.defaultButton = QStringLiteral("Quit");
        alert.alternateButton = QString::fromLatin1(c.alternate);
        // Built per case after the alert is set up, so each case counts only the lines its own
        // runModal writes.
        LogLines log;
        koru::LogAlertPresenter presenter;
        // Nobody clicked "Quit": a program nobody watches keeps running.
        EXPECT_EQ(presenter.runModal(alert), AlertPresenter::Response::Alternate);
        // The message and informative text are joined by one space on a single line, and that line
        // appears exactly once.
        EXPECT_EQ(log.count(std::string(c.message) + " " + c.informative), 1);
    }
}

TEST(LogAlertPresenter, ADeviceWithoutADesktopLogsItsAlertsAndInfoLines) {
    koru::platform::DeviceRegistry registry{koru::platform::AudioBackend::Virtual};
    const auto collector = KODataCollectorThread::createPrivate();
    KOAudioDevice::Services services;
    services.collector = collector.get();
    KOAudioDevice device(registry, services);
    device.createAudioDevice(registry.virtualInputDevice());
    // Later calls need the device created from the virtual input, so the test stops here if it was
    // not.
    ASSERT_NE(device.getKOAD(), nullptr);
    // Attached after device creation, so lines logged during setup do not count toward the totals
    // below.
    LogLines log;

    device.showSafeModeAlert();
    device.showAudioSettingsInInfoPanel();
    EXPECT_EQ(log.count("Can't change Audio Settings"), 1);
    // The info-panel line begins with the device's name followed by " Sample Rate: ".
    EXPECT_EQ(log.count(device.name().toStdString() + " Sample Rate: "), 1);

    // A presenter taken away again leaves the alerts to the log.
    const auto counting = std::make_shared<CountingAlerts>();
    // While this presenter is set, the alert goes to it instead of the log.
    device.setAlertPresenter(counting);
    device.showSafeModeAlert();
    device.setAlertPresenter(nullptr);
    device.showSafeModeAlert();
    EXPECT_EQ(counting->shown, 1);
    // Two logged alerts: the one before the presenter was set and the one after it was cleared;
    // the alert handled by the counting presenter is not logged.
    EXPECT_EQ(log.count("Can't change Audio Settings"), 2);
}
