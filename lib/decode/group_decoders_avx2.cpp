// The AVX2 kernel. Compiled only for x86-64 (see group_decoders.hpp), and run
// only on processors that have AVX2: each function carries its own target
// attribute, so the rest of the library stays baseline x86-64. (Lambdas and
// helper functions would not inherit it, hence the if constexpr chains.)

#include "decode/group_decoders.hpp"

#if QEV_HAVE_AVX2
#include <algorithm>

#include "simd/avx2.hpp"

namespace qev {

namespace {

using avx2::load8;

std::uint32_t load_codes4(const std::uint8_t* codes) {
    std::uint32_t four;
    std::memcpy(&four, codes, 4);
    return four;
}

// The four differences of one group, sign-extended into 32-bit lanes.
QEV_AVX2 __m128i group_differences(const group_shape& shape, const std::uint8_t* cursor) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor));
    const __m128i placed = _mm_shuffle_epi8(
        raw, _mm_load_si128(reinterpret_cast<const __m128i*>(shape.shuffle.data())));
    return _mm_srav_epi32(placed,
                          _mm_load_si128(reinterpret_cast<const __m128i*>(shape.shift.data())));
}

// The differences of four groups as two vectors of eight lanes; returns the
// bytes they take. Reads up to 64 bytes from cursor on. Four LUT bytes of
// zeros, sixteen one-byte differences, are by far the most common run in
// photographs and take one load.
QEV_AVX2 std::size_t differences16(const std::uint8_t* codes, const std::uint8_t* cursor,
                                   __m256i& low, __m256i& high) {
    if (load_codes4(codes) == 0) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor));
        low = _mm256_cvtepi8_epi32(bytes);
        high = _mm256_cvtepi8_epi32(_mm_unpackhi_epi64(bytes, bytes));
        return 16;
    }
    const group_shape& s0 = group_shapes[codes[0]];
    const group_shape& s1 = group_shapes[codes[1]];
    const group_shape& s2 = group_shapes[codes[2]];
    const group_shape& s3 = group_shapes[codes[3]];
    const std::uint8_t* c1 = cursor + s0.length;
    const std::uint8_t* c2 = c1 + s1.length;
    const std::uint8_t* c3 = c2 + s2.length;
    low = _mm256_inserti128_si256(_mm256_castsi128_si256(group_differences(s0, cursor)),
                                  group_differences(s1, c1), 1);
    high = _mm256_inserti128_si256(_mm256_castsi128_si256(group_differences(s2, c2)),
                                   group_differences(s3, c3), 1);
    return static_cast<std::size_t>(c3 - cursor) + s3.length;
}

QEV_AVX2 __m128i prefix_sum4(__m128i d) {
    d = _mm_add_epi32(d, _mm_slli_si128(d, 4));
    return _mm_add_epi32(d, _mm_slli_si128(d, 8));
}

QEV_AVX2 __m256i prefix_sum8(__m256i d) {
    // Within each 128-bit half, then the low half's total across.
    d = _mm256_add_epi32(d, _mm256_slli_si256(d, 4));
    d = _mm256_add_epi32(d, _mm256_slli_si256(d, 8));
    return _mm256_add_epi32(d, _mm256_shuffle_epi32(_mm256_permute2x128_si256(d, d, 0x08), 0xFF));
}

QEV_AVX2 __m256i last_lane8(__m256i v) {
    return _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7));
}

template <pixel_type T>
QEV_AVX2 __m128i load4(const T* p) {
    if constexpr (std::is_same_v<T, std::int32_t>) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
        return _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    } else {
        std::int32_t four;
        std::memcpy(&four, p, 4);
        return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(four));
    }
}

// Bits that are 0 in every lane whose value fits in T, once biased.
template <pixel_type T>
inline constexpr std::uint32_t outside_bits = sizeof(T) == 2 ? 0xFFFF0000u : 0xFFFFFF00u;
template <pixel_type T>
inline constexpr std::int32_t bias = std::is_same_v<T, std::int16_t> ? 0x8000 : 0;

template <pixel_type T>
QEV_AVX2 bool fits4(__m128i v) {
    if constexpr (std::is_same_v<T, std::int32_t>) {
        return true;
    } else {
        if constexpr (bias<T> != 0) v = _mm_add_epi32(v, _mm_set1_epi32(bias<T>));
        return _mm_testz_si128(v, _mm_set1_epi32(static_cast<int>(outside_bits<T>)));
    }
}

