/*
 * Checks that VEBoolImageTransformer maps true to a 16 by 16 image with a mostly green centre,
 * maps false to one with a mostly red centre, leaves the corner transparent, and reports reverse
 * transformation as allowed.
 */
#include "utility/ui/VEBoolImageTransformer.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

TEST(VEBoolImageTransformer, GreenDotForYesRedDotForNo) {
    const VEBoolImageTransformer transformer;
    const QImage yes = transformer.transformedValue(true).value<QImage>();
    const QImage no = transformer.transformedValue(false).value<QImage>();
    ASSERT_EQ(yes.size(), QSize(16, 16));
    const QColor centreYes = yes.pixelColor(8, 8);
    const QColor centreNo = no.pixelColor(8, 8);
    // The factor of two tests which channel dominates, so antialiasing and the exact shade do not
    // matter.
    EXPECT_GT(centreYes.green(), 2 * centreYes.red());
    EXPECT_GT(centreNo.red(), 2 * centreNo.green());
    EXPECT_EQ(yes.pixelColor(0, 0).alpha(), 0) << "outside the dot stays clear";
    EXPECT_TRUE(transformer.allowsReverseTransformation());
}
