// Decoding a band of rows that does not start at the top: the rows before it
// are summed, not decoded (parallel_decode.cpp says how sums carry the state
// from one run of pixels to the next), and only the band is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/file_sections.hpp"
#include "decode/group_decoders.hpp"
#include "io/byte_source.hpp"

namespace qev {

// Decodes rows [first_row, section.height) into out, from src positioned at
// the leading values of a section that ends with the band (read_lut with its
// rows). first_row is at least 1: a band at the top is decoded as an image of
// its own height. The sums, and the band but its first row, run on up to
// `threads` threads where src is read at random. Throws pixel_overflow for
// the band's first pixel that does not fit T, and leaves src after the
// band's last difference.
template <pixel_type T>
void decode_row_band(byte_source& src, const pixel_section& section, std::size_t first_row, T* out,
                     const kernel_passes& passes, unsigned threads);

} // namespace qev
