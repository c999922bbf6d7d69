#pragma once

#include "engine/EngineAccess.h"
#include "platform/audio/AudioInputUnit.h"
#include "zotools/ZOAudioHardwareDevice.h"
#include "zotools/ZOAudioStreamDescription.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class KOADOwner;
class KODataCollectorThread;
class ZOInputClient;

namespace koru {

namespace platform {
class DeviceRegistry;
}

class DeviceAlerts;
class DeviceAnnouncements;

// Owns the engine and the input device it runs on: builds the engine (on the virtual input when
// the device is gone), starts and stops it, switches device and rate at the user's choice unless
// recording forbids it (safe mode), answers the device's name, UID and rate, and reports a
// device that fails or comes back. Main thread only, except currentSampleRate().
class InputDeviceSwitcher : public EngineAccess {
public:
    struct Wiring {
        platform::DeviceRegistry& devices; // the engine's devices; outlives the switcher
        KOADOwner& owner;                  // told of the engine's events; outlives the engine
        KODataCollectorThread& collector;
        DeviceAlerts& alerts;
        DeviceAnnouncements& announcements;
        // A new engine, before its settings are shown.
        std::function<void(KOAD& engine)> engineCreated;
        // The device was switched: the input patch goes back to one-to-one. May throw.
        std::function<void()> deviceSwitched;
        // The unit measures a device again that was not listed or had failed (its ID now).
        std::function<void(std::uint32_t id)> deviceReturned;
    };

    explicit InputDeviceSwitcher(Wiring wiring);
    ~InputDeviceSwitcher() override;
    InputDeviceSwitcher(const InputDeviceSwitcher&) = delete;
    InputDeviceSwitcher& operator=(const InputDeviceSwitcher&) = delete;

    KOAD* engine() override;
    KOAD* existingEngine() const override { return mEngine.get(); }
    // Unplugs, stops and destroys the engine.
    void destroyEngine();

    void createAudioDevice(std::uint32_t id);
    void start();
    void stop();
    bool isRunning() const;
    QString lastDeviceFailure() const { return mLastDeviceFailure; }
    platform::DeviceRegistry& devices() const { return mWiring.devices; }

    void setAudioObjectID(std::uint32_t id);
    bool chooseAudioObjectID(std::uint32_t id);
    std::uint32_t audioObjectID();
    // After the engine's reconfiguration: the device it runs on now.
    void followEngineDevice();

    ZOAudioHardwareDevice hardwareDevice();
    QString name();
    QString UID();
    QString userDeviceUID();
    std::uint32_t relatedOutputDevice();
    ZOAudioStreamDescription deviceFormat();
    double nominalSampleRate();
    double currentSampleRate() const;
    void setNominalSampleRate(double rate);
    bool chooseNominalSampleRate(double rate);
    double nyquistFrequency();
    // Drops the cached device and rate.
    void forgetCachedDevice();

    void addInputClient(ZOInputClient* client);
    void showAudioSettingsInInfoPanel();

private:
    std::unique_ptr<KOAD> makeEngine(std::uint32_t id);
    std::uint32_t presentInputDevice(std::uint32_t id) const;
    void switchDevice(std::uint32_t id);
    void deviceFailed(std::uint32_t id, const QString& reason);
    void deviceRejoined(std::uint32_t id);
    void tellOutage(const platform::AudioInputUnit::OutageNotice& notice);
    QString outageDeviceName(std::uint32_t id) const;

    Wiring mWiring;
    std::unique_ptr<KOAD> mEngine;
    std::uint32_t mDeviceID = 0;
    std::atomic<double> mSampleRate{0.0};
    std::optional<ZOAudioHardwareDevice> mHardwareDevice;
    QString mLastDeviceFailure;
};

} // namespace koru
