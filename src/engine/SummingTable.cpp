/*
 * Adapts the engine's summing channels to a table with columns A and B, each holding a source
 * channel number. Edits and queries reach the engine through EngineAccess. Engine exceptions
 * become a safe-mode alert or a log line, and mSourcesChanged runs after each column change.
 * pairs() and restore() carry each number together with a Source identity (a kind and a channel
 * within it) built by describe, and restore maps it back through resolve, so saved pairs follow
 * their inputs when the channel numbering moves.
 */
#include "engine/SummingTable.h"

#include "engine/AuxInputSlots.h"
#include "engine/DeviceAlerts.h"
#include "engine/EngineAccess.h"
#include "engine/KOAudioDevice.h"
#include "engine/KOAuxSummingChannel.h"
#include "platform/log/Log.h"
#include "utility/TextLiteral.h"
#include "zotools/CAException.h"

#include <memory>

namespace koru {

using koru::utility::text;

using koru::utility::utf8;

// Holds references only, so engines, auxInputs and alerts must outlive the table.
SummingTable::SummingTable(EngineAccess& engines, const AuxInputSlots& auxInputs,
                           DeviceAlerts& alerts, std::function<void()> sourcesChanged)
    : mEngines(engines), mAuxInputs(auxInputs), mAlerts(alerts),
      mSourcesChanged(std::move(sourcesChanged)) {}

void SummingTable::add() {
    if (mEngines.inSafeMode()) {
        mAlerts.showSafeModeAlert();
        return;
    }
    // canAdd already answers false without an engine, so the existingEngine() call below sees one.
    if (!canAdd()) {
        log::warn("Audio device: no more than {} summing channels",
                  KOAudioDevice::kMaxSummingChannelNumbers / 2);
        return;
    }
    // A new channel starts with both sources at 0.
    auto summing = std::make_unique<KOAuxSummingChannel>();
    summing->setChannelA(0);
    summing->setChannelB(0);
    try {
        if (!mEngines.existingEngine()->AddSummingChannel(std::move(summing))) {
            log::warn("Audio device: the engine refused a summing channel (channel limit)");
        }
    } catch (const CAException&) {
        mAlerts.showSafeModeAlert();
    }
}

void SummingTable::removeAt(std::uint32_t index) {
    if (mEngines.inSafeMode()) {
        mAlerts.showSafeModeAlert();
        return;
    }
    try {
        // The index goes to the engine unchecked; with no engine nothing happens.
        if (KOAD* engine = mEngines.engine()) {
            engine->RemoveSummingChannel(index);
        }
    } catch (const CAException&) {
        mAlerts.showSafeModeAlert();
    }
}

bool SummingTable::canAdd() {
    const KOAD* engine = mEngines.existingEngine();
    return engine && !engine->InSafeMode() &&
           engine->NumberOfSummingChannels() < KOAudioDevice::kMaxSummingChannelNumbers;
}

// A row stands for two of the engine's summing-channel count: 6 gives 3 rows.
int SummingTable::rows() {
    const KOAD* engine = mEngines.existingEngine();
    return engine ? int(engine->NumberOfSummingChannels() / 2) : 0;
}

QVariant SummingTable::value(const QString& column, int row) {
    KOAD* engine = mEngines.existingEngine();
    // A negative row is caught before the unsigned cast.
    const KOAuxSummingChannel* summing =
        engine && row >= 0 ? engine->SummingChannelAt(std::uint32_t(row)) : nullptr;
    // An unknown row, unknown column or missing engine reads as 0.
    if (summing == nullptr) {
        return QVariant::fromValue(0u);
    }
    if (column == text(KOAudioDevice::kSummingColumnA)) {
        return QVariant::fromValue(summing->channelA());
    }
    if (column == text(KOAudioDevice::kSummingColumnB)) {
        return QVariant::fromValue(summing->channelB());
    }
    return QVariant::fromValue(0u);
}

bool SummingTable::sourceGone(const QString& column, int row) {
    KOAD* engine = mEngines.existingEngine();
    const KOAuxSummingChannel* summing =
        engine && row >= 0 ? engine->SummingChannelAt(std::uint32_t(row)) : nullptr;
    // Mirrors value(): anything unknown reads as not gone.
    if (summing == nullptr) {
        return false;
    }
    if (column == text(KOAudioDevice::kSummingColumnA)) {
        return summing->channelAGone();
    }
    if (column == text(KOAudioDevice::kSummingColumnB)) {
        return summing->channelBGone();
    }
    return false;
}

void SummingTable::setValue(const QVariant& value, const QString& column, int row) {
    KOAD* engine = mEngines.existingEngine();
    KOAuxSummingChannel* summing =
        engine && row >= 0 ? engine->SummingChannelAt(std::uint32_t(row)) : nullptr;
    if (summing == nullptr) {
        return;
    }
    // A variant that is not a number gives 0.
    const std::uint32_t source = value.toUInt();
    if (column == text(KOAudioDevice::kSummingColumnA)) {
        summing->setChannelA(source);
    } else if (column == text(KOAudioDevice::kSummingColumnB)) {
        summing->setChannelB(source);
    } else {
        // An unknown column leaves the channel as it was and does not signal a change.
        return;
    }
    mSourcesChanged();
}

SummingTable::Pairs SummingTable::pairs() {
    Pairs pairs;
    if (KOAD* engine = mEngines.engine()) {
        // A row whose channel the engine does not return is skipped, so later pairs move up a
        // place.
        for (std::uint32_t i = 0; i < engine->NumberOfSummingChannels() / 2; ++i) {
            if (const KOAuxSummingChannel* summing = engine->SummingChannelAt(i)) {
                pairs.push_back({summing->channelA(), summing->channelB(),
                                 describe(*engine, summing->channelA(), summing->channelAGone()),
                                 describe(*engine, summing->channelB(), summing->channelBGone())});
            }
        }
    }
    return pairs;
}

void SummingTable::restore(const Pairs& pairs) {
    KOAD* engine = mEngines.engine();
    // Empty settings or no engine leave the current summing channels in place.
    if (pairs.empty() || engine == nullptr) {
        return;
    }
    const std::uint32_t sources = engine->NumberOfNativeAndAuxChannels();
    // A number past the present channels becomes the last one: with 10 channels, 12 becomes 9.
    // With no channels the number is kept as it is.
    const auto clamped = [sources](std::uint32_t source) {
        if (source < sources || sources == 0) {
            return source;
        }
        log::warn("Audio settings: summing source {} beyond the {} channels; using {}", source,
                  sources, sources - 1);
        return sources - 1;
    };
    std::vector<std::unique_ptr<KOAuxSummingChannel>> restored;
    for (std::size_t row = 0; row < pairs.size(); ++row) {
        const auto& pair = pairs[row];
        auto summing = std::make_unique<KOAuxSummingChannel>();
        // Identity first; without one, the bare number as older settings meant it.
        const auto place = [&](const std::optional<Source>& source, std::uint32_t bare,
                               char name) -> std::optional<std::uint32_t> {
            if (!source) {
                return clamped(bare);
            }
            if (const std::optional<std::uint32_t> found = resolve(*engine, *source)) {
                return found;
            }
            if (source->kind == text(AudioSettingsDictionary::kRemovedSourceKind)) {
                log::warn("Audio settings: summing pair {} had lost its source {} before the "
                          "settings were saved; it stays silent and shown as away until a new "
                          "source is chosen",
                          row + 1, name);
            } else {
                log::warn("Audio settings: summing pair {} lost its source {} (channel {} of "
                          "\"{}\", not present now); the pair is silent and shown as away until "
                          "a new source is chosen",
                          row + 1, name, source->channel + 1, utf8(source->kind));
            }
            return std::nullopt;
        };
        // A and B are resolved in turn, each logging its own loss.
        const std::optional<std::uint32_t> a = place(pair.sourceA, pair.channelA, 'A');
        const std::optional<std::uint32_t> b = place(pair.sourceB, pair.channelB, 'B');
        // A lost source still gets its clamped number, but is marked gone so that the table shows
        // it.
        summing->setChannelA(a.value_or(clamped(pair.channelA)));
        summing->setChannelB(b.value_or(clamped(pair.channelB)));
        if (!a) {
            summing->markChannelAGone();
        }
        if (!b) {
            summing->markChannelBGone();
        }
        restored.push_back(std::move(summing));
    }
    try {
        // All existing channels go before the restored set is added in one call; if the engine
        // refuses, the failure is only logged.
        engine->RemoveAllSummingChannels();
        if (!engine->AddSummingChannels(std::move(restored))) {
            log::warn("Audio settings: the engine refused the summing channels");
        }
    } catch (const CAException&) {
        log::warn("Audio settings: summing channels not restored while recording");
    }
}

std::optional<SummingTable::Source> SummingTable::describeChannel(std::uint32_t channel) {
    const KOAD* engine = mEngines.engine();
    if (engine == nullptr) {
        return std::nullopt;
    }
    const std::uint32_t sources = engine->NumberOfNativeAndAuxChannels();
    // Numbers past the native and aux channels name summing outputs: with 8 of those, channel 10
    // is summing output 2 when the engine has more than 2.
    if (channel >= sources) {
        if (channel - sources < engine->NumberOfSummingChannels()) {
            return Source{text(AudioSettingsDictionary::kSummingSourceKind), channel - sources};
        }
        return std::nullopt;
    }
    return describe(*engine, channel, false);
}

std::optional<std::uint32_t> SummingTable::resolveSource(const Source& source) {
    const KOAD* engine = mEngines.engine();
    if (engine == nullptr) {
        return std::nullopt;
    }
    // resolveSource undoes describeChannel: a summing source becomes its index plus the native and
    // aux count.
    if (source.kind == text(AudioSettingsDictionary::kSummingSourceKind)) {
        return source.channel < engine->NumberOfSummingChannels()
                   ? std::optional(engine->NumberOfNativeAndAuxChannels() + source.channel)
                   : std::nullopt;
    }
    return resolve(*engine, source);
}

std::optional<SummingTable::Source> SummingTable::describe(const KOAD& engine,
                                                           std::uint32_t channel, bool gone) const {
    using Keys = AudioSettingsDictionary;
    if (gone) {
        // A gone source is saved as the removed kind, and its channel is 0.
        return Source{text(Keys::kRemovedSourceKind), 0};
    }
    const std::uint32_t hardware = engine.HardwareChannels();
    if (channel < hardware) {
        return Source{text(Keys::kDeviceSourceKind), channel};
    }
    // Aux inputs follow the hardware channels in the engine's order. Since channel passed every
    // earlier block, channel − first never wraps. With 2 hardware channels and inputs of 2 and 4,
    // channel 5 is channel 1 of the second input.
    std::uint32_t first = hardware;
    for (const KOAuxInput* input : engine.AuxInputs()) {
        const std::uint32_t count = input->NumberOfChannels();
        if (channel - first < count) {
            if (const std::optional<AuxInputKind> kind = mAuxInputs.kindOf(input)) {
                return Source{auxInputTypeName(*kind), channel - first};
            }
            // An input without a known kind ends the search, leaving only the number.
            break;
        }
        first += count;
    }
    return std::nullopt; // nothing better to say than the number
}

std::optional<std::uint32_t> SummingTable::resolve(const KOAD& engine, const Source& source) const {
    if (source.kind == text(AudioSettingsDictionary::kDeviceSourceKind)) {
        return source.channel < engine.HardwareChannels() ? std::optional(source.channel)
                                                          : std::nullopt;
    }
    // An unknown type name, or a kind with no held wrapper, resolves to nothing.
    const std::optional<AuxInputKind> kind = auxInputKindForTypeName(source.kind);
    AuxInputWrapper* held = kind ? mAuxInputs.wrapper(*kind) : nullptr;
    if (held == nullptr) {
        return std::nullopt;
    }
    // The held input is looked up among the engine's inputs to find its first channel; in the
    // layout above, channel 1 of the second input gives 5. An input the engine does not hold
    // resolves to nothing.
    std::uint32_t first = engine.HardwareChannels();
    for (const KOAuxInput* input : engine.AuxInputs()) {
        if (input == held->auxInput()) {
            return source.channel < input->NumberOfChannels()
                       ? std::optional(first + source.channel)
                       : std::nullopt;
        }
        first += input->NumberOfChannels();
    }
    return std::nullopt;
}

} // namespace koru
