#pragma once

#include <QKeySequence>

namespace koru {

// The desktop's own key for a standard command, or `fallback` where the desktop has none: plain
// X11 without a theme leaves several standard keys empty, and a command without a key there is
// a command the keyboard cannot reach.
QKeySequence standardShortcut(QKeySequence::StandardKey key, const QKeySequence& fallback);

// Full screen everywhere KORU offers it: the desktop's key, else F11.
QKeySequence fullScreenShortcut();

} // namespace koru
