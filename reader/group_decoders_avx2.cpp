// The AVX2 kernel. Compiled only for x86-64 (see group_decoders.hpp), and run
// only on processors that have AVX2: each function carries its own target
// attribute, so the rest of the library stays baseline x86-64.

#include "group_decoders.hpp"

#if QEV_HAVE_AVX2
#include <immintrin.h>

namespace qev {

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
        const std::uint8_t* cursor = src;  // local, as in the scalar decoder
        std::size_t i = width + 1 + 4 * group;
        const auto* p = reinterpret_cast<const std::uint32_t*>(pixels);
        __m128i running = _mm_set1_epi32(static_cast<int>(p[i - 1] - p[i - 1 - width]));
        // A group takes at most 16 bytes, and the load always reads 16.
        while (group < group_end && src_end - cursor >= 16) {
            const group_shape& shape = group_shapes[lut[group]];
            const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor));
            const __m128i placed = _mm_shuffle_epi8(
                raw, _mm_load_si128(reinterpret_cast<const __m128i*>(shape.shuffle.data())));
            __m128i d = _mm_srav_epi32(
                placed, _mm_load_si128(reinterpret_cast<const __m128i*>(shape.shift.data())));
            d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
            d = _mm_add_epi32(d, _mm_slli_si128(d, 8));
            const __m128i above =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + i - width));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + i),
                             _mm_add_epi32(above, _mm_add_epi32(running, d)));
            // The group's total is known without the running sum, which keeps
            // the loop-carried chain to one add per group.
            running = _mm_add_epi32(running, _mm_shuffle_epi32(d, 0xFF));
            cursor += shape.length;
            i += 4;
            ++group;
        }
        src = cursor;
    }
    return decode_groups_scalar(lut, group, group_end, src, src_end, pixels, width);
}

// Thirty-two LUT bytes at a time: a 16-entry table gives the bytes of the two
// codes in each nibble, and a sum of absolute differences against zero adds
// the 32 byte lengths up.
__attribute__((target("avx2"))) lut_measure measure_groups_avx2(const std::uint8_t* lut,
                                                                 std::size_t groups) {
    const __m256i nibble_bytes = _mm256_setr_epi8(
        2, 3, 5, 1, 3, 4, 6, 2, 5, 6, 8, 4, 1, 2, 4, 0, 2, 3, 5, 1, 3, 4, 6, 2, 5, 6, 8, 4, 1, 2, 4, 0);
    const __m256i low_nibbles = _mm256_set1_epi8(0x0F);
    const __m256i low_bits = _mm256_set1_epi8(0x55);
    __m256i sums = _mm256_setzero_si256();
    std::size_t g = 0;
    for (; g + 32 <= groups; g += 32) {
        const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lut + g));
        const __m256i invalid =
            _mm256_and_si256(_mm256_and_si256(codes, _mm256_srli_epi16(codes, 1)), low_bits);
        if (!_mm256_testz_si256(invalid, invalid)) break;
        const __m256i lengths = _mm256_add_epi8(
            _mm256_shuffle_epi8(nibble_bytes, _mm256_and_si256(codes, low_nibbles)),
            _mm256_shuffle_epi8(nibble_bytes,
                                _mm256_and_si256(_mm256_srli_epi16(codes, 4), low_nibbles)));
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(lengths, _mm256_setzero_si256()));
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
    const lut_measure rest = measure_groups_scalar(lut + g, groups - g);
    return {lanes[0] + lanes[1] + lanes[2] + lanes[3] + rest.bytes, g + rest.valid_groups};
}

} // namespace qev
#endif