template <pixel_type T>
QEV_AVX2 bool fits16(__m256i low, __m256i high) {
    if constexpr (std::is_same_v<T, std::int32_t>) {
        return true;
    } else {
        if constexpr (bias<T> != 0) {
            low = _mm256_add_epi32(low, _mm256_set1_epi32(bias<T>));
            high = _mm256_add_epi32(high, _mm256_set1_epi32(bias<T>));
        }
        return _mm256_testz_si256(_mm256_or_si256(low, high),
                                  _mm256_set1_epi32(static_cast<int>(outside_bits<T>)));
    }
}

// Stores values already known to fit.
template <pixel_type T>
QEV_AVX2 void store4(T* p, __m128i v) {
    if constexpr (std::is_same_v<T, std::int32_t>) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi32(v, v));
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(v, v));
    } else {
        const __m128i words = _mm_packus_epi32(v, v);
        const std::int32_t four = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
        std::memcpy(p, &four, 4);
    }
}

template <pixel_type T>
QEV_AVX2 void store16(T* p, __m256i low, __m256i high) {
    if constexpr (std::is_same_v<T, std::int32_t>) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p) + 1, high);
    } else {
        // Packing works within 128-bit halves, so the lanes come out in the
        // order low[0-3] high[0-3] low[4-7] high[4-7]; one permute of 64-bit
        // pieces puts them back.
        __m256i packed = std::is_same_v<T, std::int16_t> ? _mm256_packs_epi32(low, high)
                                                         : _mm256_packus_epi32(low, high);
        packed = _mm256_permute4x64_epi64(packed, 0xD8);
        if constexpr (sizeof(T) == 2) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), packed);
        } else {
            const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(packed),
                                                   _mm256_extracti128_si256(packed, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes);
        }
    }
}

// Whether four more groups can be taken sixteen lanes at a time.
bool sixteen_more(std::size_t groups, const std::uint8_t* cursor, const std::uint8_t* src_end) {
    return groups >= 4 && src_end - cursor >= 64;
}

} // namespace

// Four lanes need width >= 4, so that the pixel above every lane is already
// decoded; sixteen need width >= 16. Groups go sixteen lanes at a time, and
// one at a time near the end of the bytes given.
template <pixel_type T>
QEV_TARGET_AVX2 group_progress decode_groups_avx2(const std::uint8_t* codes, std::size_t count,
                                                  const std::uint8_t*& src,
                                                  const std::uint8_t* src_end, T* out,
                                                  std::size_t width, std::uint32_t& running) {
    std::size_t g = 0;
    if (width >= 4) {
        const std::uint8_t* cursor = src;  // local, as in the scalar decoder
        // The running sum in every lane. Each step adds its own total, known
        // without the running sum, which keeps the loop-carried chain to one
        // add per step.
        __m256i run = _mm256_set1_epi32(static_cast<int>(running));
        bool misfit = false;
        if (width >= 16) {
            while (sixteen_more(count - g, cursor, src_end)) {
                __m256i low, high;
                const std::size_t bytes = differences16(codes + g, cursor, low, high);
                low = prefix_sum8(low);
                high = _mm256_add_epi32(prefix_sum8(high), last_lane8(low));
                T* at = out + 4 * g;
                low = _mm256_add_epi32(_mm256_add_epi32(run, low), load8(at - width));
                const __m256i total = last_lane8(high);
                high = _mm256_add_epi32(_mm256_add_epi32(run, high), load8(at + 8 - width));
                if (!fits16<T>(low, high)) {
                    misfit = true;
                    break;
                }
                store16(at, low, high);
                run = _mm256_add_epi32(run, total);
                cursor += bytes;
                g += 4;
            }
        }
        // A group takes at most 16 bytes, and the load always reads 16.
        while (!misfit && g < count && src_end - cursor >= 16) {
            const group_shape& shape = group_shapes[codes[g]];
            const __m128i d = prefix_sum4(group_differences(shape, cursor));
            T* at = out + 4 * g;
            const __m128i value =
                _mm_add_epi32(load4(at - width), _mm_add_epi32(_mm256_castsi256_si128(run), d));
            if (!fits4<T>(value)) {
                misfit = true;
                break;
            }
            store4(at, value);
            run = _mm256_add_epi32(run, _mm256_broadcastd_epi32(_mm_shuffle_epi32(d, 0xFF)));
            cursor += shape.length;
            ++g;
        }
        running = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(run));
        src = cursor;
        if (misfit) return {g, true};
    }
    const group_progress rest =
        decode_groups_scalar<T>(codes + g, count - g, src, src_end, out + 4 * g, width, running);
    return {g + rest.groups, rest.misfit};
}

