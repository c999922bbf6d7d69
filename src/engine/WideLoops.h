#pragma once

// The build targets the x86-64 baseline, whose vectors are four floats wide. The loops of a
// spectrum (window, packing, magnitudes) run once per analysis over up to 65536 values and are
// limited by vector width; marked with KORU_WIDE_LOOP they are also compiled for AVX2, and the
// loader picks the widest the processor runs. The AVX2 copy uses no fused multiply-add, so both
// copies round every operation alike and give the same bits.
//
// Only for functions with a plain loop: each marked function is called through the loader's
// choice and is never inlined. Sanitizer builds keep one copy, since their run-time starts after
// the loader has resolved the choice.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) &&                  \
    !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORU_WIDE_LOOP_OFF
#endif
#endif
#ifndef KORU_WIDE_LOOP_OFF
#define KORU_WIDE_LOOP [[gnu::target_clones("avx2", "default")]]
#endif
#endif

#ifndef KORU_WIDE_LOOP
#define KORU_WIDE_LOOP
#endif
