#pragma once

#include <cstdint>
#include <optional>

namespace koru::platform {

// Whether the X server counts a window as wholly covered by others. Toolkits do not ask for
// these reports, so a window under another one would go on drawing what nobody sees. Where a
// compositor keeps every window's picture off the screen, a window is never reported covered.
class X11WindowVisibility {
public:
    // Asks the server (on the program's xcb_connection_t) to report `window`'s visibility too,
    // keeping whatever else this connection asked of it; false without a connection or server.
    static bool watch(void* connection, std::uint32_t window);

    struct Change {
        std::uint32_t window;
        bool covered; // wholly; a window partly or not at all covered is not
    };
    // The report an xcb event (xcb_generic_event_t) carries, if it is one.
    static std::optional<Change> changeIn(const void* event);
};

} // namespace koru::platform
