// Decoding the differences. Four consecutive differences share one LUT byte
// (codes come four to a byte, lowest bits first); such a run of four pixels
// is a "group". Group g holds pixels width + 1 + 4g to width + 4 + 4g.
//
// The prediction P[i] = P[i-1] + P[i-width] - P[i-width-1] + d[i] is decoded
// in a restated form. With r[i] = P[i] - P[i-width] (how much a pixel differs
// from the one above) it becomes
//     r[i] = r[i-1] + d[i]   (a running sum of the differences) and
//     P[i] = P[i-width] + r[i],
// both modulo 2^32, so results are bit-identical to the plain recurrence.
// Every decoder carries r, "running", from one call to the next, and reads
// the pixel above from the output it writes.
//
// Every decoder here trusts its input: the caller has checked that no used
// code is 3 and passes only bytes that exist.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "format/layout.hpp"
#include "format/pixels.hpp"
#include "platform/cpu.hpp"

namespace qev {

using format::code_width;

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

// ---------------------------------------------------------------------------
// One pixel at a time: the last partial group, the tails of the vector loops,
// and the search for the first pixel that does not fit.

// Reads one stored difference of the given code.
inline std::uint32_t read_difference(unsigned code, const std::uint8_t*& src) {
    if (code == 0) {
        return static_cast<std::uint32_t>(
            static_cast<std::int32_t>(static_cast<std::int8_t>(*src++)));
    }
    if (code == 1) {
        std::int16_t value;
        std::memcpy(&value, src, 2);
        src += 2;
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    }
    std::uint32_t value;
    std::memcpy(&value, src, 4);
    src += 4;
    return value;
}

// Rebuilds out[0 .. count) from the low `count` code pairs of one LUT byte,
// lowest pair first; out[-width] is the pixel above out[0]. Stops at the
// first pixel that does not fit in T, leaving it unwritten: returns how many
// pixels were written, and the misfit's value in `misfit`.
template <pixel_type T>
inline std::size_t decode_codes(unsigned codes, std::size_t count, const std::uint8_t*& src, T* out,
                                std::size_t width, std::uint32_t& running, std::uint32_t& misfit) {
    for (std::size_t k = 0; k < count; ++k, codes >>= 2) {
        running += read_difference(codes & 3, src);
        const std::uint32_t value = widen(*(out + k - width)) + running;
        if (!pixel_fits<T>(value)) {
            misfit = value;
            return k;
        }
        out[k] = static_cast<T>(value);
    }
    return count;
}

// ---------------------------------------------------------------------------
// Whole groups

struct group_progress {
    std::size_t groups;  // decoded
    bool misfit;         // stopped at a group holding a pixel outside T's range
};

// Decodes groups [0, count) of `codes` (one LUT byte each), the first pixel
// of group 0 being out[0], for as long as a group's bytes lie inside
// [src, src_end). Advances src and running past the groups decoded. When a
// group holds a pixel that does not fit in T, stops before that group or up
// to three groups before it (src and running are left at the start of the
// group it stopped at; the bytes of all four lie in [src, src_end)) and says
// so.
template <pixel_type T>
using group_decoder = group_progress (*)(const std::uint8_t* codes, std::size_t count,
                                         const std::uint8_t*& src, const std::uint8_t* src_end,
                                         T* out, std::size_t width, std::uint32_t& running);

// The explicit instantiation of the group decoder `decoder` for pixel type T,
// in the source that defines it.
#define QEV_GROUP_DECODER_INSTANCE(decoder, T)                                              \
    template group_progress decoder(const std::uint8_t*, std::size_t, const std::uint8_t*&, \
                                    const std::uint8_t*, T*, std::size_t, std::uint32_t&);

template <pixel_type T>
group_progress decode_groups_scalar(const std::uint8_t* codes, std::size_t count,
                                    const std::uint8_t*& src, const std::uint8_t* src_end, T* out,
                                    std::size_t width, std::uint32_t& running);

#if QEV_HAVE_AVX2
// Needs AVX2; falls back to the scalar decoder for images narrower than four
// pixels and for the last groups before src_end.
template <pixel_type T>
QEV_TARGET_AVX2 group_progress decode_groups_avx2(const std::uint8_t* codes, std::size_t count,
                                                  const std::uint8_t*& src,
                                                  const std::uint8_t* src_end, T* out,
                                                  std::size_t width, std::uint32_t& running);
#endif

// ---------------------------------------------------------------------------
// Sums of a run of differences, for decoding one image on several threads
// (see parallel_decode.cpp): what a run adds to the pixels after it, taken
// without rebuilding a single pixel. Positions count from the run's first
// difference, in rows of `width`: difference m lies in local row m / width
// and local column m % width.
struct difference_sums {
    // width + spill entries: entry c sums the differences of local column c.
    // The vector kernel adds up to sixteen lanes at once, so lanes that cross
    // the end of a local row land past entry width - 1; fold() moves them to
    // the columns they belong to.
    static constexpr std::size_t spill = 15;
    std::uint32_t* columns;
    std::size_t column = 0;          // local column of the next difference
    std::uint32_t row = 0;           // local row of the next difference
    std::uint32_t total = 0;         // of all differences
    std::uint32_t row_weighted = 0;  // of each difference times its local row

    // Settles the lanes that crossed a row end: each belongs one row further
    // down, which the vector kernel's row weights did not count.
    void fold(std::size_t width) {
        for (std::size_t k = 0; k < spill; ++k) {
            row_weighted += columns[width + k];
            columns[k] += columns[width + k];
            columns[width + k] = 0;
        }
    }
};

// Adds groups [0, count) of `codes` to sums for as long as a group's bytes
// lie inside [src, src_end); advances src and returns the groups taken.
using difference_summer = std::size_t (*)(const std::uint8_t* codes, std::size_t count,
                                          const std::uint8_t*& src, const std::uint8_t* src_end,
                                          std::size_t width, difference_sums& sums);

std::size_t sum_differences_scalar(const std::uint8_t* codes, std::size_t count,
                                   const std::uint8_t*& src, const std::uint8_t* src_end,
                                   std::size_t width, difference_sums& sums);
#if QEV_HAVE_AVX2
std::size_t sum_differences_avx2(const std::uint8_t* codes, std::size_t count,
                                 const std::uint8_t*& src, const std::uint8_t* src_end,
                                 std::size_t width, difference_sums& sums);
#endif

// ---------------------------------------------------------------------------
// The LUT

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

// ---------------------------------------------------------------------------
// The passes over the differences, from one instruction set.
struct kernel_passes {
    lut_measurer measure_groups;
    difference_summer sum_differences;
    const char* name;
    // A group decoder for each pixel type, in the order of QEV_DECODED_PIXEL_TYPES.
#define QEV_GROUP_DECODER_FIELD(name, T) group_decoder<T> decode_##name;
    QEV_DECODED_PIXEL_TYPES(QEV_GROUP_DECODER_FIELD)
#undef QEV_GROUP_DECODER_FIELD

    template <pixel_type T>
    group_decoder<T> decoder() const {
#define QEV_GROUP_DECODER_OF(name, pixel) \
    if constexpr (std::is_same_v<T, pixel>) return decode_##name;
        QEV_DECODED_PIXEL_TYPES(QEV_GROUP_DECODER_OF)
#undef QEV_GROUP_DECODER_OF
    }
};

extern const kernel_passes scalar_passes;
#if QEV_HAVE_AVX2
extern const kernel_passes avx2_passes;
#endif

// The passes of the fastest kernel this CPU runs.
const kernel_passes& best_passes();

} // namespace qev
