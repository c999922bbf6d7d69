#pragma once

#include "engine/AudioSettingsDictionary.h"

#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class KOAD;

namespace koru {

class AuxInputSlots;
class DeviceAlerts;
class EngineAccess;

// The engine's summing channels as the table shows them, one row per channel with its two
// sources (columns "cha", "chb"): adding, removing, editing, saving and restoring them. A source
// is saved both as its channel number and as what it is (a device channel, an auxiliary input's
// channel), and restored by what it is where the settings say so. Refused while recording (safe
// mode). Main thread only.
class SummingTable {
public:
    using Pairs = std::vector<AudioSettingsDictionary::SummingPair>;
    using Source = AudioSettingsDictionary::SummingSource;

    // All outlive the table; `sourcesChanged` runs after a row's source was edited.
    SummingTable(EngineAccess& engines, const AuxInputSlots& auxInputs, DeviceAlerts& alerts,
                 std::function<void()> sourcesChanged);

    void add();
    void removeAt(std::uint32_t index);
    bool canAdd();
    int rows();
    QVariant value(const QString& column, int row);
    // The row's source in that column left the engine (until a new one is chosen).
    bool sourceGone(const QString& column, int row);
    void setValue(const QVariant& value, const QString& column, int row);

    Pairs pairs();
    // Replaces the engine's summing channels. A source saved with what it is goes to where that
    // is now, or is gone (logged) when it is not there; a bare number beyond the engine's
    // channels is moved to its last one.
    void restore(const Pairs& pairs);

    // What an engine channel is (a device channel, an auxiliary input's channel, a summing
    // channel), for choices saved by what they are; none without an engine or a known source.
    std::optional<Source> describeChannel(std::uint32_t channel);
    // Where a described source is now; none when it is not there.
    std::optional<std::uint32_t> resolveSource(const Source& source);

private:
    std::optional<Source> describe(const KOAD& engine, std::uint32_t channel, bool gone) const;
    std::optional<std::uint32_t> resolve(const KOAD& engine, const Source& source) const;

    EngineAccess& mEngines;
    const AuxInputSlots& mAuxInputs;
    DeviceAlerts& mAlerts;
    std::function<void()> mSourcesChanged;
};

} // namespace koru
