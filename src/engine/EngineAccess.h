#pragma once

#include "engine/KOAD.h"

namespace koru {

// How the audio device's parts reach the engine without holding it: the device switcher owns
// the engine and is the one implementation. Main thread only.
class EngineAccess {
public:
    virtual ~EngineAccess() = default;
    // Built on the default input when missing; null only when not even the virtual input could
    // be opened.
    virtual KOAD* engine() = 0;
    // The engine as it is, never built here.
    virtual KOAD* existingEngine() const = 0;

    bool inSafeMode() const {
        const KOAD* current = existingEngine();
        return current != nullptr && current->InSafeMode();
    }
};

} // namespace koru
