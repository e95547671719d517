// Where each part of a file lies and how large it is, for the reader and the
// encoder alike. A file is, in order: an 8-byte prefix that readers skip; six
// signed 32-bit header fields; the LUT size; the LUT, one 2-bit width code
// per difference, four to a byte, lowest bits first; a 32-bit word; the
// leading values (the first row and the first pixel of the second, 32 bits
// each); and the differences, each in the 1, 2 or 4 bytes its code gives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "qev/qev.hpp"

namespace qev::format {

inline constexpr std::uint64_t prefix_bytes = 8;

// Stored width in bytes of a difference, by its 2-bit code; 3 is not a width.
inline constexpr std::array<std::uint8_t, 4> code_width = {1, 2, 4, 0};
inline constexpr unsigned invalid_code = 3;

// Why no image can be hdr.width x hdr.height ("image size W x H is not
// positive", "... exceeds 2147483647 pixels"), or empty when one can.
std::string dimension_problem(const header& hdr);

// One difference for each pixel after the leading values; none in a single
// row, whose file still stores the first pixel of a second one.
constexpr std::uint64_t difference_count(std::uint64_t width, std::uint64_t height) {
    return height >= 2 ? width * height - width - 1 : 0;
}

// The LUT bytes that hold the codes of that many differences.
constexpr std::uint64_t lut_bytes_used(std::uint64_t differences) { return (differences + 3) / 4; }

constexpr std::uint64_t leading_bytes(std::uint64_t width) { return 4 * (width + 1); }

// The bytes of the first `count` differences whose codes are in the LUT byte
// `codes`, up to the first code 3, at which valid is cleared.
constexpr std::uint64_t code_bytes(unsigned codes, std::size_t count, bool& valid) {
    std::uint64_t bytes = 0;
    for (std::size_t k = 0; k < count; ++k, codes >>= 2) {
        if ((codes & 3) == invalid_code) {
            valid = false;
            return bytes;
        }
        bytes += code_width[codes & 3];
    }
    return bytes;
}

// How many of the first `differences` codes of a LUT (which holds at least
// their bytes) stand for 1, 2 and 4 bytes; codes 3 are not counted.
std::array<std::uint64_t, 3> count_code_widths(const std::uint8_t* lut, std::uint64_t differences);

} // namespace qev::format
