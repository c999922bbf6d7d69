#include "PackedRealFFT.h"

#include "WideLoops.h"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace koru::platform {

namespace {

template <typename T> struct Fftw;

template <> struct Fftw<float> {
    using Complex = fftwf_complex;
    static void* allocate(std::size_t bytes) { return fftwf_malloc(bytes); }
    static void release(void* pointer) { fftwf_free(pointer); }
    static void* planForward(int n, float* in, Complex* out) {
        return fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    }
    static void* planInverse(int n, Complex* in, float* out) {
        return fftwf_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE);
    }
    static void forward(void* plan, float* in, Complex* out) {
        fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan), in, out);
    }
    static int alignmentOf(const float* pointer) {
        return fftwf_alignment_of(const_cast<float*>(pointer));
    }
    static void inverse(void* plan, Complex* in, float* out) {
        fftwf_execute_dft_c2r(static_cast<fftwf_plan>(plan), in, out);
    }
};

template <> struct Fftw<double> {
    using Complex = fftw_complex;
    static void* allocate(std::size_t bytes) { return fftw_malloc(bytes); }
    static void release(void* pointer) { fftw_free(pointer); }
    static void* planForward(int n, double* in, Complex* out) {
        return fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    }
    static void* planInverse(int n, Complex* in, double* out) {
        return fftw_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE);
    }
    static void forward(void* plan, double* in, Complex* out) {
        fftw_execute_dft_r2c(static_cast<fftw_plan>(plan), in, out);
    }
    static int alignmentOf(const double* pointer) {
        return fftw_alignment_of(const_cast<double*>(pointer));
    }
    static void inverse(void* plan, Complex* in, double* out) {
        fftw_execute_dft_c2r(static_cast<fftw_plan>(plan), in, out);
    }
};

// Twice FFTW's n/2 + 1 bins, split into halves, Nyquist's real part in imag[0]. (FFTW can write
// split halves itself, but its split-output plans are slower than this pass.)
void pack(const fftw_complex* spectrum, double* real, double* imag, std::uint32_t half) {
    real[0] = 2.0 * spectrum[0][0];
    imag[0] = 2.0 * spectrum[half][0];
    for (std::uint32_t k = 1; k < half; ++k) {
        real[k] = 2.0 * spectrum[k][0];
        imag[k] = 2.0 * spectrum[k][1];
    }
}

// The float passes read FFTW's interleaved output a vector at a time and split it with one
// shuffle per half, written once per vector width: the compiler's own vectorisation of these
// stride-two loops is several times slower.
typedef float Floats4 __attribute__((vector_size(16)));
typedef float Floats8 __attribute__((vector_size(32)));
typedef float Floats16 __attribute__((vector_size(64)));
template <int W> struct FloatVector;
template <> struct FloatVector<4> { using Type = Floats4; };
template <> struct FloatVector<8> { using Type = Floats8; };
template <> struct FloatVector<16> { using Type = Floats16; };

// Twice the real and imaginary parts of the W complex values from values[0] on.
template <int W>
[[gnu::always_inline]] inline void doubledParts(const float* values,
                                                typename FloatVector<W>::Type& real,
                                                typename FloatVector<W>::Type& imag) {
    typename FloatVector<W>::Type low;
    typename FloatVector<W>::Type high;
    __builtin_memcpy(&low, values, sizeof low);
    __builtin_memcpy(&high, values + W, sizeof high);
    if constexpr (W == 4) {
        real = __builtin_shufflevector(low, high, 0, 2, 4, 6);
        imag = __builtin_shufflevector(low, high, 1, 3, 5, 7);
    } else if constexpr (W == 8) {
        real = __builtin_shufflevector(low, high, 0, 2, 4, 6, 8, 10, 12, 14);
        imag = __builtin_shufflevector(low, high, 1, 3, 5, 7, 9, 11, 13, 15);
    } else {
        real = __builtin_shufflevector(low, high, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26,
                                       28, 30);
        imag = __builtin_shufflevector(low, high, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27,
                                       29, 31);
    }
    real = real * 2.0f;
    imag = imag * 2.0f;
}

// spectrum: FFTW's n/2 + 1 interleaved bins as floats.
template <int W>
[[gnu::always_inline]] inline void packBody(const float* spectrum, float* real, float* imag,
                                            std::uint32_t half) {
    std::uint32_t k = 0;
    for (; k + W <= half; k += W) {
        typename FloatVector<W>::Type re;
        typename FloatVector<W>::Type im;
        doubledParts<W>(spectrum + 2 * k, re, im);
        __builtin_memcpy(real + k, &re, sizeof re);
        __builtin_memcpy(imag + k, &im, sizeof im);
    }
    for (; k < half; ++k) {
        real[k] = 2.0f * spectrum[2 * k];
        imag[k] = 2.0f * spectrum[2 * k + 1];
    }
    real[0] = 2.0f * spectrum[0];
    imag[0] = 2.0f * spectrum[2 * half];
}

