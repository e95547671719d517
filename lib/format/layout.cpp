/*
 * Checks image dimensions and counts how many differences use each stored width. A 256-entry
 * table, built at compile time, gives each LUT byte's counts of codes 0, 1 and 2, so that whole
 * bytes are summed by lookup.
 */
#include "format/layout.hpp"

#include <limits>

namespace qev::format {

namespace {

// For each LUT byte, how many of its four codes are 0, 1 and 2.
constexpr std::array<std::array<std::uint8_t, 3>, 256> make_codes_in_byte() {
    std::array<std::array<std::uint8_t, 3>, 256> counts{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        for (unsigned k = 0; k < 4; ++k) {
            // Code k occupies bits 2k and 2k+1. For example, 0xE4 holds codes 0, 1, 2 and 3,
            // giving counts {1, 1, 1}.
            const unsigned code = (byte >> (2 * k)) & 3;
            if (code != invalid_code) ++counts[byte][code];
        }
    }
    return counts;
}

constexpr auto codes_in_byte = make_codes_in_byte();

} // namespace

std::string dimension_problem(const header& hdr) {
    const auto size_text = [&] {
        return "image size " + std::to_string(hdr.width) + " x " + std::to_string(hdr.height);
    };
    if (hdr.width <= 0 || hdr.height <= 0) return size_text() + " is not positive";
    // The product is taken in 64 bits so that, for example, 65536 x 65536 cannot wrap before it is
    // compared.
    const auto pixels =
        static_cast<std::uint64_t>(hdr.width) * static_cast<std::uint64_t>(hdr.height);
    if (pixels > std::numeric_limits<std::int32_t>::max()) {
        return size_text() + " exceeds 2147483647 pixels";
    }
    return {};
}

std::array<std::uint64_t, 3> count_code_widths(const std::uint8_t* lut, std::uint64_t differences) {
    std::array<std::uint64_t, 3> counts{};
    const std::uint64_t full = differences / 4;
    for (std::uint64_t k = 0; k < full; ++k) {
        for (unsigned code = 0; code < 3; ++code) counts[code] += codes_in_byte[lut[k]][code];
    }
    // For 10 differences, two whole bytes go through the table, then codes 0 and 1 of lut[2].
    // lut[full] is read only when a remainder exists, so no byte past the used LUT is touched.
    for (unsigned k = 0; k < differences % 4; ++k) {
        const unsigned code = (lut[full] >> (2 * k)) & 3;
        if (code != invalid_code) ++counts[code];
    }
    return counts;
}

} // namespace qev::format
