#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <vector>

namespace koru {

// The audio settings of a session in the form they travel in: which device, its input patch,
// the auxiliary inputs, the summing channels and the clip switch. read() takes what it can from
// a damaged dictionary (wrong types, missing keys) and logs the rest; it never throws.
class AudioSettingsDictionary {
public:
    static constexpr const char* kDeviceNameKey = "AudioDevice.DeviceName";
    static constexpr const char* kUIDKey = "AudioDevice.UID";
    static constexpr const char* kAuxInputsKey = "AudioDevice.AuxInputs";
    static constexpr const char* kSummingChannelsKey = "AudioDevice.SummingChannels";
    static constexpr const char* kChannelAKey = "AudioDevice.SummingChannel.ChannelA";
    static constexpr const char* kChannelBKey = "AudioDevice.SummingChannel.ChannelB";
    // Beside the bare numbers, which older readers take: what each source is, whatever the
    // order of the auxiliary inputs or the number of device channels.
    static constexpr const char* kSourceAKey = "AudioDevice.SummingChannel.SourceA";
    static constexpr const char* kSourceBKey = "AudioDevice.SummingChannel.SourceB";
    static constexpr const char* kSourceKindKey = "Kind";
    static constexpr const char* kSourceChannelKey = "Channel";
    // The kind of a device channel; an auxiliary input's channel carries the input's "KOType".
    static constexpr const char* kDeviceSourceKind = "Device";
    // A source that had left the engine when the settings were saved.
    static constexpr const char* kRemovedSourceKind = "Removed";
    // A summing channel; its number counts the summing channels from the first pair's sum.
    static constexpr const char* kSummingSourceKind = "Summing";
    static constexpr const char* kSendGrowlNotificationOnClipKey =
        "AudioDevice.SendGrowlNotificationOnClip";
    static constexpr const char* kInputPatchMatrixKey = "AudioDevice.InputPatchMatrixDictionary";
    static constexpr const char* kTypeKey = "KOType";
    // The device offers 32 summing channels, two per summing pair.
    static constexpr std::size_t kMaxSummingPairs = 16;

    struct SummingSource {
        QString kind;
        std::uint32_t channel = 0;
        bool operator==(const SummingSource&) const = default;
    };
    struct SummingPair {
        std::uint32_t channelA = 0;
        std::uint32_t channelB = 0;
        // Absent in older settings: the bare numbers then stand.
        std::optional<SummingSource> sourceA;
        std::optional<SummingSource> sourceB;
        bool operator==(const SummingPair&) const = default;
    };

    static AudioSettingsDictionary read(const QVariantMap& dictionary);
    QVariantMap write() const;

    // A present UID always decides, even one that cannot be read (then nothing matches).
    std::optional<QString> uid;
    std::optional<QString> deviceName;
    QList<QVariantMap> auxInputs;
    std::vector<SummingPair> summingChannels;
    bool sendGrowlNotificationOnClip = false;
    std::optional<QVariantMap> inputPatchMatrix;
};

} // namespace koru
