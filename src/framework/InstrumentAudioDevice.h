#pragma once

#include "engine/AudioSettingsDictionary.h"
#include "engine/LoopTiming.h"
#include "zotools/ZOAudioStreamDescription.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

class KOAD;
class QMenu;
class ZOInputClient;

namespace koru::framework {

// The little instruments need to know of the audio device: its identity, rate, channel names and
// the channel menu, and where their signal processing joins the engine. Controllers and models
// are handed the one they work with; the program hands every instrument the same one, which
// forwards to its audio device, and tests hand a fake. Main thread only.
class InstrumentAudioDevice {
public:
    virtual ~InstrumentAudioDevice() = default;

    // The one the program's start installed, else one without channels that registers nothing.
    // Only for models read from an archive, which the archive's class registry builds without
    // anything handed to them.
    static InstrumentAudioDevice& shared();
    // Installs `device` (not owned) until it is replaced; null goes back to the empty one.
    static void setShared(InstrumentAudioDevice* device);

    virtual std::uint32_t inputDeviceObjectID() const = 0;
    virtual QString currentAudioDeviceName() const = 0;
    virtual QString currentAudioDeviceUID() const = 0;
    // One name per engine channel, in channel order.
    virtual QStringList channelNamesArray() const = 0;
    virtual QString nameForChannelAtIndex(std::uint32_t index) const = 0;
    virtual std::uint32_t totalNumberChannels() const = 0;
    bool isValidChannelIndex(qint64 index) const {
        return index >= 0 && index < static_cast<qint64>(totalNumberChannels());
    }
    // The channel after `index`, wrapping to the first; 0 when the engine has no channel.
    virtual std::uint32_t channelAfterIndex(std::uint32_t index) const = 0;
    // A fresh copy of the device's channel menu: titled "Input Channel", one checkable item per
    // channel whose data is the channel index.
    virtual std::unique_ptr<QMenu> inputChannelMenu() const = 0;

    virtual double nominalSampleRate() const = 0;
    virtual double nyquistFrequency() const = 0;
    // The engine's stream format, what recordings are converted from.
    virtual ZOAudioStreamDescription deviceFormat() const = 0;
    // Adds an instrument's signal processing to the engine (it takes itself out when it goes).
    // May wait for the engine, or show the safe-mode alert.
    virtual void addInputClient(ZOInputClient* client) = 0;
    // The engine, made on the default input when there is none yet, for meters that read its
    // levels directly; null only when not even the virtual input opens.
    virtual KOAD* getKOAD() = 0;
    // What can re-time a loop through these engine channels, read now (see koru::LoopTiming):
    // a measurement of the loop's delay compares a reading from its start with one at its end.
    // All zero where nothing can.
    virtual koru::LoopTiming loopTimingOf(std::span<const std::uint32_t>) const { return {}; }

    // What an engine channel is (a device channel, an auxiliary input's channel, a summing
    // channel), so that a choice can be saved by it; none when it cannot be told (then the
    // bare number is all there is).
    using ChannelSource = koru::AudioSettingsDictionary::SummingSource;
    virtual std::optional<ChannelSource> sourceOfChannel(std::uint32_t) const {
        return std::nullopt;
    }
    // Where a saved source is now; none when it is not there.
    virtual std::optional<std::uint32_t> channelOfSource(const ChannelSource&) const {
        return std::nullopt;
    }
    // The device whose settings KORU keeps while it waits for it, by name; none while nothing
    // is awaited.
    virtual std::optional<QString> awaitedDeviceName() const { return std::nullopt; }
    // A restored source that is not there while a device is awaited belongs to it: it is kept
    // under the ticket answered, and the choices waiting with it go to it once the device is
    // there. None when nothing is awaited (the source is then gone).
    virtual std::optional<std::uint32_t> awaitSource(const ChannelSource&) { return std::nullopt; }
    // The source kept under `ticket`; none for a ticket never handed out.
    virtual std::optional<ChannelSource> awaitedSource(std::uint32_t) const { return std::nullopt; }
};

} // namespace koru::framework
