#pragma once

#include "platform/audio/AudioBackend.h"
#include "platform/audio/DeviceRegistry.h"

#include <QString>

#include <functional>
#include <memory>

class QObject;

namespace koru {

// Whether the sound system chosen for the run offers any input device of its own. Without one
// the engine falls back to the virtual input, which reads like a working device: the settings
// window and the log say so instead. The virtual back-end is chosen to have none, so it never
// counts as missing.
class MissingInputWatch {
public:
    // `changed` runs on the thread that built the watch (the main thread) each time missing()
    // flips, never for the state found at construction.
    // `awaiting` tells whether the engine keeps waiting for the device the user chose (it then
    // measures nothing, not the virtual input); none means it never does.
    MissingInputWatch(platform::DeviceRegistry& registry, std::function<void()> changed,
                      std::function<bool()> awaiting = {});
    ~MissingInputWatch();
    MissingInputWatch(const MissingInputWatch&) = delete;
    MissingInputWatch& operator=(const MissingInputWatch&) = delete;

    bool missing() const { return m_missing; }
    // "No JACK input device found: KORU measures the Virtual Input." (or, while the engine waits
    // for the user's device, that it measures nothing until it is back); empty when not missing.
    QString notice() const;

    // The sound system as its users call it: "PulseAudio", "JACK", "ALSA"; empty for virtual.
    static QString soundSystemTitle(platform::AudioBackend backend);

private:
    bool findMissing() const;
    void update();

    platform::DeviceRegistry& m_registry;
    std::function<void()> m_changed;
    std::function<bool()> m_awaiting;
    bool m_missing = false;
    // Changes heard on another thread wait for this object's thread; they die with it.
    std::unique_ptr<QObject> m_context;
    platform::DeviceRegistry::ListenerId m_listener = 0;
};

} // namespace koru
