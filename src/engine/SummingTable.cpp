#include "engine/SummingTable.h"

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

SummingTable::SummingTable(EngineAccess& engines, DeviceAlerts& alerts,
                           std::function<void()> sourcesChanged)
    : mEngines(engines), mAlerts(alerts), mSourcesChanged(std::move(sourcesChanged)) {}

void SummingTable::add() {
    if (mEngines.inSafeMode()) {
        mAlerts.showSafeModeAlert();
        return;
    }
    if (!canAdd()) {
        log::warn("Audio device: no more than {} summing channels",
                  KOAudioDevice::kMaxSummingChannelNumbers / 2);
        return;
    }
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

int SummingTable::rows() {
    const KOAD* engine = mEngines.existingEngine();
    return engine ? int(engine->NumberOfSummingChannels() / 2) : 0;
}

QVariant SummingTable::value(const QString& column, int row) {
    KOAD* engine = mEngines.existingEngine();
    const KOAuxSummingChannel* summing =
        engine && row >= 0 ? engine->SummingChannelAt(std::uint32_t(row)) : nullptr;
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

void SummingTable::setValue(const QVariant& value, const QString& column, int row) {
    KOAD* engine = mEngines.existingEngine();
    KOAuxSummingChannel* summing =
        engine && row >= 0 ? engine->SummingChannelAt(std::uint32_t(row)) : nullptr;
    if (summing == nullptr) {
        return;
    }
    const std::uint32_t source = value.toUInt();
    if (column == text(KOAudioDevice::kSummingColumnA)) {
        summing->setChannelA(source);
    } else if (column == text(KOAudioDevice::kSummingColumnB)) {
        summing->setChannelB(source);
    } else {
        return;
    }
    mSourcesChanged();
}

SummingTable::Pairs SummingTable::pairs() {
    Pairs pairs;
    if (KOAD* engine = mEngines.engine()) {
        for (std::uint32_t i = 0; i < engine->NumberOfSummingChannels() / 2; ++i) {
            if (const KOAuxSummingChannel* summing = engine->SummingChannelAt(i)) {
                pairs.push_back({summing->channelA(), summing->channelB()});
            }
        }
    }
    return pairs;
}

void SummingTable::restore(const Pairs& pairs) {
    KOAD* engine = mEngines.engine();
    if (pairs.empty() || engine == nullptr) {
        return;
    }
    const std::uint32_t sources = engine->NumberOfNativeAndAuxChannels();
    const auto clamped = [sources](std::uint32_t source) {
        if (source < sources || sources == 0) {
            return source;
        }
        log::warn("Audio settings: summing source {} beyond the {} channels; using {}", source,
                  sources, sources - 1);
        return sources - 1;
    };
    std::vector<std::unique_ptr<KOAuxSummingChannel>> restored;
    for (const auto& pair : pairs) {
        auto summing = std::make_unique<KOAuxSummingChannel>();
        summing->setChannelA(clamped(pair.channelA));
        summing->setChannelB(clamped(pair.channelB));
        restored.push_back(std::move(summing));
    }
    try {
        engine->RemoveAllSummingChannels();
        if (!engine->AddSummingChannels(std::move(restored))) {
            log::warn("Audio settings: the engine refused the summing channels");
        }
    } catch (const CAException&) {
        log::warn("Audio settings: summing channels not restored while recording");
    }
}

} // namespace koru
