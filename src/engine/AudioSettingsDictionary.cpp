/*
 * Converts audio settings between a QVariantMap and AudioSettingsDictionary's typed fields. read()
 * goes through small readers, one per key shape; each treats a missing key as absent and a
 * wrong-typed value as logged and dropped, so one damaged field does not spoil the rest. write()
 * builds the map back from the same key constants and leaves out the optional parts that are
 * absent.
 */
#include "engine/AudioSettingsDictionary.h"

#include "platform/log/Log.h"
#include "utility/ZODictionary.h"

#include <QVariantList>

namespace koru {

namespace {

QString key(const char* name) {
    return QString::fromLatin1(name);
}

bool isText(const QVariant& value) {
    return value.typeId() == QMetaType::QString;
}

bool isDictionary(const QVariant& value) {
    return value.typeId() == QMetaType::QVariantMap;
}

bool isArray(const QVariant& value) {
    return value.typeId() == QMetaType::QVariantList;
}

// A missing key gives nullopt. A value that is not text gives an empty string that is still
// present, so a broken UID keeps deciding the match and finds no device rather than falling back
// to the name.
std::optional<QString> readText(const QVariantMap& dictionary, const char* name) {
    const auto found = dictionary.constFind(key(name));
    if (found == dictionary.constEnd()) {
        return std::nullopt;
    }
    if (!isText(*found)) {
        koru::log::warn("Audio settings: \"{}\" is not a text; no device matches it", name);
        return QString();
    }
    return found->toString();
}

// Entries of an array that are dictionaries; anything else is logged and left out.
QList<QVariantMap> readDictionaries(const QVariantMap& dictionary, const char* name) {
    const QVariant value = dictionary.value(key(name));
    // A missing key gives an empty list silently; only a present value of the wrong type is
    // logged.
    if (!value.isValid()) {
        return {};
    }
    if (!isArray(value)) {
        koru::log::warn("Audio settings: \"{}\" is not an array; ignored", name);
        return {};
    }
    QList<QVariantMap> entries;
    const QVariantList list = value.toList();
    for (qsizetype i = 0; i < list.size(); ++i) {
        // A bad entry is skipped and logged by its index, and the rest are kept.
        if (!isDictionary(list[i])) {
            koru::log::warn("Audio settings: entry {} of \"{}\" is not a dictionary; skipped", i,
                            name);
            continue;
        }
        entries.append(list[i].toMap());
    }
    return entries;
}

// A damaged identity is left out, so the bare number decides as in older settings.
std::optional<AudioSettingsDictionary::SummingSource> readSource(const QVariantMap& entry,
                                                                 const char* name) {
    const QVariant value = entry.value(key(name));
    if (!value.isValid()) {
        return std::nullopt;
    }
    const QVariantMap source = value.toMap();
    const QVariant kind = source.value(key(AudioSettingsDictionary::kSourceKindKey));
    // The source must be a dictionary with a non-empty text kind; anything else is dropped,
    // leaving the pair's bare channel number to stand.
    if (!isDictionary(value) || !isText(kind) || kind.toString().isEmpty()) {
        koru::log::warn("Audio settings: \"{}\" of a summing channel is damaged; its channel "
                        "number is used",
                        name);
        return std::nullopt;
    }
    // The channel is read with 0 given as the default.
    return AudioSettingsDictionary::SummingSource{
        kind.toString(), ZODictionary::unsignedIntForKey(
                             source, key(AudioSettingsDictionary::kSourceChannelKey), 0)};
}

// The mirror of readSource: the kind as text and the channel under the same keys, so a written
// source reads back equal.
QVariantMap writeSource(const AudioSettingsDictionary::SummingSource& source) {
    return {{key(AudioSettingsDictionary::kSourceKindKey), source.kind},
            {key(AudioSettingsDictionary::kSourceChannelKey), QVariant::fromValue(source.channel)}};
}

std::vector<AudioSettingsDictionary::SummingPair> readSummingPairs(const QVariantMap& dictionary) {
    std::vector<AudioSettingsDictionary::SummingPair> pairs;
    for (const QVariantMap& entry :
         readDictionaries(dictionary, AudioSettingsDictionary::kSummingChannelsKey)) {
        // Checked before each push, so the warning fires only when a 17th dictionary exists: 20
        // entries keep the first 16 and log once.
        if (pairs.size() == AudioSettingsDictionary::kMaxSummingPairs) {
            koru::log::warn("Audio settings: more than {} summing channels; the rest are dropped",
                            AudioSettingsDictionary::kMaxSummingPairs);
            break;
        }
        pairs.push_back(
            {ZODictionary::unsignedIntForKey(entry, key(AudioSettingsDictionary::kChannelAKey), 0),
             ZODictionary::unsignedIntForKey(entry, key(AudioSettingsDictionary::kChannelBKey), 0),
             readSource(entry, AudioSettingsDictionary::kSourceAKey),
             readSource(entry, AudioSettingsDictionary::kSourceBKey)});
    }
    return pairs;
}

std::optional<QVariantMap> readPatch(const QVariantMap& dictionary) {
    const QVariant value = dictionary.value(key(AudioSettingsDictionary::kInputPatchMatrixKey));
    if (!value.isValid()) {
        return std::nullopt;
    }
    // Present but not a dictionary: logged and treated as no patch.
    if (!isDictionary(value)) {
        koru::log::warn("Audio settings: the input patch is not a dictionary; ignored");
        return std::nullopt;
    }
    return value.toMap();
}

} // namespace

AudioSettingsDictionary AudioSettingsDictionary::read(const QVariantMap& dictionary) {
    AudioSettingsDictionary settings;
    settings.uid = readText(dictionary, kUIDKey);
    settings.deviceName = readText(dictionary, kDeviceNameKey);
    settings.auxInputs = readDictionaries(dictionary, kAuxInputsKey);
    settings.summingChannels = readSummingPairs(dictionary);
    // false is given as the default.
    settings.sendGrowlNotificationOnClip =
        ZODictionary::boolForKey(dictionary, key(kSendGrowlNotificationOnClipKey), false);
    settings.inputPatchMatrix = readPatch(dictionary);
    return settings;
}

QVariantMap AudioSettingsDictionary::write() const {
    QVariantMap dictionary;
    // Name and UID are written only when present and non-empty, so an empty UID read from a
    // damaged entry is not written back.
    if (deviceName && !deviceName->isEmpty()) {
        dictionary.insert(key(kDeviceNameKey), *deviceName);
    }
    if (uid && !uid->isEmpty()) {
        dictionary.insert(key(kUIDKey), *uid);
    }
    QVariantList aux;
    for (const QVariantMap& entry : auxInputs) {
        aux.append(entry);
    }
    // The aux and summing arrays and the clip flag are always written, even when empty or false.
    dictionary.insert(key(kAuxInputsKey), aux);
    QVariantList summing;
    for (const SummingPair& pair : summingChannels) {
        QVariantMap entry{{key(kChannelAKey), QVariant::fromValue(pair.channelA)},
                          {key(kChannelBKey), QVariant::fromValue(pair.channelB)}};
        // Source keys are written only for pairs that have them, so pairs from older settings go
        // back out with bare numbers alone.
        if (pair.sourceA) {
            entry.insert(key(kSourceAKey), writeSource(*pair.sourceA));
        }
        if (pair.sourceB) {
            entry.insert(key(kSourceBKey), writeSource(*pair.sourceB));
        }
        summing.append(entry);
    }
    dictionary.insert(key(kSummingChannelsKey), summing);
    dictionary.insert(key(kSendGrowlNotificationOnClipKey), sendGrowlNotificationOnClip);
    if (inputPatchMatrix) {
        dictionary.insert(key(kInputPatchMatrixKey), *inputPatchMatrix);
    }
    return dictionary;
}

} // namespace koru
