/*
 * Scalar kernels for the three passes over the differences: measuring how many bytes the LUT's
 * groups take, summing differences so a run can be skipped when work is split across threads, and
 * rebuilding pixels group by group. Each kernel works on local copies of its cursor and sums, and
 * writes them back once at the end. scalar_passes bundles these kernels, and best_passes returns
 * the AVX2 set instead when it is compiled in and the CPU supports it.
 */
#include "decode/group_decoders.hpp"

#include <bit>

namespace qev {

template <pixel_type T>
group_progress decode_groups_scalar(const std::uint8_t* codes, std::size_t count,
                                    const std::uint8_t*& src, const std::uint8_t* src_end, T* out,
                                    std::size_t width, std::uint32_t& running) {
    // Local copies: through the references, every pixel store could alias
    // them, and the compiler would reload them for every difference.
    const std::uint8_t* cursor = src;
    std::uint32_t r = running;
    std::size_t g = 0;
    bool misfit = false;
    for (; g < count; ++g) {
        // Stops once a group's bytes no longer all lie before src_end, returning the groups
        // decoded so far so the caller can bring more bytes.
        if (group_shapes[codes[g]].length > static_cast<std::size_t>(src_end - cursor)) break;
        // The group is decoded on copies, so a misfit leaves src and running at the group's start,
        // as group_decoder requires.
        const std::uint8_t* group_cursor = cursor;
        std::uint32_t group_running = r;
        std::uint32_t value;
        // Fewer than four pixels written means one did not fit T; the misfit's value itself is not
        // needed here.
        if (decode_codes(codes[g], 4, group_cursor, out + 4 * g, width, group_running, value) < 4) {
            misfit = true;
            break;
        }
        cursor = group_cursor;
        r = group_running;
    }
    src = cursor;
    running = r;
    return {g, misfit};
}

#define QEV_INSTANTIATE(name, T) QEV_GROUP_DECODER_INSTANCE(decode_groups_scalar, T)
QEV_DECODED_PIXEL_TYPES(QEV_INSTANTIATE)
#undef QEV_INSTANTIATE

std::size_t sum_differences_scalar(const std::uint8_t* codes, std::size_t count,
                                   const std::uint8_t*& src, const std::uint8_t* src_end,
                                   std::size_t width, difference_sums& sums) {
    const std::uint8_t* cursor = src;
    std::size_t column = sums.column;
    std::uint32_t row = sums.row, total = sums.total, weighted = sums.row_weighted;
    std::size_t g = 0;
    for (; g < count; ++g) {
        if (group_shapes[codes[g]].length > static_cast<std::size_t>(src_end - cursor)) break;
        unsigned lanes = codes[g];
        for (int k = 0; k < 4; ++k, lanes >>= 2) {
            const std::uint32_t d = read_difference(lanes & 3, cursor);
            total += d;
            // row is still the difference's own local row; the row-end check below advances it
            // only afterwards.
            weighted += row * d;
            sums.columns[column] += d;
            if (++column == width) {
                column = 0;
                ++row;
            }
        }
    }
    src = cursor;
    sums.column = column;
    sums.row = row;
    sums.total = total;
    sums.row_weighted = weighted;
    return g;
}

// A code pair stores 1 byte for 00, 2 for 01 and 4 for 10, and 11 is invalid;
// so eight LUT bytes hold 32 + (number of 01 pairs) + 3 x (number of 10 pairs)
// bytes of differences, which a word at a time counts without a table.
lut_measure measure_groups_scalar(const std::uint8_t* lut, std::size_t groups) {
    constexpr std::uint64_t low_bits = 0x5555555555555555ULL;
    std::uint64_t bytes = 0;
    std::size_t g = 0;
    for (; g + 8 <= groups; g += 8) {
        std::uint64_t word;
        std::memcpy(&word, lut + g, 8);
        const std::uint64_t low = word & low_bits;
        const std::uint64_t high = (word >> 1) & low_bits;
        // A pair with both bits set is code 3; this word is left to the byte loop below, which
        // stops exactly at the invalid group.
        if ((low & high) != 0) break;
        // For example, byte 0x19 holds pairs 01, 10, 01, 00: its share is 4 + 2 + 3 × 1 = 9 bytes,
        // matching 2 + 4 + 2 + 1.
        bytes += static_cast<std::uint64_t>(32 + std::popcount(low) + 3 * std::popcount(high));
    }
    // Length 0 marks a code 3, so g ends at the first invalid group and reports it as
    // valid_groups.
    for (; g < groups && group_shapes[lut[g]].length != 0; ++g)
        bytes += group_shapes[lut[g]].length;
    return {bytes, g};
}

#define QEV_DECODER(name, T) decode_groups_scalar<T>,
// The decoders follow the order of QEV_DECODED_PIXEL_TYPES, as kernel_passes declares its fields.
const kernel_passes scalar_passes{measure_groups_scalar, sum_differences_scalar, "scalar",
                                  QEV_DECODED_PIXEL_TYPES(QEV_DECODER)};
#undef QEV_DECODER

const kernel_passes& best_passes() {
#if QEV_HAVE_AVX2
    if (platform::has_avx2()) return avx2_passes;
#endif
    return scalar_passes;
}

} // namespace qev
