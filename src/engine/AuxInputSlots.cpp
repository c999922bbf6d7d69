/*
 * Keeps at most one auxiliary input of each kind, indexed by the kind's value in fixed arrays of
 * wrappers and factories. add() and restore() build a wrapper through the kind's factory and hand
 * it to attach(), which stores it only when the engine accepts its input or throws a CAException;
 * any other failure drops it, and a start failure is also logged and alerted. dictionaries()
 * writes the held inputs out in the engine's channel order so that restore() rebuilds them in that
 * order. In add() and remove(), a CAException from the engine becomes the safe-mode alert.
 */
#include "engine/AuxInputSlots.h"

#include "engine/AudioSettingsDictionary.h"
#include "engine/DeviceAlerts.h"
#include "engine/EngineAccess.h"
#include "engine/KOAuxInputException.h"
#include "platform/log/Log.h"
#include "utility/TextLiteral.h"
#include "zotools/CAException.h"

#include <algorithm>
#include <vector>

namespace koru {

using koru::utility::text;
using koru::utility::utf8;

namespace {

// Maps a kind straight to an array index, so every kind's value must stay below the three slots of
// mWrappers and mFactories.
std::size_t slot(AuxInputKind kind) {
    return std::size_t(kind);
}

// The log line restore() writes after attaching a restored input; the empty return only serves
// values outside the three listed kinds.
const char* createdLogText(AuxInputKind kind) {
    switch (kind) {
    case AuxInputKind::FilePlayer:
        return "Created a fileplayer instance";
    case AuxInputKind::NetReceive:
        return "Created a netreceive instance";
    case AuxInputKind::SignalGenerator:
        return "Created a signal generator instance";
    }
    return "";
}

// The title used in didNotStart's log line and alert text; a value outside the listed kinds gives
// an empty string.
QString auxInputTitle(AuxInputKind kind) {
    switch (kind) {
    case AuxInputKind::FilePlayer:
        return QStringLiteral("File Player");
    case AuxInputKind::NetReceive:
        return QStringLiteral("Net Receive");
    case AuxInputKind::SignalGenerator:
        return QStringLiteral("Signal Generator");
    }
    return {};
}

} // namespace

AuxInputSlots::AuxInputSlots(EngineAccess& engines, DeviceAlerts& alerts, const void* sender)
    : mEngines(engines), mAlerts(alerts), mSender(sender) {}

AuxInputSlots::~AuxInputSlots() = default;

void AuxInputSlots::setFactory(AuxInputKind kind, AuxInputWrapperFactory factory) {
    mFactories[slot(kind)] = std::move(factory);
}

bool AuxInputSlots::offers(AuxInputKind kind) const {
    return static_cast<bool>(mFactories[slot(kind)].create);
}

AuxInputWrapper* AuxInputSlots::wrapper(AuxInputKind kind) const {
    return mWrappers[slot(kind)].get();
}

// Takes ownership of the wrapper only when the engine accepts its input. With no engine, or when
// AddAuxInput answers false, the wrapper is destroyed on return and false comes back; a
// KOAuxInputException also raises the did-not-start alert.
bool AuxInputSlots::attach(AuxInputKind kind, std::unique_ptr<AuxInputWrapper> created) {
    KOAD* engine = mEngines.engine();
    if (engine == nullptr) {
        return false;
    }
    try {
        if (!engine->AddAuxInput(created->auxInput())) {
            log::warn("Audio device: the engine refused the {} (channel limit)",
                      utf8(auxInputTypeName(kind)));
            return false;
        }
    } catch (const KOAuxInputException& failure) {
        didNotStart(kind, QString::fromStdString(failure.what()));
        return false;
    } catch (const CAException&) {
        // Safe mode: kept, so its window still shows, and removing it is harmless.
        mWrappers[slot(kind)] = std::move(created);
        throw;
    }
    mWrappers[slot(kind)] = std::move(created);
    return true;
}

void AuxInputSlots::didNotStart(AuxInputKind kind, const QString& cause) {
    const QString title = auxInputTitle(kind);
    log::error("Audio device: the {} did not start ({}); nothing was added", utf8(title),
               utf8(cause));
    Alert alert;
    alert.messageText = QStringLiteral("Could not start the %1").arg(title);
    alert.informativeText =
        QStringLiteral("The %1 was not added to the audio inputs: %2.").arg(title, cause);
    mAlerts.notify(alert);
}

// An input already held only shows its window again, and safe mode refuses before anything is
// created. When attach throws a CAException the wrapper is still stored, so the safe-mode alert
// runs first and the window is shown after it.
void AuxInputSlots::add(AuxInputKind kind) {
    if (AuxInputWrapper* existing = wrapper(kind)) {
        existing->showWindow(mSender);
        return;
    }
    if (mEngines.inSafeMode()) {
        mAlerts.showSafeModeAlert();
        return;
    }
    const auto& factory = mFactories[slot(kind)];
    if (!factory.create) {
        log::warn("Audio device: no {} in this program", utf8(auxInputTypeName(kind)));
        return;
    }
    std::unique_ptr<AuxInputWrapper> created;
    try {
        created = factory.create();
    } catch (const std::exception& failure) {
        log::error("Audio device: the {} could not be created ({})", utf8(auxInputTypeName(kind)),
                   failure.what());
        return;
    }
    if (!created) {
        return;
    }
    // Taken before the move, since created is empty afterwards; on both paths that reach
    // showWindow the slot owns the wrapper, so the pointer is still valid there.
    AuxInputWrapper* shown = created.get();
    try {
        if (!attach(kind, std::move(created))) {
            return;
        }
    } catch (const CAException&) {
        mAlerts.showSafeModeAlert();
    }
    shown->showWindow(mSender);
}

// The slot is emptied only after the engine let go of the input; when RemoveAuxInput throws, the
// wrapper stays. With no existing engine the wrapper is simply released.
void AuxInputSlots::remove(AuxInputKind kind) {
    if (mEngines.inSafeMode()) {
        mAlerts.showSafeModeAlert();
        return;
    }
    auto& kept = mWrappers[slot(kind)];
    if (!kept) {
        return;
    }
    try {
        if (KOAD* engine = mEngines.existingEngine()) {
            engine->RemoveAuxInput(kept->auxInput());
        }
    } catch (const CAException&) {
        mAlerts.showSafeModeAlert();
        return;
    }
    kept.reset();
}

std::optional<AuxInputKind> AuxInputSlots::kindOf(const KOAuxInput* input) const {
    for (const AuxInputKind kind : kAuxInputKinds) {
        // A null input never matches, whatever the slots hold.
        if (AuxInputWrapper* held = wrapper(kind); held && input && held->auxInput() == input) {
            return kind;
        }
    }
    return std::nullopt;
}

// Example: the engine lists a signal generator, then a file player, and a net receive wrapper is
// held that the engine does not list; the order becomes SignalGenerator, FilePlayer, NetReceive.
// Engine inputs these slots do not hold are skipped by kindOf.
QList<QVariantMap> AuxInputSlots::dictionaries() const {
    std::vector<AuxInputKind> order;
    if (const KOAD* engine = mEngines.existingEngine()) {
        for (const KOAuxInput* input : engine->AuxInputs()) {
            if (const std::optional<AuxInputKind> kind = kindOf(input)) {
                order.push_back(*kind);
            }
        }
    }
    for (const AuxInputKind kind : kAuxInputKinds) {
        if (wrapper(kind) != nullptr && std::ranges::find(order, kind) == order.end()) {
            order.push_back(kind);
        }
    }
    QList<QVariantMap> entries;
    for (const AuxInputKind kind : order) {
        entries.append(wrapper(kind)->dictionaryRepresentation());
    }
    return entries;
}

// Each entry stands alone: unknown type names are logged and skipped, a kind already held keeps
// its running input, and a factory error derived from std::exception or an input the engine
// refuses only drops that entry, so later entries are still tried.
void AuxInputSlots::restore(const QList<QVariantMap>& entries) {
    for (const QVariantMap& entry : entries) {
        const QString type = entry.value(text(AudioSettingsDictionary::kTypeKey)).toString();
        const std::optional<AuxInputKind> kind = auxInputKindForTypeName(type);
        if (!kind) {
            log::info("Audio settings: auxiliary input \"{}\" ignored", utf8(type));
            continue;
        }
        if (wrapper(*kind) != nullptr) {
            continue; // the one already running stays as it is
        }
        const auto& factory = mFactories[slot(*kind)];
        if (!factory.createWithDictionary) {
            log::warn("Audio settings: no {} in this program", utf8(type));
            continue;
        }
        try {
            std::unique_ptr<AuxInputWrapper> created = factory.createWithDictionary(entry);
            if (created && attach(*kind, std::move(created))) {
                log::info("{}", createdLogText(*kind));
            }
        } catch (const std::exception& failure) {
            log::warn("Audio settings: the {} was not restored ({})", utf8(type), failure.what());
        }
    }
}

// Only the wrappers go; the factories stay, so inputs can be added again afterwards.
void AuxInputSlots::releaseAll() {
    for (auto& held : mWrappers) {
        held.reset();
    }
}

} // namespace koru
