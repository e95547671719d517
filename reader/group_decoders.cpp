#include "group_decoders.hpp"

#include <cstdlib>

#include <immintrin.h>

namespace qev {

std::size_t decode_groups_scalar(const std::uint8_t* lut, std::size_t group,
                                 std::size_t group_end, const std::uint8_t*& src,
                                 const std::uint8_t* src_end, std::int32_t* pixels,
                                 std::size_t width) {
    auto* p = reinterpret_cast<std::uint32_t*>(pixels);
    for (; group < group_end; ++group) {
        unsigned codes = lut[group];
        if (group_shapes[codes].length > static_cast<std::size_t>(src_end - src)) break;
        const std::size_t first = width + 1 + 4 * group;
        for (std::size_t i = first; i < first + 4; ++i, codes >>= 2) {
            decode_one_pixel(codes & 3, src, p, i, width);
        }
    }
    return group;
}

// The prediction restated so that it vectorises. With the flat index i and
// r[i] = P[i] - P[i - width] (how much a pixel differs from the one above),
// P[i] = P[i-1] + P[i-width] - P[i-width-1] + d[i] becomes
//     r[i] = r[i-1] + d[i]   (a running sum of the differences) and
//     P[i] = P[i-width] + r[i].
// Both hold modulo 2^32, so results are bit-identical to the plain loop. Four
// lanes need width >= 4, so that P[i-width] of every lane is already decoded.
__attribute__((target("avx2"))) std::size_t
decode_groups_avx2(const std::uint8_t* lut, std::size_t group, std::size_t group_end,
                   const std::uint8_t*& src, const std::uint8_t* src_end,
                   std::int32_t* pixels, std::size_t width) {
    if (width >= 4 && group < group_end) {
        std::size_t i = width + 1 + 4 * group;
        const auto* p = reinterpret_cast<const std::uint32_t*>(pixels);
        __m128i running = _mm_set1_epi32(static_cast<int>(p[i - 1] - p[i - 1 - width]));
        // A group takes at most 16 bytes, and the load always reads 16.
        while (group < group_end && src_end - src >= 16) {
            const group_shape& shape = group_shapes[lut[group]];
            const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
            const __m128i placed = _mm_shuffle_epi8(
                raw, _mm_load_si128(reinterpret_cast<const __m128i*>(shape.shuffle.data())));
            __m128i d = _mm_srav_epi32(
                placed, _mm_load_si128(reinterpret_cast<const __m128i*>(shape.shift.data())));
            d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
            d = _mm_add_epi32(d, _mm_slli_si128(d, 8));
            running = _mm_add_epi32(running, d);
            const __m128i above =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + i - width));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + i),
                             _mm_add_epi32(above, running));
            running = _mm_shuffle_epi32(running, 0xFF);
            src += shape.length;
            i += 4;
            ++group;
        }
    }
    return decode_groups_scalar(lut, group, group_end, src, src_end, pixels, width);
}

group_decoder select_group_decoder() {
    const char* force = std::getenv("LIBQEV_FORCE_SCALAR");
    if (force != nullptr && *force != '\0' && !(force[0] == '0' && force[1] == '\0')) {
        return decode_groups_scalar;
    }
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    return has_avx2 ? decode_groups_avx2 : decode_groups_scalar;
}

} // namespace qev
