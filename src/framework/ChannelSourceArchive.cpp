/*
 * Turns an instrument's channel choice into a {kind, channel} map and back. describe picks the
 * source to record. For a waiting choice that is the awaited source, for a gone one the Removed
 * kind, and otherwise the device's current source for the index. restore checks the map, then
 * tries in order: the removed marker, the source's channel now, then a wait on the device, else
 * gone. save and the dictionary restore wrap these under numberKey plus ".Source".
 */
#include "framework/ChannelSourceArchive.h"

#include "engine/AudioSettingsDictionary.h"
#include "framework/InstrumentAudioDevice.h"
#include "platform/log/Log.h"

namespace koru::framework::ChannelSourceArchive {

namespace {

using Keys = AudioSettingsDictionary;

// The settings keys are Latin-1 C strings; this makes them QStrings for use as map keys and
// values.
QString text(const char* latin1) {
    return QString::fromLatin1(latin1);
}

} // namespace

// For example "Channel" gives "Channel.Source".
QString sourceKey(const QString& numberKey) {
    return numberKey + QStringLiteral(".Source");
}

QVariant describe(const InstrumentAudioDevice& device, KOChannelChoice::Value choice) {
    std::optional<InstrumentAudioDevice::ChannelSource> source;
    // A waiting choice is saved as its source, so that the next start finds it too.
    if (choice.waiting)
        source = device.awaitedSource(choice.index);
    // The Removed kind, with channel 0, marks a choice that was gone when saved, so restore brings
    // it back as gone.
    if (!source && choice.gone)
        source = InstrumentAudioDevice::ChannelSource{text(Keys::kRemovedSourceKind), 0};
    else if (!source)
        source = device.sourceOfChannel(choice.index);
    // Yields an invalid QVariant, which save takes as nothing to write.
    if (!source)
        return {};
    // The channel is stored as qint64 so the full uint32 range fits in a QVariant integer.
    return QVariantMap{{text(Keys::kSourceKindKey), source->kind},
                       {text(Keys::kSourceChannelKey), qint64(source->channel)}};
}

std::optional<KOChannelChoice::Value> restore(InstrumentAudioDevice& device, const QVariant& saved,
                                              const QString& what) {
    // A missing or non-map value is not an error: nullopt lets the caller keep the bare channel
    // number.
    if (saved.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap entry = saved.toMap();
    const QVariant kind = entry.value(text(Keys::kSourceKindKey));
    bool ok = false;
    const qlonglong channel = entry.value(text(Keys::kSourceChannelKey)).toLongLong(&ok);
    // The kind must be a non-empty string, and the channel must parse as an integer within 0 to
    // UINT32_MAX. For example, -1 and 4294967296 are both rejected.
    if (kind.typeId() != QMetaType::QString || kind.toString().isEmpty() || !ok || channel < 0 ||
        channel > qlonglong(UINT32_MAX)) {
        log::warn("{}: the saved source of its channel is damaged; its channel number is used",
                  what.toStdString());
        return std::nullopt;
    }
    const InstrumentAudioDevice::ChannelSource source{kind.toString(), std::uint32_t(channel)};
    if (source.kind == text(Keys::kRemovedSourceKind)) {
        log::warn("{}: its channel had lost its source before it was saved; it reads nothing, "
                  "shown as away, until a channel is chosen again",
                  what.toStdString());
        // The same value that an unfound source gets below.
        return KOChannelChoice::Value{0, true};
    }
    // The source is present now, so the choice is a plain channel at its current index, whatever
    // index it had when saved.
    if (const std::optional<std::uint32_t> found = device.channelOfSource(source))
        return KOChannelChoice::Value{*found, false};
    // The ticket becomes the choice's index, with both flags set, so that describe later saves it
    // again as the awaited source.
    if (const std::optional<std::uint32_t> ticket = device.awaitSource(source)) {
        // The channel is logged one-based; for example, a stored 0 reads as "channel 1".
        log::info("{}: the source of its channel (channel {} of \"{}\") waits with \"{}\"; "
                  "it reads nothing meanwhile",
                  what.toStdString(), source.channel + 1, source.kind.toStdString(),
                  device.awaitedDeviceName().value_or(QString()).toStdString());
        return KOChannelChoice::Value{*ticket, true, true};
    }
    log::warn("{}: the source of its channel (channel {} of \"{}\") is not there; it reads "
              "nothing, shown as away, until a channel is chosen again",
              what.toStdString(), source.channel + 1, source.kind.toStdString());
    return KOChannelChoice::Value{0, true};
}

// Writes nothing when describe has nothing, so the saved dictionary never holds an empty entry.
void save(QVariantMap& dictionary, const QString& numberKey, const InstrumentAudioDevice& device,
          KOChannelChoice::Value choice) {
    const QVariant source = describe(device, choice);
    if (source.isValid())
        dictionary.insert(sourceKey(numberKey), source);
}

std::optional<KOChannelChoice::Value> restore(InstrumentAudioDevice& device,
                                              const QVariantMap* dictionary,
                                              const QString& numberKey, const QString& what) {
    // A null dictionary or a missing key gives nullopt, leaving the bare number to stand.
    if (!dictionary || !dictionary->contains(sourceKey(numberKey)))
        return std::nullopt;
    return restore(device, dictionary->value(sourceKey(numberKey)), what);
}

} // namespace koru::framework::ChannelSourceArchive