// The magnitudes (or their squares) of the first bins packed values, computed as a magnitude of
// the packed result is (re*re + im*im, then the root), so the bits are the same.
template <int W, bool Squared>
[[gnu::always_inline]] inline void magnitudesBody(const float* spectrum, float* out,
                                                  std::uint32_t bins, std::uint32_t half) {
    std::uint32_t k = 0;
    for (; k + W <= bins; k += W) {
        typename FloatVector<W>::Type re;
        typename FloatVector<W>::Type im;
        doubledParts<W>(spectrum + 2 * k, re, im);
        typename FloatVector<W>::Type power = re * re + im * im;
        if constexpr (!Squared) {
            for (int lane = 0; lane < W; ++lane)
                power[lane] = __builtin_sqrtf(power[lane]);
        }
        __builtin_memcpy(out + k, &power, sizeof power);
    }
    const auto magnitude = [](float re, float im) {
        const float power = re * re + im * im;
        return Squared ? power : __builtin_sqrtf(power);
    };
    for (; k < bins; ++k)
        out[k] = magnitude(2.0f * spectrum[2 * k], 2.0f * spectrum[2 * k + 1]);
    if (bins > 0)
        out[0] = magnitude(2.0f * spectrum[0], 2.0f * spectrum[2 * half]);
}

#if KORU_WIDE_VERSIONS
KORU_WIDE_VERSION("avx512f")
void pack(const float* spectrum, float* real, float* imag, std::uint32_t half) {
    packBody<16>(spectrum, real, imag, half);
}
KORU_WIDE_VERSION("avx2")
void pack(const float* spectrum, float* real, float* imag, std::uint32_t half) {
    packBody<8>(spectrum, real, imag, half);
}
KORU_WIDE_VERSION("avx512f")
void magnitudes(const float* spectrum, float* out, std::uint32_t bins, std::uint32_t half) {
    magnitudesBody<16, false>(spectrum, out, bins, half);
}
KORU_WIDE_VERSION("avx2")
void magnitudes(const float* spectrum, float* out, std::uint32_t bins, std::uint32_t half) {
    magnitudesBody<8, false>(spectrum, out, bins, half);
}
KORU_WIDE_VERSION("avx512f")
void squaredMagnitudes(const float* spectrum, float* out, std::uint32_t bins, std::uint32_t half) {
    magnitudesBody<16, true>(spectrum, out, bins, half);
}
KORU_WIDE_VERSION("avx2")
void squaredMagnitudes(const float* spectrum, float* out, std::uint32_t bins, std::uint32_t half) {
    magnitudesBody<8, true>(spectrum, out, bins, half);
}
#endif
KORU_BASELINE_VERSION
void pack(const float* spectrum, float* real, float* imag, std::uint32_t half) {
    packBody<4>(spectrum, real, imag, half);
}
KORU_BASELINE_VERSION
void magnitudes(const float* spectrum, float* out, std::uint32_t bins, std::uint32_t half) {
    magnitudesBody<4, false>(spectrum, out, bins, half);
}
KORU_BASELINE_VERSION
void squaredMagnitudes(const float* spectrum, float* out, std::uint32_t bins, std::uint32_t half) {
    magnitudesBody<4, true>(spectrum, out, bins, half);
}

void pack(const fftwf_complex* spectrum, float* real, float* imag, std::uint32_t half) {
    pack(&spectrum[0][0], real, imag, half);
}

// Double spectra are for offline work only; their magnitudes come the plain way.
void magnitudes(const fftw_complex* spectrum, double* out, std::uint32_t bins, std::uint32_t half,
                bool squared) {
    const auto magnitude = [squared](double re, double im) {
        const double power = re * re + im * im;
        return squared ? power : std::sqrt(power);
    };
    for (std::uint32_t k = 0; k < bins; ++k)
        out[k] = magnitude(2.0 * spectrum[k][0], 2.0 * spectrum[k][1]);
    if (bins > 0)
        out[0] = magnitude(2.0 * spectrum[0][0], 2.0 * spectrum[half][0]);
}

void magnitudes(const fftwf_complex* spectrum, float* out, std::uint32_t bins, std::uint32_t half,
                bool squared) {
    if (squared)
        squaredMagnitudes(&spectrum[0][0], out, bins, half);
    else
        magnitudes(&spectrum[0][0], out, bins, half);
}

// FFTW's in-place float plans win from 32768 points on and lose below: a windowed spectrum runs
// in 0.97 and 0.88 of a bare out-of-place transform's time at 65536 and 32768 points in place,
// against 1.07 and 1.05 out of place, but takes twice its time at 8192. Double transforms are
// offline work and keep one layout.
template <typename T> bool transformsInPlace(std::uint32_t n) {
    return std::is_same_v<T, float> && n >= 32768;
}

