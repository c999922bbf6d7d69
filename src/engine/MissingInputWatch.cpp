/*
 * Tracks whether the registry's chosen sound system lists any non-virtual device with inputs, and
 * calls back when that answer flips. The constructor records the starting state without notifying,
 * then listens to the registry. Listener calls that arrive off the thread of m_context are posted
 * to it, so update() and m_changed run on the constructing thread. notice() builds the user-facing
 * text from the current state, the awaiting callback and the virtual input device's name.
 */
#include "engine/MissingInputWatch.h"

#include "platform/desktop/MainThread.h"

#include <QObject>
#include <QThread>

namespace koru {

using platform::AudioBackend;
using platform::AudioDeviceInfo;

MissingInputWatch::MissingInputWatch(platform::DeviceRegistry& registry,
                                     std::function<void()> changed, std::function<bool()> awaiting)
    : m_registry(registry), m_changed(std::move(changed)), m_awaiting(std::move(awaiting)),
      m_context(std::make_unique<QObject>()) {
    // Set before the listener exists, so the starting state can never trigger m_changed.
    m_missing = findMissing();
    m_listener = registry.addListListener([this] {
        // m_context was created in this constructor, so its thread is the one that built the
        // watch.
        if (QThread::currentThread() == m_context->thread())
            update();
        else
            platform::postToMainThread(m_context.get(), [this] { update(); });
    });
}

MissingInputWatch::~MissingInputWatch() {
    // Removed first in destruction, so the registry cannot call into a half-destroyed watch.
    m_registry.removeListener(m_listener);
}

QString MissingInputWatch::notice() const {
    if (!m_missing)
        return {};
    // A device that went away is waited for, never stood in for: saying the virtual input is
    // measured then would pass a silent outage off as a measurement.
    if (m_awaiting && m_awaiting())
        return QStringLiteral("No %1 input device found: KORU measures nothing until its input "
                              "device is back.")
            .arg(soundSystemTitle(m_registry.backend()));
    // If the registry has no entry for its virtual input, the text names "Virtual Input" instead.
    const auto fallback = m_registry.device(m_registry.virtualInputDevice());
    return QStringLiteral("No %1 input device found: KORU measures the %2.")
        .arg(soundSystemTitle(m_registry.backend()),
             fallback ? fallback->name : QStringLiteral("Virtual Input"));
}

QString MissingInputWatch::soundSystemTitle(AudioBackend backend) {
    switch (backend) {
    case AudioBackend::Pulse:
        return QStringLiteral("PulseAudio");
    case AudioBackend::Jack:
        return QStringLiteral("JACK");
    case AudioBackend::Alsa:
        return QStringLiteral("ALSA");
    case AudioBackend::Virtual:
        break;
    }
    return {};
}

// An empty device list counts as missing; only the virtual back-end is exempt.
bool MissingInputWatch::findMissing() const {
    if (m_registry.backend() == AudioBackend::Virtual)
        return false;
    // An output-only device leaves the engine on the virtual input all the same.
    for (const AudioDeviceInfo& device : m_registry.devices())
        if (!device.isVirtual() && device.hasInputs())
            return false;
    return true;
}

void MissingInputWatch::update() {
    const bool missing = findMissing();
    // Repeated list changes that leave the answer the same do not call m_changed.
    if (missing == m_missing)
        return;
    m_missing = missing;
    if (m_changed)
        m_changed();
}

} // namespace koru
