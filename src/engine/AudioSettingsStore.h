#pragma once

#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <optional>

namespace koru {

class AudioSettingsDictionary;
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

private:
    std::uint32_t findRestoredDevice(const AudioSettingsDictionary& settings);
    bool awaitRestoredDevice(const AudioSettingsDictionary& settings);
    void restoreOnCurrentDevice(const AudioSettingsDictionary& settings);
    // Whether the kept settings still wait: the user's choice of another device drops them.
    bool stillAwaited();
    QVariantMap keptSettingsWithRunningInputs() const;

    Parts mParts;
    // The settings of the awaited device as they were read, and its UID.
    struct Kept {
        QVariantMap settings;
        QString uid;
    };
    std::optional<Kept> mKept;
};

} // namespace koru
