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

using koru::utility::text;
using koru::utility::utf8;

AudioSettingsStore::AudioSettingsStore(Parts parts) : mParts(parts) {}

QVariantMap AudioSettingsStore::dictionaryRepresentation() {
    if (stillAwaited()) {
        return keptSettingsWithRunningInputs();
    }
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

// The settings go back as they came, so that a start without the device loses nothing of it. An
// auxiliary input the user added meanwhile is saved too; a kept one of its kind then yields, as
// it would on restoring.
QVariantMap AudioSettingsStore::keptSettingsWithRunningInputs() const {
    QVariantMap written = mKept->settings;
    const QList<QVariantMap> running = mParts.auxInputs.dictionaries();
    if (running.isEmpty()) {
        return written;
    }
    QVariantList merged;
    for (const QVariantMap& entry : running) {
        merged.append(entry);
    }
    const QString auxKey = QString::fromLatin1(AudioSettingsDictionary::kAuxInputsKey);
    for (const QVariant& entry : written.value(auxKey).toList()) {
        const std::optional<AuxInputKind> kind = auxInputKindForTypeName(
            entry.toMap().value(text(AudioSettingsDictionary::kTypeKey)).toString());
        if (!kind || mParts.auxInputs.wrapper(*kind) == nullptr) {
            merged.append(entry);
        }
    }
    written.insert(auxKey, merged);
    return written;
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
    mKept.reset();
    const AudioSettingsDictionary settings = AudioSettingsDictionary::read(dictionary.toMap());
    const std::uint32_t id = findRestoredDevice(settings);
    if (id == 0) {
        if (awaitRestoredDevice(settings)) {
            log::info("Audio settings: kept for {} until it is there", utf8(*settings.uid));
            mKept = Kept{dictionary.toMap(), *settings.uid};
        } else {
            log::warn("Audio settings: the saved device is not present; nothing restored");
        }
        return;
    }
    log::info("AudioDeviceID is {}", id);
    mParts.device.setAudioObjectID(id);
    restoreOnCurrentDevice(settings);
}

void AudioSettingsStore::restoreOnCurrentDevice(const AudioSettingsDictionary& settings) {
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
bool AudioSettingsStore::awaitRestoredDevice(const AudioSettingsDictionary& settings) {
    if (!settings.uid || settings.uid->isEmpty()) {
        return false;
    }
    KOAD* engine = mParts.device.engine();
    platform::AudioInputUnit* unit = engine ? engine->HardwareUnit() : nullptr;
    if (unit == nullptr) {
        return false;
    }
    log::info("Audio settings: waiting for {} to be listed", utf8(*settings.uid));
    unit->awaitDevice(*settings.uid);
    // Listed by now after all (the unit moved to it at once): nothing to keep.
    return unit->awaitedDeviceUID() == *settings.uid;
}

bool AudioSettingsStore::stillAwaited() {
    if (!mKept) {
        return false;
    }
    const KOAD* engine = mParts.device.existingEngine();
    const platform::AudioInputUnit* unit = engine ? engine->HardwareUnit() : nullptr;
    if (unit != nullptr && unit->awaitedDeviceUID() == mKept->uid) {
        return true;
    }
    log::info("Audio settings: {} is no longer awaited; what was kept for it is dropped",
              utf8(mKept->uid));
    const QString uid = mKept->uid;
    mKept.reset();
    resolveAwaitedChoices(uid);
    return false;
}

std::optional<QString> AudioSettingsStore::awaitedDeviceName() {
    if (!stillAwaited()) {
        return std::nullopt;
    }
    const QVariant name =
        mKept->settings.value(QString::fromLatin1(AudioSettingsDictionary::kDeviceNameKey));
    if (name.typeId() == QMetaType::QString && !name.toString().isEmpty()) {
        return name.toString();
    }
    return mKept->uid;
}

void AudioSettingsStore::deviceReturned(std::uint32_t id) {
    if (!mKept) {
        return;
    }
    // By the saved UID as the unit found it: an older UID may name the device differently.
    if (id == 0 || mParts.device.devices().deviceForUID(mKept->uid) != id) {
        return;
    }
    const QVariantMap kept = std::move(mKept->settings);
    const QString uid = mKept->uid;
    log::info("Audio settings: {} is there now; restoring its settings", utf8(uid));
    mKept.reset();
    restoreOnCurrentDevice(AudioSettingsDictionary::read(kept));
    resolveAwaitedChoices(uid);
}

std::optional<std::uint32_t>
AudioSettingsStore::awaitSource(const AudioSettingsDictionary::SummingSource& source) {
    // A ticket travels in a channel choice's index, which has 30 bits.
    if (!stillAwaited() || mAwaitedSources.size() >= (std::size_t(1) << 30)) {
        return std::nullopt;
    }
    mAwaitedSources.push_back(source);
    return std::uint32_t(mAwaitedSources.size() - 1);
}

std::optional<AudioSettingsDictionary::SummingSource>
AudioSettingsStore::awaitedSource(std::uint32_t ticket) const {
    if (ticket >= mAwaitedSources.size()) {
        return std::nullopt;
    }
    return mAwaitedSources[ticket];
}

// Every ticket is resolved on the channels as they are now; one whose source is not there is
// gone, as a restored choice of a present device would be.
void AudioSettingsStore::resolveAwaitedChoices(const QString& device) {
    KOAD* engine = mParts.device.existingEngine();
    if (engine == nullptr || mAwaitedSources.empty()) {
        return;
    }
    engine->ResolveAwaitedChoices([this, &device](std::uint32_t ticket) {
        if (ticket >= mAwaitedSources.size()) {
            return KOChannelChoice::Value{ticket, true, true};
        }
        const AudioSettingsDictionary::SummingSource& source = mAwaitedSources[ticket];
        if (const std::optional<std::uint32_t> found = mParts.summing.resolveSource(source)) {
            return KOChannelChoice::Value{*found, false, false};
        }
        log::warn("Audio settings: the source a channel waited for with {} (channel {} of "
                  "\"{}\") is not there; it reads nothing, shown as away, until a channel is "
                  "chosen again",
                  utf8(device), source.channel + 1, utf8(source.kind));
        return KOChannelChoice::Value{0, true, false};
    });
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
