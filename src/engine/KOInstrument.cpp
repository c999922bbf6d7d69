/*
 * Turns a failing status into a CAException, and warns when a channel choice that moves with the
 * engine's layout finds its channel gone.
 */
#include "engine/KOInstrument.h"

#include "engine/KOAD.h"
#include "platform/log/Log.h"
#include "zotools/CAException.h"

#include <fmt/format.h>

#include <string>

void KOInstrument::CheckStatus(OSStatus status) {
    if (status != noErr)
        throw CAException(status);
}

void KOInstrument::FollowChoice(KOChannelChoice& choice, std::uint32_t position,
                                std::uint32_t delta, const char* which) {
    // Taken before Follow moves the choice, so the warning names the channel as it was.
    const std::uint32_t before = choice.Index();
    if (!choice.Follow(position, std::int32_t(delta)))
        return;
    const auto* engine = dynamic_cast<const KOAD*>(Host());
    // A host that is not a KOAD gets a 1-based number: index 2 is logged as channel 3.
    const std::string what = engine ? engine->LeavingChannelDescription(before, position)
                                    : fmt::format("channel {}", before + 1);
    koru::log::warn("Instrument: the source of its {}channel ({}) left the engine; it reads "
                    "nothing and is shown as away until a channel is chosen again",
                    which, what);
}
