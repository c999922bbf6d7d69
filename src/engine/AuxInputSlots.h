#pragma once

#include "engine/AuxInputWrapper.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <array>
#include <memory>
#include <optional>

namespace koru {

class DeviceAlerts;
class EngineAccess;

// The auxiliary inputs the device holds, one of each kind, and the factories that make them.
// Attaching is all or nothing: an input that cannot start leaves no wrapper, no channels and no
// change for the clients, and the alert says why. The engine reads the inputs the wrappers own,
// so the engine must be gone before releaseAll(). Main thread only.
class AuxInputSlots {
public:
    // Both outlive the slots; `sender` is what the wrappers' windows are shown for.
    AuxInputSlots(EngineAccess& engines, DeviceAlerts& alerts, const void* sender);
    ~AuxInputSlots();
    AuxInputSlots(const AuxInputSlots&) = delete;
    AuxInputSlots& operator=(const AuxInputSlots&) = delete;

    void setFactory(AuxInputKind kind, AuxInputWrapperFactory factory);
    bool offers(AuxInputKind kind) const;
    AuxInputWrapper* wrapper(AuxInputKind kind) const;
    // The kind of a held input; none for an input these slots do not hold.
    std::optional<AuxInputKind> kindOf(const KOAuxInput* input) const;

    // An input already there shows its window again.
    void add(AuxInputKind kind);
    void remove(AuxInputKind kind);

    // The held inputs' dictionaries in the engine's channel order, so that restoring them in
    // list order gives every input its channels back (inputs the engine does not hold follow,
    // in the order of kAuxInputKinds).
    QList<QVariantMap> dictionaries() const;
    // Saved inputs of kinds not held yet, attached in list order; the ones running stay as
    // they are.
    void restore(const QList<QVariantMap>& entries);
    void releaseAll();

private:
    bool attach(AuxInputKind kind, std::unique_ptr<AuxInputWrapper> wrapper);
    void didNotStart(AuxInputKind kind, const QString& cause);

    EngineAccess& mEngines;
    DeviceAlerts& mAlerts;
    const void* mSender;
    std::array<std::unique_ptr<AuxInputWrapper>, 3> mWrappers;
    std::array<AuxInputWrapperFactory, 3> mFactories;
};

} // namespace koru
