/*
 * Picks keyboard shortcuts: the platform's standard sequence for a command when it defines one,
 * otherwise the given fallback, with F11 as the fallback for full screen.
 */
#include "utility/ui/StandardShortcut.h"

namespace koru {

QKeySequence standardShortcut(QKeySequence::StandardKey key, const QKeySequence& fallback) {
    const QKeySequence desktop(key);
    return desktop.isEmpty() ? fallback : desktop;
}

QKeySequence fullScreenShortcut() {
    return standardShortcut(QKeySequence::FullScreen, QKeySequence(Qt::Key_F11));
}

} // namespace koru
