#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace koru::platform {

// The 80-bit IEEE extended number AIFF and AIFC headers carry the sample rate in, big-endian:
// sign and 15-bit exponent, then a 64-bit mantissa with an explicit integer bit. Zero for a rate
// that is not a positive finite number.
inline std::array<unsigned char, 10> aiffExtended(double value) {
    std::array<unsigned char, 10> out{};
    if (!(value > 0.0) || !std::isfinite(value))
        return out;
    int exponent = 0;
    const double fraction = std::frexp(value, &exponent); // value = fraction · 2^exponent
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 64));
    const auto biased = static_cast<std::uint32_t>(exponent - 1 + 16383);
    out[0] = static_cast<unsigned char>(biased >> 8);
    out[1] = static_cast<unsigned char>(biased);
    for (int i = 0; i < 8; ++i)
        out[2 + i] = static_cast<unsigned char>(mantissa >> (56 - 8 * i));
    return out;
}

} // namespace koru::platform
