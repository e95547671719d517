// The AVX2 kernel. Compiled only for x86-64 (see group_decoders.hpp), and run
// only on processors that have AVX2: each function carries its own target
// attribute, so the rest of the library stays baseline x86-64. (Lambdas and
// helper functions would not inherit it, hence the if constexpr chains.)

#include "group_decoders.hpp"

#if QEV_HAVE_AVX2
#include <immintrin.h>

namespace qev {

// Four lanes need width >= 4, so that the pixel above every lane is already
// decoded.
template <pixel_type T>
__attribute__((target("avx2"))) group_progress
decode_groups_avx2(const std::uint8_t* codes, std::size_t count, const std::uint8_t*& src,
                   const std::uint8_t* src_end, T* out, std::size_t width, std::uint32_t& running) {
    std::size_t g = 0;
    if (width >= 4 && count > 0) {
        const std::uint8_t* cursor = src;  // local, as in the scalar decoder
        __m128i run = _mm_set1_epi32(static_cast<int>(running));
        bool misfit = false;
        // A group takes at most 16 bytes, and the load always reads 16.
        while (g < count && src_end - cursor >= 16) {
            const group_shape& shape = group_shapes[codes[g]];
            const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor));
            const __m128i placed = _mm_shuffle_epi8(
                raw, _mm_load_si128(reinterpret_cast<const __m128i*>(shape.shuffle.data())));
            __m128i d = _mm_srav_epi32(
                placed, _mm_load_si128(reinterpret_cast<const __m128i*>(shape.shift.data())));
            d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
            d = _mm_add_epi32(d, _mm_slli_si128(d, 8));
            T* at = out + 4 * g;
            const T* above_at = at - width;
            __m128i above;
            if constexpr (std::is_same_v<T, std::int32_t>) {
                above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above_at));
            } else if constexpr (std::is_same_v<T, std::uint16_t>) {
                above = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(above_at)));
            } else if constexpr (std::is_same_v<T, std::int16_t>) {
                above = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(above_at)));
            } else {
                std::int32_t four;
                std::memcpy(&four, above_at, 4);
                above = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(four));
            }
            const __m128i value = _mm_add_epi32(above, _mm_add_epi32(run, d));
            // The range check is one test per group, folded into the store.
            if constexpr (std::is_same_v<T, std::int32_t>) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value);
            } else if constexpr (std::is_same_v<T, std::uint16_t>) {
                if (!_mm_testz_si128(value, _mm_set1_epi32(static_cast<int>(0xFFFF0000u)))) {
                    misfit = true;
                    break;
                }
                _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_packus_epi32(value, value));
            } else if constexpr (std::is_same_v<T, std::int16_t>) {
                const __m128i biased = _mm_add_epi32(value, _mm_set1_epi32(0x8000));
                if (!_mm_testz_si128(biased, _mm_set1_epi32(static_cast<int>(0xFFFF0000u)))) {
                    misfit = true;
                    break;
                }
                _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_packs_epi32(value, value));
            } else {
                if (!_mm_testz_si128(value, _mm_set1_epi32(static_cast<int>(0xFFFFFF00u)))) {
                    misfit = true;
                    break;
                }
                const __m128i words = _mm_packus_epi32(value, value);
                const std::int32_t four = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
                std::memcpy(at, &four, 4);
            }
            // The group's total is known without the running sum, which keeps
            // the loop-carried chain to one add per group.
            run = _mm_add_epi32(run, _mm_shuffle_epi32(d, 0xFF));
            cursor += shape.length;
            ++g;
        }
        running = static_cast<std::uint32_t>(_mm_cvtsi128_si32(run));
        src = cursor;
        if (misfit) return {g, true};
    }
    const group_progress rest =
        decode_groups_scalar<T>(codes + g, count - g, src, src_end, out + 4 * g, width, running);
    return {g + rest.groups, rest.misfit};
}

// The sums need no running total: each group's four differences go straight
// into their columns. A local row's weight is counted at its end instead of
// per difference: with T_w the total so far when local row w ends, the groups
// of this call that start in local row `row + k` add k times their sum, which
// over the call adds up to wraps x total - (T_1 + ... + T_wraps).
__attribute__((target("avx2"))) std::size_t
sum_differences_avx2(const std::uint8_t* codes, std::size_t count, const std::uint8_t*& src,
                     const std::uint8_t* src_end, std::size_t width, difference_sums& sums) {
    std::size_t g = 0;
    if (width >= 4 && count > 0) {
        const std::uint8_t* cursor = src;
        std::uint32_t* columns = sums.columns;
        std::size_t column = sums.column;
        std::uint32_t wraps = 0;
        __m128i total = _mm_setzero_si128();
        __m128i at_wraps = _mm_setzero_si128();
        while (g < count && src_end - cursor >= 16) {
            const group_shape& shape = group_shapes[codes[g]];
            const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor));
            const __m128i placed = _mm_shuffle_epi8(
                raw, _mm_load_si128(reinterpret_cast<const __m128i*>(shape.shuffle.data())));
            const __m128i d = _mm_srav_epi32(
                placed, _mm_load_si128(reinterpret_cast<const __m128i*>(shape.shift.data())));
            __m128i* sum_at = reinterpret_cast<__m128i*>(columns + column);
            _mm_storeu_si128(sum_at, _mm_add_epi32(_mm_loadu_si128(sum_at), d));
            total = _mm_add_epi32(total, d);
            cursor += shape.length;
            ++g;
            column += 4;
            if (column >= width) {
                column -= width;
                ++wraps;
                at_wraps = _mm_add_epi32(at_wraps, total);
            }
        }
        alignas(16) std::uint32_t lanes[4], wrap_lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), total);
        _mm_store_si128(reinterpret_cast<__m128i*>(wrap_lanes), at_wraps);
        const std::uint32_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
        const std::uint32_t sum_at_wraps = wrap_lanes[0] + wrap_lanes[1] + wrap_lanes[2] + wrap_lanes[3];
        sums.total += sum;
        sums.row_weighted += sums.row * sum + wraps * sum - sum_at_wraps;
        sums.row += wraps;
        sums.column = column;
        src = cursor;
    }
    return g + sum_differences_scalar(codes + g, count - g, src, src_end, width, sums);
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

const kernel_passes avx2_passes{measure_groups_avx2,
                                decode_groups_avx2<std::int32_t>,
                                decode_groups_avx2<std::uint16_t>,
                                decode_groups_avx2<std::int16_t>,
                                decode_groups_avx2<std::uint8_t>,
                                sum_differences_avx2,
                                "avx2"};

} // namespace qev
#endif
