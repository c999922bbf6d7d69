/*
 * Keeps a process-wide list of audio unit factories keyed by type, subtype and manufacturer. add
 * appends under the mutex; open and has look up the first matching entry under that same mutex,
 * and open then runs the factory after releasing it.
 */
#include "platform/audio/AudioComponentRegistry.h"

namespace koru::platform {

AudioComponentRegistry& AudioComponentRegistry::shared() {
    static AudioComponentRegistry* registry = new AudioComponentRegistry; // never destroyed
    return *registry;
}

void AudioComponentRegistry::add(std::uint32_t type, std::uint32_t subtype,
                                 std::uint32_t manufacturer, Factory factory) {
    std::lock_guard lock(m_mutex);
    // Appended in call order, so when two entries both fit a description, the one added first wins
    // in match.
    m_components.push_back({type, subtype, manufacturer, std::move(factory)});
}

const AudioComponentRegistry::Component*
AudioComponentRegistry::match(const AudioComponentDescription& d) const {
    const auto fits = [](std::uint32_t wanted, std::uint32_t have) {
        // A zero in the description is a wildcard: a description of type 5 with subtype and
        // manufacturer 0 fits every component of type 5.
        return wanted == 0 || wanted == have;
    };
    for (const Component& c : m_components) {
        if (fits(d.componentType, c.type) && fits(d.componentSubType, c.subtype) &&
            fits(d.componentManufacturer, c.manufacturer))
            return &c;
    }
    return nullptr;
}

std::unique_ptr<AudioUnitInstance>
AudioComponentRegistry::open(const AudioComponentDescription& description) const {
    Factory factory;
    {
        std::lock_guard lock(m_mutex);
        const Component* c = match(description);
        if (!c)
            return nullptr;
        // Copied out so the factory runs without the lock; a factory that itself calls add or open
        // would otherwise deadlock on the non-recursive mutex.
        factory = c->factory;
    }
    return factory();
}

bool AudioComponentRegistry::has(const AudioComponentDescription& description) const {
    std::lock_guard lock(m_mutex);
    return match(description) != nullptr;
}

} // namespace koru::platform
