// Decoding the differences. Four consecutive differences share one LUT byte
// (codes come four to a byte, lowest bits first); such a run of four pixels
// is a "group". Group g holds pixels width + 1 + 4g to width + 4 + 4g.
//
// Every decoder here trusts its input: the caller has checked that no used
// code is 3 and passes only bytes that exist.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qev {

// Stored width in bytes of a difference, by its 2-bit code; 3 is not a width.
inline constexpr std::array<std::uint8_t, 4> code_width = {1, 2, 4, 0};

// How the differences of one LUT byte lie in the stream, and how a 16-byte
// load of them is spread into four 32-bit lanes: each difference is shuffled
// into the top of its lane, and an arithmetic shift right brings it down with
// its sign.
struct group_shape {
    alignas(16) std::array<std::uint8_t, 16> shuffle;
    alignas(16) std::array<std::uint32_t, 4> shift;
    std::uint8_t length;  // bytes of the four differences; 0 if a code is 3
};

constexpr std::array<group_shape, 256> make_group_shapes() {
    std::array<group_shape, 256> shapes{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        group_shape& shape = shapes[byte];
        unsigned offset = 0;
        bool valid = true;
        for (unsigned lane = 0; lane < 4; ++lane) {
            const unsigned code = (byte >> (2 * lane)) & 3;
            const unsigned width = code == 3 ? 0 : code_width[code];
            valid = valid && code != 3;
            for (unsigned k = 0; k < 4; ++k) {
                // Lane bytes below the difference stay 0 (0x80 clears them).
                const unsigned lane_byte = k + width;
                shape.shuffle[4 * lane + k] =
                    lane_byte >= 4 ? static_cast<std::uint8_t>(offset + lane_byte - 4) : 0x80;
            }
            shape.shift[lane] = width == 0 ? 0 : 32 - 8 * width;
            offset += width;
        }
        shape.length = valid ? static_cast<std::uint8_t>(offset) : 0;
    }
    return shapes;
}

inline constexpr std::array<group_shape, 256> group_shapes = make_group_shapes();

// Reads one stored difference of the given code and rebuilds pixel i from the
// planar prediction of its three decoded neighbours. Sums wrap modulo 2^32,
// so the arithmetic is unsigned.
inline void decode_one_pixel(unsigned code, const std::uint8_t*& src, std::uint32_t* pixels,
                             std::size_t i, std::size_t width) {
    std::int32_t difference;
    if (code == 0) {
        difference = static_cast<std::int8_t>(*src);
        src += 1;
    } else if (code == 1) {
        std::int16_t value;
        std::memcpy(&value, src, 2);
        difference = value;
        src += 2;
    } else {
        std::memcpy(&difference, src, 4);
        src += 4;
    }
    pixels[i] = pixels[i - 1] + pixels[i - width] - pixels[i - width - 1] +
                static_cast<std::uint32_t>(difference);
}

// Rebuilds `count` pixels from `first` on, whose codes are the low pairs of
// `codes` (one LUT byte), lowest pair first.
inline void decode_pixels_of_codes(unsigned codes, std::size_t count, const std::uint8_t*& src,
                                   std::uint32_t* pixels, std::size_t first, std::size_t width) {
    for (std::size_t i = first; i < first + count; ++i, codes >>= 2) {
        decode_one_pixel(codes & 3, src, pixels, i, width);
    }
}

// Decodes whole groups from `group` up to `group_end` for as long as a group's
// bytes lie inside [src, src_end); advances src past them and returns the
// first group not decoded.
using group_decoder = std::size_t (*)(const std::uint8_t* lut, std::size_t group,
                                      std::size_t group_end, const std::uint8_t*& src,
                                      const std::uint8_t* src_end, std::int32_t* pixels,
                                      std::size_t width);

std::size_t decode_groups_scalar(const std::uint8_t* lut, std::size_t group,
                                 std::size_t group_end, const std::uint8_t*& src,
                                 const std::uint8_t* src_end, std::int32_t* pixels,
                                 std::size_t width);

#if defined(__x86_64__)
#define QEV_HAVE_AVX2 1
#else
#define QEV_HAVE_AVX2 0
#endif

#if QEV_HAVE_AVX2
// Needs AVX2; falls back to the scalar decoder for images narrower than four
// pixels and for the last groups before src_end.
std::size_t decode_groups_avx2(const std::uint8_t* lut, std::size_t group,
                               std::size_t group_end, const std::uint8_t*& src,
                               const std::uint8_t* src_end, std::int32_t* pixels,
                               std::size_t width);
#endif

// Measures the differences of the full groups [0, groups) of a LUT: their
// byte length, stopping before the first group that holds a code 3.
struct lut_measure {
    std::uint64_t bytes;
    std::size_t valid_groups;  // groups measured; fewer than asked if a code 3 stopped it
};
using lut_measurer = lut_measure (*)(const std::uint8_t* lut, std::size_t groups);

lut_measure measure_groups_scalar(const std::uint8_t* lut, std::size_t groups);
#if QEV_HAVE_AVX2
lut_measure measure_groups_avx2(const std::uint8_t* lut, std::size_t groups);
#endif

// The two passes over the differences, from one instruction set.
struct kernel_passes {
    lut_measurer measure_groups;
    group_decoder decode_groups;
    const char* name;
};
inline constexpr kernel_passes scalar_passes{measure_groups_scalar, decode_groups_scalar, "scalar"};
#if QEV_HAVE_AVX2
inline constexpr kernel_passes avx2_passes{measure_groups_avx2, decode_groups_avx2, "avx2"};
#endif

// The passes of the fastest kernel this CPU runs.
const kernel_passes& best_passes();

} // namespace qev
