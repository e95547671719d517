// The AVX2 encoder. Compiled only for x86-64 and run only on processors that
// have AVX2, as the decoder's kernel is. Eight differences at a time: their
// codes from two range tests, and each group of four packed by one byte
// shuffle that a table gives for the group's LUT byte.

#include "encode/encode_kernels.hpp"

#if QEV_HAVE_AVX2
#include "simd/avx2.hpp"

namespace qev {

namespace {

using avx2::load8;

struct group_packing {
    alignas(16) std::array<std::uint8_t, 16> shuffle;  // lane bytes kept, in order; the rest 0x80
    std::uint8_t length;
};

// By LUT byte; bytes holding code 3 never occur.
constexpr std::array<group_packing, 256> make_packings() {
    std::array<group_packing, 256> packings{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        group_packing& p = packings[byte];
        p.shuffle.fill(0x80);
        unsigned at = 0;
        for (unsigned lane = 0; lane < 4; ++lane) {
            const unsigned width = format::code_width[(byte >> (2 * lane)) & 3];
            for (unsigned b = 0; b < width; ++b)
                p.shuffle[at++] = static_cast<std::uint8_t>(4 * lane + b);
        }
        p.length = static_cast<std::uint8_t>(at);
    }
    return packings;
}

constexpr std::array<group_packing, 256> packings = make_packings();

// Lane i's bit of a four-lane mask moved to bit 2i.
constexpr std::array<std::uint8_t, 16> make_spread() {
    std::array<std::uint8_t, 16> spread{};
    for (unsigned m = 0; m < 16; ++m) {
        for (unsigned lane = 0; lane < 4; ++lane) {
            if (m & (1u << lane))
                spread[m] = static_cast<std::uint8_t>(spread[m] | (1u << (2 * lane)));
        }
    }
    return spread;
}

constexpr std::array<std::uint8_t, 16> spread = make_spread();

QEV_AVX2 std::byte* pack_group(__m128i differences, unsigned lut_byte, std::byte* at) {
    const group_packing& p = packings[lut_byte];
    const __m128i packed = _mm_shuffle_epi8(
        differences, _mm_load_si128(reinterpret_cast<const __m128i*>(p.shuffle.data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), packed);
    return at + p.length;
}

template <encodable_pixel T>
QEV_TARGET_AVX2 std::size_t avx2_run(const void* pixels, std::size_t width, std::size_t first,
                                     std::size_t count, std::uint8_t* lut, std::byte* out) {
    const T* p = static_cast<const T*>(pixels);
    std::byte* at = out;
    const __m256i bias8 = _mm256_set1_epi32(128);
    const __m256i bias16 = _mm256_set1_epi32(32768);
    const __m256i zero = _mm256_setzero_si256();
    // One prefetch per cache line of pixels.
    constexpr std::size_t prefetch_step = 64 / sizeof(T);
    std::size_t k = 0;
    for (std::size_t i = width + 1 + first; k + 8 <= count; k += 8, i += 8) {
        if ((k & (prefetch_step - 1)) == 0) {
            _mm_prefetch(static_cast<const char*>(ahead(p + i)), _MM_HINT_T0);
        }
        // Each difference is computed once; its code and its stored bytes
        // both come from this register.
        const __m256i d =
            _mm256_add_epi32(_mm256_sub_epi32(_mm256_sub_epi32(load8(p + i), load8(p + i - 1)),
                                              load8(p + i - width)),
                             load8(p + i - width - 1));
        const unsigned fits8 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(
            _mm256_cmpeq_epi32(_mm256_srli_epi32(_mm256_add_epi32(d, bias8), 8), zero))));
        const unsigned fits16 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(
            _mm256_cmpeq_epi32(_mm256_srli_epi32(_mm256_add_epi32(d, bias16), 16), zero))));
        // Code 2 less one for each of the two ranges a difference fits.
        const unsigned low = 0xAAu - spread[fits8 & 15] - spread[fits16 & 15];
        const unsigned high = 0xAAu - spread[fits8 >> 4] - spread[fits16 >> 4];
        lut[k / 4] = static_cast<std::uint8_t>(low);
        lut[k / 4 + 1] = static_cast<std::uint8_t>(high);
        at = pack_group(_mm256_castsi256_si128(d), low, at);
        at = pack_group(_mm256_extracti128_si256(d, 1), high, at);
    }
    at += encode_run_scalar(p, width, first + k, count - k, lut + k / 4, at);
    return static_cast<std::size_t>(at - out);
}

}  // namespace

#define QEV_RUN(name, T) avx2_run<T>,
const encode_kernel avx2_encoder{{QEV_PIXEL_TYPES(QEV_RUN)}, "avx2"};
#undef QEV_RUN

}  // namespace qev
#endif
