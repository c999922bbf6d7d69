/*
 * Builds text attributes from the system's general font at a pixel size, with a given colour or,
 * in the short form, the plots' default text colour.
 */
#include "utility/ui/VETextAttributes.h"

#include "utility/ui/VEColor.h"

#include <QFontDatabase>

#include <algorithm>
#include <cmath>

VETextAttributes VETextAttributes::fontAttributesDictionaryForSize(double size,
                                                                   const QColor& color) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // The size is rounded, with 1 as the floor because setPixelSize needs a positive size; for
    // example, 0.4 gives 1 and 12.6 gives 13.
    font.setPixelSize(std::max(1, int(std::lround(size))));
    return {font, color};
}

VETextAttributes VETextAttributes::fontAttributesDictionaryForSize(double size) {
    return fontAttributesDictionaryForSize(size, VEColor::noBlueColor());
}
