#include "engine/InputDeviceSwitcher.h"

#include "engine/DeviceAlerts.h"
#include "engine/DeviceAnnouncements.h"
#include "engine/KOAudioDevice.h"
#include "engine/KODataCollectorThread.h"
#include "platform/audio/AudioInputUnit.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/log/Log.h"
#include "utility/TextLiteral.h"
#include "zotools/CAException.h"

#include <algorithm>

namespace koru {

using platform::DeviceRegistry;

using koru::utility::utf8;

InputDeviceSwitcher::InputDeviceSwitcher(Wiring wiring) : mWiring(std::move(wiring)) {}

InputDeviceSwitcher::~InputDeviceSwitcher() {
    destroyEngine();
}

void InputDeviceSwitcher::destroyEngine() {
    if (!mEngine) {
        return;
    }
    mEngine->SetOwner(nullptr);
    mEngine->Stop();
    mEngine.reset();
}

// ---- engine ---------------------------------------------------------------------------------

KOAD* InputDeviceSwitcher::engine() {
    if (!mEngine) {
        createAudioDevice(0);
    }
    return mEngine.get();
}

std::uint32_t InputDeviceSwitcher::presentInputDevice(std::uint32_t id) const {
    if (id == 0) {
        return 0;
    }
    DeviceRegistry& registry = mWiring.devices;
    const auto info = registry.device(id);
    if (info && info->hasInputs()) {
        return id;
    }
    log::warn("Audio device: there is no input device with the ID {} any more; using the "
              "virtual input",
              id);
    return registry.virtualInputDevice();
}

std::unique_ptr<KOAD> InputDeviceSwitcher::makeEngine(std::uint32_t id) {
    const std::uint32_t device = presentInputDevice(id);
    try {
        return std::make_unique<KOAD>(mWiring.devices, device, KOAudioDevice::kBufferSize);
    } catch (const std::exception& failure) {
        const std::uint32_t fallback = mWiring.devices.virtualInputDevice();
        log::error("Audio device: the engine could not be built on device {} ({})", device,
                   failure.what());
        if (device == fallback) {
            return nullptr;
        }
    }
    try {
        return std::make_unique<KOAD>(mWiring.devices, mWiring.devices.virtualInputDevice(),
                                      KOAudioDevice::kBufferSize);
    } catch (const std::exception& failure) {
        log::error("Audio device: not even the virtual input could be opened ({})", failure.what());
        return nullptr;
    }
}

void InputDeviceSwitcher::createAudioDevice(std::uint32_t id) {
    if (mEngine) {
        return;
    }
    log::info("creating audio device with ID {}", id);
    mEngine = makeEngine(id);
    if (!mEngine) {
        return;
    }
    mEngine->SetOwner(&mWiring.owner);
    mDeviceID = mEngine->GetCurrentDevice();
    if (platform::AudioInputUnit* unit = mEngine->HardwareUnit()) {
        unit->setFailureHandler(
            [this](std::uint32_t id, const QString& reason) { deviceFailed(id, reason); });
        unit->setRejoinHandler([this](std::uint32_t id) { deviceRejoined(id); });
        unit->setNoticeHandler(
            [this](const platform::AudioInputUnit::OutageNotice& notice) { tellOutage(notice); });
    }
    mWiring.collector.setKOAD(mEngine.get());
    mWiring.engineCreated(*mEngine);
    showAudioSettingsInInfoPanel();
}

void InputDeviceSwitcher::start() {
    try {
        if (KOAD* current = engine()) {
            current->Start();
        }
    } catch (const std::exception& failure) {
        log::warn("Audio device: start failed ({})", failure.what());
    }
    if (!isRunning()) {
        // The input unit reports the device and moves to the virtual input from the main loop.
        log::warn("Audio device: the engine did not start on device {}", mDeviceID);
    }
}

void InputDeviceSwitcher::stop() {
    if (!mEngine) {
        return;
    }
    try {
        mEngine->Stop();
    } catch (const std::exception& failure) {
        log::warn("Audio device: stop failed ({})", failure.what());
    }
}

bool InputDeviceSwitcher::isRunning() const {
    if (!mEngine) {
        return false;
    }
    // The unit knows best: a start it refused and a device it keeps the time line for since.
    const platform::AudioInputUnit* unit = mEngine->HardwareUnit();
    return unit ? unit->isRunning() : mEngine->IsRunning();
}

// ---- failure and return of a device ---------------------------------------------------------

// The input unit calls this as it calls the device away: it measures nothing of it until it is
// back, and tries it again by itself. Every failure counts here, a short return in between or
// not; what the user is told comes from tellOutage(), once per outage. The unit has logged it.
void InputDeviceSwitcher::deviceFailed(std::uint32_t id, const QString& reason) {
    mLastDeviceFailure = QStringLiteral("\"%1\": %2").arg(outageDeviceName(id), reason);
    mWiring.announcements.postIOError();
}

void InputDeviceSwitcher::deviceRejoined(std::uint32_t id) {
    mLastDeviceFailure.clear();
    // It may be back under another ID, without a reconfiguration: what is cached of it follows.
    // No reload is posted: nothing about the channels changed, and the instruments would start
    // their statistics over (an SPL meter's LEQ) for a return that is no new measurement.
    followEngineDevice();
    forgetCachedDevice();
    showAudioSettingsInInfoPanel();
    if (mWiring.deviceReturned) {
        mWiring.deviceReturned(id);
    }
}

QString InputDeviceSwitcher::outageDeviceName(std::uint32_t id) const {
    const auto info = mWiring.devices.device(id);
    // A device that left the list with its sound server is still named by the unit.
    const platform::AudioInputUnit* unit = mEngine ? mEngine->HardwareUnit() : nullptr;
    const QString known = unit ? unit->currentDeviceName() : QString();
    return info ? info->name : known.isEmpty() ? QStringLiteral("The audio device") : known;
}

// A notice, never a question: the user may be stopping a recorder right now. Each one says what
// is true now, the newest replacing the one shown; the unit has logged the outage.
void InputDeviceSwitcher::tellOutage(const platform::AudioInputUnit::OutageNotice& notice) {
    const QString name = notice.name.isEmpty() ? outageDeviceName(notice.device) : notice.name;
    Alert alert;
    if (notice.kind == platform::AudioInputUnit::OutageNotice::Kind::Away) {
        alert.messageText = QStringLiteral("Audio Device Failed");
        alert.informativeText =
            QStringLiteral("\"%1\" could not be used: %2.\nKORU measures nothing of it until it "
                           "is back, and tries it again by itself; recordings keep their time "
                           "with silence, and the gap is noted.")
                .arg(name, notice.reason);
        if (notice.failures > 1) {
            alert.informativeText +=
                QStringLiteral("\nIt failed %1 times in a row, each soon after it came back: it "
                               "is tried less often.")
                    .arg(notice.failures);
        }
    } else {
        alert.messageText = QStringLiteral("Audio Device Back");
        alert.informativeText =
            QStringLiteral("\"%1\" is available again.\nKORU measures it again.").arg(name);
    }
    mWiring.alerts.notify(alert);
}

// ---- switching ------------------------------------------------------------------------------

void InputDeviceSwitcher::setAudioObjectID(std::uint32_t id) {
    if (!mEngine) {
        createAudioDevice(id);
        return;
    }
    if (inSafeMode()) {
        mWiring.alerts.showSafeModeAlert();
        return;
    }
    try {
        switchDevice(id);
        // The user chose: what was said of the outgoing device's outage is no news now.
        mWiring.alerts.withdrawNotice();
    } catch (const std::exception&) {
        log::error("Exception when setting Audio Device ID");
        mWiring.alerts.showDeviceChangeErrorAlert();
    }
}

bool InputDeviceSwitcher::chooseAudioObjectID(std::uint32_t id) {
    if (!mEngine) {
        createAudioDevice(id);
        return mEngine != nullptr;
    }
    if (inSafeMode()) {
        mWiring.alerts.showSafeModeAlert();
        return false;
    }
    const auto info = mWiring.devices.device(id);
    if (!info || !info->hasInputs()) {
        // Switching would fall back to the virtual input: the user asked for something else.
        log::error("Audio device: the chosen input device {} is not there any more", id);
        mWiring.alerts.showDeviceChangeErrorAlert();
        return false;
    }
    setAudioObjectID(id);
    return audioObjectID() == id;
}

void InputDeviceSwitcher::switchDevice(std::uint32_t id) {
    mEngine->SetCurrentDevice(presentInputDevice(id));
    mDeviceID = mEngine->GetCurrentDevice();
    mWiring.deviceSwitched();
    showAudioSettingsInInfoPanel();
}

std::uint32_t InputDeviceSwitcher::audioObjectID() {
    if (mDeviceID == 0 && mEngine) {
        mDeviceID = mEngine->GetCurrentDevice();
    }
    return mDeviceID;
}

void InputDeviceSwitcher::followEngineDevice() {
    if (mEngine) {
        mDeviceID = mEngine->GetCurrentDevice();
    }
}

// ---- the device's name and rate -------------------------------------------------------------

ZOAudioHardwareDevice InputDeviceSwitcher::hardwareDevice() {
    engine();
    if (!mHardwareDevice) {
        std::uint32_t id = audioObjectID();
        if (id == 0) {
            id = mWiring.devices.virtualInputDevice();
        }
        mHardwareDevice.emplace(id, mWiring.devices);
    }
    return *mHardwareDevice;
}

QString InputDeviceSwitcher::name() {
    return hardwareDevice().name();
}

QString InputDeviceSwitcher::UID() {
    return hardwareDevice().UID();
}

QString InputDeviceSwitcher::userDeviceUID() {
    if (KOAD* current = engine()) {
        if (const platform::AudioInputUnit* unit = current->HardwareUnit()) {
            const QString awaited = unit->awaitedDeviceUID();
            if (!awaited.isEmpty()) {
                return awaited;
            }
        }
    }
    return UID();
}

std::uint32_t InputDeviceSwitcher::relatedOutputDevice() {
    for (const ZOAudioHardwareDevice& related : hardwareDevice().relatedDevices()) {
        if (related.hasOutputs()) {
            return related.objectID();
        }
    }
    return 0;
}

ZOAudioStreamDescription InputDeviceSwitcher::deviceFormat() {
    KOAD* current = engine();
    return current ? ZOAudioStreamDescription(current->ClientFormat()) : ZOAudioStreamDescription();
}

double InputDeviceSwitcher::nominalSampleRate() {
    const double cached = mSampleRate.load(std::memory_order_relaxed);
    if (cached > KOAudioDevice::kLowestCachedSampleRate) {
        return cached;
    }
    // The wrapper answers -1 instead of throwing when the device cannot tell.
    const double rate = hardwareDevice().nominalSampleRate();
    if (!(rate > 0.0)) {
        log::warn("An exception occured when trying to get the device's sample rate, using "
                  "a value of 44100");
        return KOAudioDevice::kFallbackSampleRate;
    }
    mSampleRate.store(rate, std::memory_order_relaxed);
    return rate;
}

double InputDeviceSwitcher::currentSampleRate() const {
    if (!mEngine) {
        return 0.0;
    }
    const double cached = mSampleRate.load(std::memory_order_relaxed);
    if (cached > KOAudioDevice::kLowestCachedSampleRate) {
        return cached;
    }
    try {
        const double rate =
            ZOAudioHardwareDevice(mEngine->GetCurrentDevice(), mWiring.devices).nominalSampleRate();
        return rate > 0.0 ? rate : 0.0;
    } catch (const std::exception&) {
        return 0.0;
    }
}

void InputDeviceSwitcher::setNominalSampleRate(double rate) {
    hardwareDevice().setNominalSampleRate(rate);
}

bool InputDeviceSwitcher::chooseNominalSampleRate(double rate) {
    if (inSafeMode()) {
        mWiring.alerts.showSafeModeAlert();
        return false;
    }
    const std::uint32_t id = hardwareDevice().objectID();
    const OSStatus status = mWiring.devices.setNominalSampleRate(id, rate);
    if (status != noErr) {
        log::error("Audio device: device {} refused the rate {:.0f} Hz ({})", id, rate, status);
        mWiring.alerts.showDeviceChangeErrorAlert();
        return false;
    }
    return true;
}

double InputDeviceSwitcher::nyquistFrequency() {
    return hardwareDevice().nominalSampleRate() * 0.5;
}

void InputDeviceSwitcher::forgetCachedDevice() {
    mHardwareDevice.reset();
    mSampleRate.store(0.0, std::memory_order_relaxed);
}

// ---- clients and the info panel -------------------------------------------------------------

void InputDeviceSwitcher::addInputClient(ZOInputClient* client) {
    KOAD* current = engine();
    if (current == nullptr) {
        return;
    }
    try {
        current->AddClient(client);
    } catch (const CAException&) {
        mWiring.alerts.showSafeModeAlert();
    }
}

void InputDeviceSwitcher::showAudioSettingsInInfoPanel() {
    const QString deviceName = name();
    const double rate = nominalSampleRate();
    mWiring.announcements.showInfoLines(deviceName, rate);
    log::info("{}", utf8(deviceFormat().name()));
    mWiring.announcements.postAudioHardware(deviceName, rate);
}

} // namespace koru
