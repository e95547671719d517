// Compiler-specific constructs under names that every compiler the library
// may meet understands: GCC and Clang spell them one way, MSVC another. The
// rest of the library uses these names and never the constructs themselves.
#pragma once

// Whether the code is compiled for x86-64, where the AVX2 kernels exist.
#if defined(__x86_64__) || defined(_M_X64)
#define QEV_X86_64 1
#else
#define QEV_X86_64 0
#endif

#if defined(_MSC_VER) && !defined(__clang__)
// MSVC compiles AVX2 intrinsics anywhere and inlines on request.
#define QEV_TARGET_AVX2
#define QEV_ALWAYS_INLINE __forceinline
#else
// A function that uses AVX2 in a library otherwise built for the baseline
// instruction set. (The attribute belongs on a template's declaration: its
// instances take the one they were declared with.)
#define QEV_TARGET_AVX2 __attribute__((target("avx2")))
#define QEV_ALWAYS_INLINE __attribute__((always_inline)) inline
#endif

// Asks for the cache line at address p, which may lie past the end of an
// array: a prefetch never faults.
#if defined(__GNUC__)
#define QEV_PREFETCH(p) __builtin_prefetch(p)
#elif QEV_X86_64
#include <xmmintrin.h>
#define QEV_PREFETCH(p) _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0)
#else
#define QEV_PREFETCH(p) ((void)(p))
#endif

// std::atomic::wait of libstdc++ on Windows (MinGW-w64's GCC 12) can miss a
// notify_all and wait for ever (a plain wait and notify loop hangs under
// wine); where it does, a condition variable stands in for it.
#if defined(_WIN32) && defined(__GLIBCXX__)
#define QEV_ATOMIC_WAIT_HANGS 1
#else
#define QEV_ATOMIC_WAIT_HANGS 0
#endif
