#pragma once

// The PulseAudio kind of PrivateSoundServer (a null sink "koru_null" and a 1 kHz sine source),
// with a look-up of the sine source in a device list. Header-only: the test programs that use it
// link the platform library for the registry.

#include "platform/audio/DeviceRegistry.h"
#include "support/PrivateSoundServer.h"
#include "support/TestSupport.h"

#include <cstdint>

namespace koru::test {

class PrivatePulseServer : public PrivateSoundServer {
public:
    PrivatePulseServer() : PrivateSoundServer(Kind::PulseAudio) {}

    static bool installed() { return PrivateSoundServer::installed(Kind::PulseAudio); }

    // The sine source, once `registry` lists it; 0 when it never does.
    static std::uint32_t sineSource(platform::DeviceRegistry& registry) {
        std::uint32_t found = 0;
        spinUntil(
            [&] {
                registry.refresh();
                for (const auto& info : registry.devices())
                    if (!info.isVirtual() && info.hasInputs() && info.uid.startsWith("pulse:") &&
                        info.name.contains(QStringLiteral("Sine"), Qt::CaseInsensitive))
                        found = info.id;
                return found != 0;
            },
            10000);
        return found;
    }
};

} // namespace koru::test
