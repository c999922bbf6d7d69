#pragma once

#include "engine/AudioSettingsDictionary.h"

#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <vector>

namespace koru {

class DeviceAlerts;
class EngineAccess;

// The engine's summing channels as the table shows them, one row per channel with its two
// sources (columns "cha", "chb"): adding, removing, editing and restoring them. Refused while
// recording (safe mode). Main thread only.
class SummingTable {
public:
    using Pairs = std::vector<AudioSettingsDictionary::SummingPair>;

    // Both outlive the table; `sourcesChanged` runs after a row's source was edited.
    SummingTable(EngineAccess& engines, DeviceAlerts& alerts, std::function<void()> sourcesChanged);

    void add();
    void removeAt(std::uint32_t index);
    bool canAdd();
    int rows();
    QVariant value(const QString& column, int row);
    void setValue(const QVariant& value, const QString& column, int row);

    Pairs pairs();
    // Replaces the engine's summing channels; a source beyond the engine's channels is moved to
    // its last one.
    void restore(const Pairs& pairs);

private:
    EngineAccess& mEngines;
    DeviceAlerts& mAlerts;
    std::function<void()> mSourcesChanged;
};

} // namespace koru
