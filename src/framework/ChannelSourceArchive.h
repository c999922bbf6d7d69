#pragma once

#include "engine/KOChannelChoice.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace koru::framework {

class InstrumentAudioDevice;

// An instrument's chosen channel is saved as its bare number (what older readers take) and,
// beside it under "<number's key>.Source", as what its source is: {Kind, Channel} as the audio
// settings describe a summing source ("Device", an auxiliary input's "KOType", "Summing",
// "Removed"). Main thread.
namespace ChannelSourceArchive {

// The key the description is saved under, beside `numberKey`.
QString sourceKey(const QString& numberKey);
// Nothing (an invalid QVariant) when the device cannot tell what the channel is. A waiting
// choice is described by the source it waits for.
QVariant describe(const InstrumentAudioDevice& device, KOChannelChoice::Value choice);
// The choice a saved description leads to now: where its source is; waiting when it is not
// there while the device keeps the settings of an awaited device (the choice then goes to it
// once that device is there); else gone (logged, naming `what`), as when it was gone when saved.
// None when `saved` says nothing usable: the bare number then stands, as in older files.
std::optional<KOChannelChoice::Value> restore(InstrumentAudioDevice& device, const QVariant& saved,
                                              const QString& what);

// The same for settings kept in a dictionary: added beside `numberKey` when there is something
// to say, and read from beside it (none without a dictionary).
void save(QVariantMap& dictionary, const QString& numberKey, const InstrumentAudioDevice& device,
          KOChannelChoice::Value choice);
std::optional<KOChannelChoice::Value> restore(InstrumentAudioDevice& device,
                                              const QVariantMap* dictionary,
                                              const QString& numberKey, const QString& what);

} // namespace ChannelSourceArchive

} // namespace koru::framework
