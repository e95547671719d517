// The file, stage by stage: the header, then the LUT with the word after it,
// then the leading values and the differences. Each stage checks what it
// reads before the next one trusts it, and everything that can be wrong with
// a file is found before the pixel array is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include "buffer.hpp"
#include "byte_source.hpp"
#include "group_decoders.hpp"
#include "qev/qev.hpp"

namespace qev {

// Reads the prefix and the header. Refuses a file that ends inside them,
// dimensions that are not positive or whose product exceeds 2^31 - 1, and,
// where the input's size is known, a file too short for such an image even if
// every difference took one byte.
header read_header(byte_source& src);

// What decoding needs from the file besides the pixel bytes themselves.
struct pixel_section {
    std::size_t width;
    std::size_t height;
    std::size_t difference_count;  // one for each pixel after the leading values
    byte_buffer lut;  // the bytes that hold codes; any surplus is dropped
    std::uint64_t difference_bytes;  // exact length of the differences
};

// Reads the LUT size, the LUT and the word after it, and checks that every
// used code is valid and that the input holds all the leading values and
// differences. Inputs of unknown size are buffered up to that point to find
// out, in memory that grows only with the bytes that really arrive.
pixel_section read_lut(byte_source& src, const header& hdr, lut_measurer measure_groups);

// Reads the leading values and the differences into pixels, which has room
// for width x height values, and leaves src after the last difference.
void decode_pixel_section(byte_source& src, const pixel_section& section, std::int32_t* pixels,
                          group_decoder decode_groups);

} // namespace qev
