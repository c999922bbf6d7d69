/*
 * Asks the X server, through xcb, to send visibility reports for one window, and picks those
 * reports out of the event stream. watch() adds the visibility bit to the mask this connection
 * already holds on the window, and changeIn() turns a matching event into a Change; built without
 * xcb, both report nothing.
 */
#include "platform/desktop/X11WindowVisibility.h"

#ifdef KORU_HAVE_XCB
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#endif

namespace koru::platform {

bool X11WindowVisibility::watch(void* connection, std::uint32_t window) {
#ifdef KORU_HAVE_XCB
    if (connection == nullptr || window == 0)
        return false;
    auto* xcb = static_cast<xcb_connection_t*>(connection);
    // An event mask is the connection's own: read it first so the toolkit's choices stay.
    const std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(xcb, xcb_get_window_attributes(xcb, window), nullptr),
        &std::free);
    if (!attributes)
        return false;
    // The mask is rewritten and flushed only when the bit is missing, so watching the same window
    // again sends nothing to the server.
    if ((attributes->your_event_mask & XCB_EVENT_MASK_VISIBILITY_CHANGE) == 0) {
        const std::uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_VISIBILITY_CHANGE;
        xcb_change_window_attributes(xcb, window, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(xcb);
    }
    return true;
#else
    (void)connection;
    (void)window;
    return false;
#endif
}

std::optional<X11WindowVisibility::Change> X11WindowVisibility::changeIn(const void* event) {
#ifdef KORU_HAVE_XCB
    if (event == nullptr)
        return std::nullopt;
    const auto* generic = static_cast<const xcb_generic_event_t*>(event);
    // The top bit of response_type marks an event sent by another client; masking it off lets
    // those reports count too.
    if ((generic->response_type & 0x7f) != XCB_VISIBILITY_NOTIFY)
        return std::nullopt;
    const auto* visibility = static_cast<const xcb_visibility_notify_event_t*>(event);
    return Change{visibility->window, visibility->state == XCB_VISIBILITY_FULLY_OBSCURED};
#else
    (void)event;
    return std::nullopt;
#endif
}

} // namespace koru::platform
