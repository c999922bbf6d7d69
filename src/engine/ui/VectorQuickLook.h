#pragma once

#include <QPainterPath>

#include <cstdint>

namespace koru {

// A real vector as a path for a debugger's picture view: the elements spread over 1024 units
// across, each value scaled by 100 upward from 0.
template <typename Vector> QPainterPath debugQuickLookObject(const Vector& vector) {
    const std::uint64_t length = vector.length();
    QPainterPath path(QPointF(0.0, 0.0));
    for (std::uint64_t i = 0; i < length; ++i)
        path.lineTo(double(i) * 1024.0 / double(length), double(vector.data()[i]) * 100.0);
    return path;
}

} // namespace koru
