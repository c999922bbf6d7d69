#include "DesktopSession.h"

#include "platform/desktop/X11WindowVisibility.h"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace {

using koru::platform::X11WindowVisibility;
using namespace koru::test;

using Event = std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>;

// The next visibility report for `window`; none once the server has nothing more to say.
std::optional<X11WindowVisibility::Change> nextChange(xcb_connection_t* connection,
                                                      xcb_window_t window) {
    // A round trip: every event the server sent before its reply is queued by then.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    while (Event event{xcb_poll_for_queued_event(connection), &std::free}) {
        if (const auto change = X11WindowVisibility::changeIn(event.get())) {
            if (change->window == window)
                return change;
        }
    }
    return std::nullopt;
}

// A window asked to report its visibility is told when another window covers it wholly and when
// it is seen again; a window covered in part is not covered. What the connection asked of the
// window before stays asked.
TEST(X11WindowVisibility, AWindowHearsWhenItIsWhollyCoveredAndSeenAgain) {
    VirtualDisplay display;
    if (!display.started())
        GTEST_SKIP() << "Xvfb could not be started";
    xcb_connection_t* connection = xcb_connect(display.name().toLatin1().constData(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const auto makeWindow = [&](std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                                std::uint32_t events) {
        const xcb_window_t window = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, x, y, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                          &events);
        return window;
    };
    const xcb_window_t watched = makeWindow(100, 100, 400, 300, XCB_EVENT_MASK_EXPOSURE);
    ASSERT_TRUE(X11WindowVisibility::watch(connection, watched));
    {
        const std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> kept(
            xcb_get_window_attributes_reply(
                connection, xcb_get_window_attributes(connection, watched), nullptr),
            &std::free);
        ASSERT_TRUE(kept);
        EXPECT_NE(kept->your_event_mask & XCB_EVENT_MASK_EXPOSURE, 0u);
        EXPECT_NE(kept->your_event_mask & XCB_EVENT_MASK_VISIBILITY_CHANGE, 0u);
    }
    xcb_map_window(connection, watched);
    auto change = nextChange(connection, watched);
    ASSERT_TRUE(change.has_value());
    EXPECT_FALSE(change->covered) << "mapped alone";

    const xcb_window_t part = makeWindow(50, 50, 200, 200, 0);
    xcb_map_window(connection, part);
    change = nextChange(connection, watched);
    ASSERT_TRUE(change.has_value());
    EXPECT_FALSE(change->covered) << "a corner covered";

    const xcb_window_t whole = makeWindow(0, 0, 800, 600, 0);
    xcb_map_window(connection, whole);
    change = nextChange(connection, watched);
    ASSERT_TRUE(change.has_value());
    EXPECT_TRUE(change->covered);

    xcb_unmap_window(connection, whole);
    change = nextChange(connection, watched);
    ASSERT_TRUE(change.has_value());
    EXPECT_FALSE(change->covered) << "seen again";

    EXPECT_FALSE(X11WindowVisibility::changeIn(nullptr).has_value());
    EXPECT_FALSE(X11WindowVisibility::watch(nullptr, watched));
    xcb_disconnect(connection);
}

} // namespace
