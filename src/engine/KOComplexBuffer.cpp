/*
 * Derives per-element squared magnitudes, magnitudes and phases from the real and imaginary halves
 * into a caller's float buffer. The whole-buffer forms pass the full length to the counted forms,
 * which cap the count at that length. Both magnitude forms clear the destination's decibel flag;
 * Phases leaves it as it is.
 */
#include "KOComplexBuffer.h"

#include "WideLoops.h"

#include <algorithm>
#include <cmath>

namespace {

KORU_WIDE_LOOP void squaredMagnitudes(const float* re, const float* im, float* out,
                                      std::uint32_t count) {
    for (std::uint32_t k = 0; k < count; ++k)
        out[k] = re[k] * re[k] + im[k] * im[k];
}

// Built without errno handling (see CMakeLists.txt), so this loop vectorises.
KORU_WIDE_LOOP void magnitudes(const float* re, const float* im, float* out, std::uint32_t count) {
    for (std::uint32_t k = 0; k < count; ++k)
        out[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
}

} // namespace

// mSplit points into the data of mReal and mImag, so those two must be built first, as their
// declaration order ensures.
KOComplexBuffer::KOComplexBuffer(std::uint32_t length)
    : KOBuffer(length), mReal(length), mImag(length), mSplit{mReal.Data(), mImag.Data()} {}

void KOComplexBuffer::SquaredMagnitudes(KOFloatBuffer& destination) const {
    SquaredMagnitudes(destination, mLength);
}

void KOComplexBuffer::Magnitudes(KOFloatBuffer& destination) const {
    Magnitudes(destination, mLength);
}

void KOComplexBuffer::SquaredMagnitudes(KOFloatBuffer& destination, std::uint32_t count) const {
    // With re 3 and im 4, the squared magnitude is 25 and the magnitude is 5.
    squaredMagnitudes(mReal.Data(), mImag.Data(), destination.Data(), std::min(count, mLength));
    destination.SetDecibel(false);
}

void KOComplexBuffer::Magnitudes(KOFloatBuffer& destination, std::uint32_t count) const {
    magnitudes(mReal.Data(), mImag.Data(), destination.Data(), std::min(count, mLength));
    destination.SetDecibel(false);
}

void KOComplexBuffer::Phases(KOFloatBuffer& destination) const {
    const float* re = mReal.Data();
    const float* im = mImag.Data();
    float* out = destination.Data();
    // atan2 answers in [−π, π] and gives 0 for a zero element.
    for (std::uint32_t k = 0; k < mLength; ++k)
        out[k] = std::atan2(im[k], re[k]);
}

void KOComplexBuffer::Clear() {
    mReal.Clear();
    mImag.Clear();
}
