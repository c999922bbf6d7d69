#pragma once

#include <cstdint>
#include <mutex>

namespace koru::platform {

// The one lock around FFTW's planner, which is not thread-safe. Executing a plan needs no lock.
std::mutex& fftwPlannerMutex();

// A real FFT of n samples (a power of two, at least 2) in the packed convention every caller's
// constants assume: the n samples are packed as n/2 complex values (real[k] = x[2k],
// imag[k] = x[2k+1]); forward yields twice the DFT with DC in real[0] and Nyquist in imag[0];
// inverse is unscaled, so forward then inverse gives 2n times the input.
//
// Construction allocates aligned work arrays and fetches cached plans (planned under the planner
// lock): never on the audio thread. forward() and inverse() neither allocate nor lock.
template <typename T> class PackedRealFFT {
public:
    explicit PackedRealFFT(std::uint32_t n);
    ~PackedRealFFT();
    PackedRealFFT(const PackedRealFFT&) = delete;
    PackedRealFFT& operator=(const PackedRealFFT&) = delete;

    std::uint32_t size() const { return mSize; }

    // n aligned samples that forward(real, imag) and forwardMagnitudes() transform; either may
    // overwrite them.
    T* input() { return mInput; }
    // n aligned samples: the output of inverse().
    T* samples() { return mSamples; }
    const T* samples() const { return mSamples; }

    // Transforms input() and writes the n/2 packed values into real and imag.
    void forward(T* real, T* imag) { forward(mInput, real, imag); }
    // Transforms n samples read from input, which is left as it is.
    void forward(const T* input, T* real, T* imag);
    // The magnitudes (squared ones when asked) of the first bins (at most n/2) packed values of
    // input()'s transform, bit for bit those of forward()'s result, read straight from the
    // transform's output without the packing pass.
    void forwardMagnitudes(T* magnitudes, std::uint32_t bins, bool squared);
    // Transforms the n/2 packed values into samples(); real and imag are only read.
    void inverse(const T* real, const T* imag);

private:
    // Runs the forward plan on input; returns FFTW's n/2 + 1 interleaved bins.
    void* transform(const T* input);

    std::uint32_t mSize;
    bool mInPlace;         // large float transforms run in place in mSpectrum
    T* mSamples = nullptr; // inverse output; the forward input when not in place
    T* mInput = nullptr;
    void* mSpectrum = nullptr; // n/2 + 1 interleaved complex values
    void* mForwardPlan = nullptr;
    void* mInversePlan = nullptr;
};

extern template class PackedRealFFT<float>;
extern template class PackedRealFFT<double>;

} // namespace koru::platform
