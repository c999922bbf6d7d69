#pragma once

#include <QPoint>
#include <QRect>

namespace koru {

// Where a pop-up window of `frame` goes so that all of it can be reached: within the available
// area of the screen that holds `anchor` (the point it was opened from), else the primary
// screen's. Moved as little as possible; a frame larger than the area keeps its top-left corner
// in it.
QRect placedWithinScreen(QRect frame, const QPoint& anchor);
// `frame` moved as little as possible to lie within `area`; one larger than the area keeps its
// top-left corner in it.
QRect movedWithin(QRect frame, const QRect& area);

} // namespace koru
