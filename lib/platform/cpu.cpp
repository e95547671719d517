#include "platform/cpu.hpp"

#if QEV_HAVE_AVX2 && defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace qev::platform {

bool has_avx2() {
#if !QEV_HAVE_AVX2
    return false;
#elif defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    // Leaf 7's EBX bit 5, and the system saving the YMM registers (XCR0 bits
    // 1 and 2), which __builtin_cpu_supports checks too.
    static const bool avx2 = [] {
        int leaf1[4], leaf7[4];
        __cpuid(leaf1, 1);
        if ((leaf1[2] & (1 << 27)) == 0) return false;  // OSXSAVE
        if ((_xgetbv(0) & 6) != 6) return false;
        __cpuidex(leaf7, 7, 0);
        return (leaf7[1] & (1 << 5)) != 0;
    }();
    return avx2;
#endif
}

} // namespace qev::platform
