#pragma once

#include <QColor>
#include <QFont>

// What a view draws a text with: the font and the foreground colour.
struct VETextAttributes {
    QFont font;
    QColor color;

    // The system font at `size` logical pixels (one point of the plots is one pixel) and the
    // colour.
    static VETextAttributes fontAttributesDictionaryForSize(double size, const QColor& color);
    static VETextAttributes fontAttributesDictionaryForSize(double size);
};
