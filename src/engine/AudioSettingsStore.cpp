#include "engine/AudioSettingsStore.h"

#include "engine/AudioSettingsDictionary.h"
#include "engine/AuxInputSlots.h"
#include "engine/ClipWatch.h"
#include "engine/InputChannels.h"
#include "engine/InputDeviceSwitcher.h"
#include "engine/KOPatchMatrix.h"
#include "engine/SummingTable.h"
#include "platform/audio/AudioInputUnit.h"
#include "platform/audio/DeviceRegistry.h"
#include "platform/log/Log.h"
#include "utility/TextLiteral.h"

namespace koru {

using koru::utility::utf8;

AudioSettingsStore::AudioSettingsStore(Parts parts) : mParts(parts) {}

QVariantMap AudioSettingsStore::dictionaryRepresentation() {
    AudioSettingsDictionary settings;
    settings.deviceName = mParts.device.name();
    settings.uid = mParts.device.userDeviceUID();
    settings.auxInputs = mParts.auxInputs.dictionaries();
    settings.summingChannels = mParts.summing.pairs();
    settings.sendGrowlNotificationOnClip = mParts.clips.enabled();
    // Once a patch was made it is saved, even while the cached matrix awaits its rebuild.
    if (mParts.channels.patchCreated()) {
        try {
            settings.inputPatchMatrix =
                mParts.channels.inputPatchMatrix()->dictionaryRepresentation();
        } catch (const std::exception& failure) {
            log::warn("Audio settings: the input patch could not be read ({})", failure.what());
        }
    }
    return settings.write();
}

void AudioSettingsStore::loadSettingsFromDictionary(const QVariant& dictionary) {
    if (!dictionary.isValid()) {
        return;
    }
    if (dictionary.typeId() != QMetaType::QVariantMap) {
        log::warn("Audio settings are not a dictionary; nothing restored");
        return;
    }
    log::info("Loading Audio settings from dictionary...");
    const AudioSettingsDictionary settings = AudioSettingsDictionary::read(dictionary.toMap());
    const std::uint32_t id = findRestoredDevice(settings);
    if (id == 0) {
        log::warn("Audio settings: the saved device is not present; nothing restored");
        awaitRestoredDevice(settings);
        return;
    }
    log::info("AudioDeviceID is {}", id);
    mParts.device.setAudioObjectID(id);
    if (settings.inputPatchMatrix) {
        mParts.channels.restorePatch(*settings.inputPatchMatrix);
    }
    mParts.auxInputs.restore(settings.auxInputs);
    mParts.summing.restore(settings.summingChannels);
    mParts.clips.setEnabled(settings.sendGrowlNotificationOnClip);
    log::info("Here is KORU Audio Engine. I have successfully restored settings from dictionary");
}

// A sound server that is not up yet, or a device plugged in later: KORU measures a stand-in
// meanwhile, keeps the user's device as theirs and moves to it once it is listed.
void AudioSettingsStore::awaitRestoredDevice(const AudioSettingsDictionary& settings) {
    if (!settings.uid || settings.uid->isEmpty() || settings.uid->startsWith("virtual:")) {
        return;
    }
    KOAD* engine = mParts.device.engine();
    platform::AudioInputUnit* unit = engine ? engine->HardwareUnit() : nullptr;
    if (unit == nullptr) {
        return;
    }
    log::info("Audio settings: waiting for {} to be listed", utf8(*settings.uid));
    unit->awaitDevice(*settings.uid);
}

std::uint32_t AudioSettingsStore::findRestoredDevice(const AudioSettingsDictionary& settings) {
    const platform::DeviceRegistry& devices = mParts.device.devices();
    if (settings.uid) {
        log::info("Looking for device with UID: {}", utf8(*settings.uid));
        return settings.uid->isEmpty() ? 0 : devices.deviceForUID(*settings.uid);
    }
    const QString wanted = settings.deviceName.value_or(QString());
    log::info("Looking for device named {}", utf8(wanted));
    if (wanted.isEmpty()) {
        return 0;
    }
    for (const platform::AudioDeviceInfo& device : devices.devices()) {
        if (device.hasInputs() && device.name == wanted) {
            return device.id;
        }
    }
    return 0;
}

} // namespace koru
