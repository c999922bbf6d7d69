#pragma once

// The build targets the x86-64 baseline, whose vectors are four floats wide. The loops of a
// spectrum (window, packing, magnitudes) run once per analysis over up to 65536 values and are
// limited by vector width; marked with KORU_WIDE_LOOP they are also compiled for AVX2 and
// AVX-512, and the loader picks the widest the processor runs. Loops the compiler vectorises
// poorly (the stride-two reads of interleaved complex values) are written once per width instead,
// as overloads marked KORU_WIDE_VERSION("avx512f") and KORU_WIDE_VERSION("avx2") beside an
// unmarked baseline one; the loader picks among those too.
//
// Every copy must give the same bits: AVX-512 brings fused multiply-add, which rounds a*b+c once
// instead of twice, so files that include this header are built with -ffp-contract=off.
//
// Only for functions with a plain loop: each marked function is called through the loader's
// choice and is never inlined. Sanitizer builds keep the baseline copy alone, since their run-time
// starts after the loader has resolved the choice.
#ifndef KORU_NO_FP_CONTRACT
#error "files with wide loops are built with -ffp-contract=off (see src/engine/CMakeLists.txt)"
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) &&                  \
    !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORU_WIDE_LOOP_OFF
#endif
#endif
#ifndef KORU_WIDE_LOOP_OFF
#define KORU_WIDE_LOOP [[gnu::target_clones("avx512f", "avx2", "default")]]
#define KORU_WIDE_VERSIONS 1
// The baseline overload of a versioned function is marked KORU_BASELINE_VERSION.
#define KORU_WIDE_VERSION(isa) __attribute__((target(isa)))
#define KORU_BASELINE_VERSION __attribute__((target("default")))
#endif
#endif

#ifndef KORU_WIDE_LOOP
#define KORU_WIDE_LOOP
#define KORU_WIDE_VERSIONS 0
#define KORU_BASELINE_VERSION
#endif
