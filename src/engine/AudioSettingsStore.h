#pragma once

#include "engine/AudioSettingsDictionary.h"

#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <vector>

namespace koru {

class AuxInputSlots;
class ClipWatch;
class InputChannels;
class InputDeviceSwitcher;
class SummingTable;

// Saves the audio settings as one dictionary and restores them: the input device (by UID, or
// by name in older settings), the input patch, the auxiliary inputs, the summing channels and
// the clip switch. A saved device that is not listed yet is awaited while a stand-in runs: its
// settings are kept as they were saved, written back as they are while KORU waits, and restored
// once the device is there. Main thread only.
class AudioSettingsStore {
public:
    // The parts whose state the settings hold; all outlive the store.
    struct Parts {
        InputDeviceSwitcher& device;
        InputChannels& channels;
        AuxInputSlots& auxInputs;
        SummingTable& summing;
        ClipWatch& clips;
    };

    explicit AudioSettingsStore(Parts parts);

    QVariantMap dictionaryRepresentation();
    void loadSettingsFromDictionary(const QVariant& dictionary);

    // The saved device KORU waits for, by its saved name (its UID when it had none); none while
    // nothing is awaited.
    std::optional<QString> awaitedDeviceName();
    // A device measured again after it was not listed: when it is the awaited one, what was
    // kept for it is restored.
    void deviceReturned(std::uint32_t id);

    // Choices restored while a device is awaited whose sources are not there wait with it: the
    // source is kept under a ticket (none when nothing is awaited), saved as it was, and once
    // the device's settings are restored every waiting choice goes to it, or is gone when it is
    // not there then. A wait that ends otherwise (another device chosen) resolves them on what
    // runs. Tickets are never handed out twice.
    std::optional<std::uint32_t> awaitSource(const AudioSettingsDictionary::SummingSource& source);
    std::optional<AudioSettingsDictionary::SummingSource> awaitedSource(std::uint32_t ticket) const;

private:
    std::uint32_t findRestoredDevice(const AudioSettingsDictionary& settings);
    bool awaitRestoredDevice(const AudioSettingsDictionary& settings);
    void restoreOnCurrentDevice(const AudioSettingsDictionary& settings);
    // Whether the kept settings still wait: the user's choice of another device drops them.
    bool stillAwaited();
    QVariantMap keptSettingsWithRunningInputs() const;
    void resolveAwaitedChoices(const QString& device);

    Parts mParts;
    // The settings of the awaited device as they were read, and its UID.
    struct Kept {
        QVariantMap settings;
        QString uid;
    };
    std::optional<Kept> mKept;
    // The sources of waiting choices, by ticket; kept after the wait for late readers.
    std::vector<AudioSettingsDictionary::SummingSource> mAwaitedSources;
};

} // namespace koru
