#include "platform/cpu.hpp"

#if QEV_HAVE_AVX2
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace qev::platform {

#if QEV_HAVE_AVX2
namespace {

struct cpuid_registers {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

cpuid_registers cpuid(unsigned leaf, unsigned subleaf) {
    cpuid_registers r;
#if defined(_MSC_VER) && !defined(__clang__)
    int words[4];
    __cpuidex(words, static_cast<int>(leaf), static_cast<int>(subleaf));
    r = {static_cast<unsigned>(words[0]), static_cast<unsigned>(words[1]),
         static_cast<unsigned>(words[2]), static_cast<unsigned>(words[3])};
#else
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#endif
    return r;
}

// The register state the system saves on a context switch (XCR0).
unsigned long long saved_state() {
#if defined(_MSC_VER) && !defined(__clang__)
    return _xgetbv(0);
#else
    unsigned low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<unsigned long long>(high) << 32) | low;
#endif
}

} // namespace
#endif

// Asked of the processor itself rather than through __builtin_cpu_supports,
// which reads a table that the compiler's runtime library fills in: zig's
// leaves it empty, and a wheel built with zig then never ran its AVX2 kernels.
bool has_avx2() {
#if !QEV_HAVE_AVX2
    return false;
#else
    static const bool avx2 = [] {
        if (cpuid(0, 0).eax < 7) return false;
        constexpr unsigned osxsave = 1u << 27, avx = 1u << 28, avx2_bit = 1u << 5;
        constexpr unsigned long long sse_and_avx_state = 6;
        const cpuid_registers features = cpuid(1, 0);
        if ((features.ecx & (osxsave | avx)) != (osxsave | avx)) return false;
        if ((saved_state() & sse_and_avx_state) != sse_and_avx_state) return false;
        return (cpuid(7, 0).ebx & avx2_bit) != 0;
    }();
    return avx2;
#endif
}

} // namespace qev::platform
