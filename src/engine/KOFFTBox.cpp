/*
 * Holds one packed real FFT plan of a power-of-two size with its window and a complex work buffer,
 * all rebuilt together by Setup. Forward windows the caller's samples in place and transforms them
 * into the work buffer. The magnitude paths window into the plan's own input instead and leave the
 * caller's samples alone. Inverse returns a fresh copy of the time samples.
 */
#include "KOFFTBox.h"

#include "WideLoops.h"

#include <bit>
#include <cstring>

namespace {

KORU_WIDE_LOOP void applyWindow(float* x, const float* w, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i)
        x[i] *= w[i];
}

// destination must not overlap x or w; __restrict lets the loop assume it.
KORU_WIDE_LOOP void windowedCopy(float* __restrict destination, const float* __restrict x,
                                 const float* __restrict w, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i)
        destination[i] = x[i] * w[i];
}

} // namespace

KOFFTBox::KOFFTBox(std::uint32_t size, std::uint32_t windowType) {
    Setup(size, windowType);
}

void KOFFTBox::Setup(std::uint32_t size, std::uint32_t windowType) {
    // Everything new is built before anything is replaced, so a failure leaves the box as it was.
    auto fft = std::make_unique<koru::platform::PackedRealFFT<float>>(size);
    const std::uint32_t type = mWindow ? mWindow->Type() : windowType;
    auto window = std::make_unique<KOFFTWindow>(size, type);
    auto work = std::make_unique<KOComplexBuffer>(size);

    mSize = size;
    mFFT = std::move(fft);
    mWindow = std::move(window);
    mWork = std::move(work);
    // This is the exact log2 for a power of two: size 1024 gives 1023, which has 22 leading zeros,
    // so 32 - 22 = 10.
    mLog2Size = 32 - std::uint32_t(std::countl_zero(size - 1));
    mScale = 2.0f / float(size);
    mHalfSize = size / 2;
}

void KOFFTBox::SetWindowType(std::uint32_t type) {
    mWindow = std::make_unique<KOFFTWindow>(mSize, type);
}

KOComplexBuffer& KOFFTBox::Forward(KOFloatBuffer& input) {
    float* x = input.Data();
    applyWindow(x, mWindow->Data(), mSize);
    // Setup swaps mWork for a new buffer, so the returned reference does not outlive the next
    // Setup.
    mFFT->forward(x, mWork->Real().Data(), mWork->Imag().Data());
    return *mWork;
}

void KOFFTBox::ForwardMagnitudes(const KOFloatBuffer& input, KOFloatBuffer& magnitudes,
                                 std::uint32_t bins, bool squared) {
    windowedCopy(mFFT->input(), input.Data(), mWindow->Data(), mSize);
    ForwardWindowedMagnitudes(magnitudes, bins, squared);
}

void KOFFTBox::ForwardWindowedMagnitudes(KOFloatBuffer& magnitudes, std::uint32_t bins,
                                         bool squared) {
    mFFT->forwardMagnitudes(magnitudes.Data(), bins, squared);
    magnitudes.SetDecibel(false);
}

std::unique_ptr<KOFloatBuffer> KOFFTBox::Inverse(KOComplexBuffer& spectrum) {
    float* re = spectrum.Real().Data();
    float* im = spectrum.Imag().Data();
    mFFT->inverse(re, im);
    const float* y = mFFT->samples();
    // Even samples go to Real and odd ones to Imag: for size 8, Real receives y0, y2, y4, y6 and
    // Imag receives y1, y3, y5, y7.
    for (std::uint32_t k = 0; k < mHalfSize; ++k) {
        re[k] = y[2 * k];
        im[k] = y[2 * k + 1];
    }
    auto result = std::make_unique<KOFloatBuffer>(mSize);
    std::memcpy(result->Data(), y, sizeof(float) * mSize);
    return result;
}
