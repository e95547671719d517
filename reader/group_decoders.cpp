#include "group_decoders.hpp"

#include <bit>

namespace qev {

std::size_t decode_groups_scalar(const std::uint8_t* lut, std::size_t group,
                                 std::size_t group_end, const std::uint8_t*& src,
                                 const std::uint8_t* src_end, std::int32_t* pixels,
                                 std::size_t width) {
    // A local cursor: through the reference, every pixel store could alias it,
    // and the compiler would reload it from memory for every difference.
    const std::uint8_t* cursor = src;
    auto* p = reinterpret_cast<std::uint32_t*>(pixels);
    for (; group < group_end; ++group) {
        if (group_shapes[lut[group]].length > static_cast<std::size_t>(src_end - cursor)) break;
        decode_pixels_of_codes(lut[group], 4, cursor, p, width + 1 + 4 * group, width);
    }
    src = cursor;
    return group;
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
        if ((low & high) != 0) break;
        bytes += static_cast<std::uint64_t>(32 + std::popcount(low) + 3 * std::popcount(high));
    }
    for (; g < groups && group_shapes[lut[g]].length != 0; ++g) bytes += group_shapes[lut[g]].length;
    return {bytes, g};
}

const kernel_passes& best_passes() {
#if QEV_HAVE_AVX2
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    if (has_avx2) return avx2_passes;
#endif
    return scalar_passes;
}

} // namespace qev
