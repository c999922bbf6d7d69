/*
 * Checks that fontAttributesDictionaryForSize sets the font's pixel size and the given colour.
 * Without a colour it falls back to VEColor::noBlueColor, whose components are pinned here at 0.2,
 * 0.7 and 0.9.
 */
#include "utility/ui/VETextAttributes.h"

#include "utility/ui/VEColor.h"

#include <gtest/gtest.h>

TEST(VETextAttributes, FontAttributesCarryTheSizeInPixelsAndTheColour) {
    const VETextAttributes red = VETextAttributes::fontAttributesDictionaryForSize(11, Qt::red);
    EXPECT_EQ(red.font.pixelSize(), 11);
    EXPECT_EQ(red.color, QColor(Qt::red));
    const VETextAttributes plain = VETextAttributes::fontAttributesDictionaryForSize(9);
    EXPECT_EQ(plain.font.pixelSize(), 9);
    EXPECT_EQ(plain.color, VEColor::noBlueColor());
    EXPECT_NEAR(plain.color.redF(), 0.2, 1e-4);
    EXPECT_NEAR(plain.color.greenF(), 0.7, 1e-4);
    EXPECT_NEAR(plain.color.blueF(), 0.9, 1e-4);
}
