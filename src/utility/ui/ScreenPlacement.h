#pragma once

#include <QPoint>
#include <QRect>

class QWidget;

namespace koru {

// Where a pop-up window of `frame` goes so that all of it can be reached: within the available
// area of the screen that holds `anchor` (the point it was opened from), else the primary
// screen's. Moved as little as possible; a frame larger than the area keeps its top-left corner
// in it.
QRect placedWithinScreen(QRect frame, const QPoint& anchor);
// `frame` moved as little as possible to lie within `area`; one larger than the area keeps its
// top-left corner in it.
QRect movedWithin(QRect frame, const QRect& area);
// Puts a window wholly on a screen as it opens: centred over `owner` when that is shown (a notice
// over the window it belongs to), else where it is; within the available area of the screen that
// holds its centre, shrunk to fit as far as its least size lets it. Its decorations count where
// the window system has told them.
void placeWindowOnScreen(QWidget& window, const QWidget* owner = nullptr);

} // namespace koru
