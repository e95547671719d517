// The parts of a file before the pixels, read stage by stage: the header,
// then the LUT with the word after it. Each stage checks what it reads before
// the next one trusts it, and everything that can be wrong with a file is
// found before the pixel array is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "decode/group_decoders.hpp"
#include "io/buffer.hpp"
#include "io/byte_source.hpp"
#include "qev/qev.hpp"

namespace qev {

// Reads the prefix and the header. Refuses a file that ends inside them and
// dimensions that are not positive or whose product exceeds 2^31 - 1.
header read_header(byte_source& src);

// What decoding needs from the file besides the pixel bytes themselves.
struct pixel_section {
    std::size_t width;
    std::size_t height;
    std::size_t difference_count;  // one for each pixel after the leading values
    byte_buffer lut;  // the bytes that hold codes; any surplus is dropped
    std::uint64_t difference_bytes;  // exact length of the differences
    std::uint64_t differences_begin;  // input offset of the first difference

    // Where the differences of each run of segment_groups full groups begin,
    // counted from the first difference, and where the last run ends: the
    // points at which the image can be split for decoding on several threads.
    std::size_t segment_groups;
    std::vector<std::uint64_t> segment_offsets;

    std::size_t full_groups() const { return difference_count / 4; }
    // Pixel of the first difference of group g.
    std::size_t pixel_of_group(std::size_t g) const { return width + 1 + 4 * g; }
};

// Reads the LUT size, the LUT and the word after it, and checks that every
// used code is valid and that the input holds all the leading values and
// differences; the LUT's scan also gives the table of split points. Inputs of
// unknown size are buffered up to that point to find out, in memory that
// grows only with the bytes that really arrive.
//
// With `rows` below the image's height, the section is that of the image's
// first `rows` rows: only their differences are measured and checked, and
// only their codes are kept; a seekable source passes over the rest of the
// LUT without reading it. The faults are reported as a read of the whole
// image reports them, as far as they lie before those rows' end.
pixel_section read_lut(byte_source& src, const header& hdr, lut_measurer measure_groups,
                       std::size_t rows);

// Cuts a section read whole down to its first `rows` rows, as read_lut with
// `rows` would have read it.
void limit_section(pixel_section& section, std::size_t rows, lut_measurer measure_groups);

// The next bytes of the differences, up to a block of 256 KiB (small enough
// to stay in the L2 cache while it is decoded) or the end of what src holds.
std::span<const std::uint8_t> next_differences(byte_source& src, const pixel_section& section);

// The next `want` bytes of the differences, which the LUT's scan found there;
// only an input that shrinks while it is read can fail to give them.
const std::uint8_t* next_difference_bytes(byte_source& src, const pixel_section& section,
                                          std::size_t want);

} // namespace qev
