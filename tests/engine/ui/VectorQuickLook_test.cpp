/*
 * Checks, for each of the two real vector types in the typed suite, that the debug quick-look path
 * built from the values 0.5 and -1 has three elements, the third at (512, -100).
 */
#include "engine/SDDoubleFloatVector.h"
#include "engine/SDFloatVector.h"
#include "engine/ui/VectorQuickLook.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

template <typename Vector> class RealVectorTest : public ::testing::Test {
protected:
    using T = typename Vector::value_type;
    // Wraps the values' data pointer and count in a new shared vector of the fixture's type.
    static std::shared_ptr<Vector> of(const std::vector<T>& values) {
        return std::make_shared<Vector>(values.data(), values.size());
    }
};

using RealVectorTypes = ::testing::Types<SDFloatVector, SDDoubleFloatVector>;
TYPED_TEST_SUITE(RealVectorTest, RealVectorTypes);

} // namespace

TYPED_TEST(RealVectorTest, QuickLookPathRunsOverTheElements) {
    const auto path = koru::debugQuickLookObject(*TestFixture::of({0.5, -1}));
    ASSERT_EQ(path.elementCount(), 3);
    EXPECT_EQ(QPointF(path.elementAt(2)), QPointF(512, -100));
}
