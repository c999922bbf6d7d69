#pragma once

#include <QVariant>
#include <QVariantMap>

#include <cstdint>

namespace koru {

class AudioSettingsDictionary;
class AuxInputSlots;
class ClipWatch;
class InputChannels;
class InputDeviceSwitcher;
class SummingTable;

// Saves the audio settings as one dictionary and restores them: the input device (by UID, or
// by name in older settings), the input patch, the auxiliary inputs, the summing channels and
// the clip switch. A saved device that is not listed yet is awaited while a stand-in runs.
// Main thread only.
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

private:
    std::uint32_t findRestoredDevice(const AudioSettingsDictionary& settings);
    void awaitRestoredDevice(const AudioSettingsDictionary& settings);

    Parts mParts;
};

} // namespace koru
