#pragma once

namespace koru {

// Answers every open question, panel and menu as cancelled, so that a quit asked for from
// outside (a signal) is not held by a window waiting for a click. Each one's own event loop
// returns once control is back in it. Answers whether anything was open. Main thread only.
bool closeModalWindows();

} // namespace koru