// The sums need no running total: each group's differences go straight into
// their columns. A local row's weight is counted at its end instead of per
// difference: with T_w the total so far when local row w ends, the groups of
// this call that start in local row `row + k` add k times their sum, which
// over the call adds up to wraps x total - (T_1 + ... + T_wraps). Groups go
// sixteen lanes at a time, as in the decoder.
QEV_TARGET_AVX2 std::size_t sum_differences_avx2(const std::uint8_t* codes, std::size_t count,
                                                 const std::uint8_t*& src,
                                                 const std::uint8_t* src_end, std::size_t width,
                                                 difference_sums& sums) {
    std::size_t g = 0;
    if (width >= 4) {
        const std::uint8_t* cursor = src;
        std::uint32_t* columns = sums.columns;
        std::size_t column = sums.column;
        std::uint32_t wraps = 0;
        __m256i total = _mm256_setzero_si256();
        __m256i at_wraps = _mm256_setzero_si256();
        if (width >= 16) {
            while (sixteen_more(count - g, cursor, src_end)) {
                __m256i low, high;
                cursor += differences16(codes + g, cursor, low, high);
                g += 4;
                __m256i* sum_at = reinterpret_cast<__m256i*>(columns + column);
                _mm256_storeu_si256(sum_at, _mm256_add_epi32(_mm256_loadu_si256(sum_at), low));
                _mm256_storeu_si256(sum_at + 1,
                                    _mm256_add_epi32(_mm256_loadu_si256(sum_at + 1), high));
                total = _mm256_add_epi32(total, _mm256_add_epi32(low, high));
                column += 16;
                if (column >= width) {
                    column -= width;
                    ++wraps;
                    at_wraps = _mm256_add_epi32(at_wraps, total);
                }
            }
        }
        while (g < count && src_end - cursor >= 16) {
            const group_shape& shape = group_shapes[codes[g]];
            const __m128i d = group_differences(shape, cursor);
            __m128i* sum_at = reinterpret_cast<__m128i*>(columns + column);
            _mm_storeu_si128(sum_at, _mm_add_epi32(_mm_loadu_si128(sum_at), d));
            total = _mm256_add_epi32(total, _mm256_zextsi128_si256(d));
            cursor += shape.length;
            ++g;
            column += 4;
            if (column >= width) {
                column -= width;
                ++wraps;
                at_wraps = _mm256_add_epi32(at_wraps, total);
            }
        }
        const __m256i both = _mm256_hadd_epi32(total, at_wraps);
        const __m256i pairs = _mm256_hadd_epi32(both, both);
        alignas(32) std::uint32_t sums_of[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(sums_of), pairs);
        // Lanes 0 and 4 hold the halves of the total, 1 and 5 those at the wraps.
        const std::uint32_t sum = sums_of[0] + sums_of[4];
        const std::uint32_t sum_at_wraps = sums_of[1] + sums_of[5];
        sums.total += sum;
        sums.row_weighted += sums.row * sum + wraps * sum - sum_at_wraps;
        sums.row += wraps;
        sums.column = column;
        src = cursor;
    }
    return g + sum_differences_scalar(codes + g, count - g, src, src_end, width, sums);
}

#undef QEV_AVX2

// Thirty-two LUT bytes at a time: a 16-entry table gives the bytes of the two
// codes in each nibble, and a sum of absolute differences against zero adds
// the 32 byte lengths up.
QEV_TARGET_AVX2 lut_measure measure_groups_avx2(const std::uint8_t* lut, std::size_t groups) {
    const __m256i nibble_bytes = _mm256_setr_epi8(2, 3, 5, 1, 3, 4, 6, 2, 5, 6, 8, 4, 1, 2, 4, 0, 2,
                                                  3, 5, 1, 3, 4, 6, 2, 5, 6, 8, 4, 1, 2, 4, 0);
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

#define QEV_INSTANTIATE(name, T) QEV_GROUP_DECODER_INSTANCE(decode_groups_avx2, T)
QEV_DECODED_PIXEL_TYPES(QEV_INSTANTIATE)
#undef QEV_INSTANTIATE

#define QEV_DECODER(name, T) decode_groups_avx2<T>,
const kernel_passes avx2_passes{measure_groups_avx2, sum_differences_avx2, "avx2",
                                QEV_DECODED_PIXEL_TYPES(QEV_DECODER)};
#undef QEV_DECODER

} // namespace qev
#endif