struct PlanPair {
    void* forward = nullptr;
    void* inverse = nullptr;
};

// Plans live as long as the process: there are few sizes, and executing a shared plan is
// thread-safe. They are made on the arrays of the first transform of their size; later ones
// execute them on their own arrays, which FFTW's allocator aligns the same way.
template <typename T> PlanPair cachedPlans(std::uint32_t n, T* input, T* samples, void* spectrum) {
    // Never destroyed, like the plans it holds: nothing may run them after the map is gone.
    static auto& plans = *new std::map<std::uint32_t, PlanPair>; // guarded by fftwPlannerMutex()
    const std::scoped_lock lock(fftwPlannerMutex());
    auto found = plans.find(n);
    if (found != plans.end())
        return found->second;
    auto* complex = static_cast<typename Fftw<T>::Complex*>(spectrum);
    const PlanPair made{Fftw<T>::planForward(int(n), input, complex),
                        Fftw<T>::planInverse(int(n), complex, samples)};
    if (!made.forward || !made.inverse)
        throw std::runtime_error("FFTW could not plan a real transform");
    plans.emplace(n, made);
    return made;
}

} // namespace

std::mutex& fftwPlannerMutex() {
    static auto* mutex = new std::mutex; // never destroyed, like the plans it guards
    return *mutex;
}

template <typename T>
PackedRealFFT<T>::PackedRealFFT(std::uint32_t n) : mSize(n), mInPlace(transformsInPlace<T>(n)) {
    if (n < 2 || !std::has_single_bit(n))
        throw std::invalid_argument("real FFT size must be a power of two of at least 2");
    using Complex = typename Fftw<T>::Complex;
    mSamples = static_cast<T*>(Fftw<T>::allocate(sizeof(T) * n));
    mSpectrum = Fftw<T>::allocate(sizeof(Complex) * (n / 2 + 1));
    if (!mSamples || !mSpectrum) {
        Fftw<T>::release(mSamples);
        Fftw<T>::release(mSpectrum);
        throw std::bad_alloc();
    }
    // In place, the transform's input is the first n values of its output array.
    mInput = mInPlace ? static_cast<T*>(mSpectrum) : mSamples;
    std::fill(mSamples, mSamples + n, T(0));
    if (mInPlace)
        std::fill(mInput, mInput + n, T(0));
    try {
        const PlanPair plans = cachedPlans<T>(n, mInput, mSamples, mSpectrum);
        mForwardPlan = plans.forward;
        mInversePlan = plans.inverse;
    } catch (...) {
        Fftw<T>::release(mSamples);
        Fftw<T>::release(mSpectrum);
        throw;
    }
}

template <typename T> PackedRealFFT<T>::~PackedRealFFT() {
    Fftw<T>::release(mSamples);
    Fftw<T>::release(mSpectrum);
}

template <typename T> void* PackedRealFFT<T>::transform(const T* input) {
    // An out-of-place plan reads the caller's samples where they lie, which it leaves untouched,
    // when they share the SIMD alignment of the arrays it was made for; otherwise, and always in
    // place, they are copied into the plan's input first.
    if (input != mInput &&
        (mInPlace || Fftw<T>::alignmentOf(input) != Fftw<T>::alignmentOf(mInput))) {
        std::copy(input, input + mSize, mInput);
        input = mInput;
    }
    auto* spectrum = static_cast<typename Fftw<T>::Complex*>(mSpectrum);
    Fftw<T>::forward(mForwardPlan, const_cast<T*>(input), spectrum);
    return spectrum;
}

template <typename T> void PackedRealFFT<T>::forward(const T* input, T* real, T* imag) {
    auto* spectrum = static_cast<typename Fftw<T>::Complex*>(transform(input));
    pack(spectrum, real, imag, mSize / 2);
}

template <typename T>
void PackedRealFFT<T>::forwardMagnitudes(T* out, std::uint32_t bins, bool squared) {
    auto* spectrum = static_cast<typename Fftw<T>::Complex*>(transform(mInput));
    const std::uint32_t half = mSize / 2;
    magnitudes(spectrum, out, std::min(bins, half), half, squared);
}

template <typename T> void PackedRealFFT<T>::inverse(const T* real, const T* imag) {
    auto* spectrum = static_cast<typename Fftw<T>::Complex*>(mSpectrum);
    const std::uint32_t half = mSize / 2;
    spectrum[0][0] = real[0];
    spectrum[0][1] = T(0);
    for (std::uint32_t k = 1; k < half; ++k) {
        spectrum[k][0] = real[k];
        spectrum[k][1] = imag[k];
    }
    spectrum[half][0] = imag[0];
    spectrum[half][1] = T(0);
    // c2r overwrites its input; the spectrum array is scratch, so that is fine.
    Fftw<T>::inverse(mInversePlan, spectrum, mSamples);
}

template class PackedRealFFT<float>;
template class PackedRealFFT<double>;

} // namespace koru::platform
