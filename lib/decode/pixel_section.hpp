// The file, stage by stage: the header, then the LUT with the word after it,
// then the leading values and the differences. Each stage checks what it
// reads before the next one trusts it, and everything that can be wrong with
// a file is found before the pixel array is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/buffer.hpp"
#include "io/byte_source.hpp"
#include "decode/group_decoders.hpp"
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
// differences. Inputs of unknown size are buffered up to that point to find
// out, in memory that grows only with the bytes that really arrive.
pixel_section read_lut(byte_source& src, const header& hdr, lut_measurer measure_groups);

// Reads the leading values into pixels[0 .. width] (pixels[0 .. width - 1]
// for a single row), checking that each fits in T, and returns the running
// sum that decoding the differences starts from.
template <pixel_type T>
std::uint32_t read_leading_values(byte_source& src, const pixel_section& section, T* pixels);

// Whether a decode on several threads streams its output to memory: for
// outputs of a few megabytes and more whose memory is in use already (not
// just mapped). (On one thread the gain is lost in the copying.)
bool worth_streaming(const void* pixels, std::size_t bytes);

// Decodes the full groups [group, group_end), and the codes of the last LUT
// byte after them when with_last_codes, from src into out (pixel first_pixel
// of the image); above holds the width pixels before it, and is read instead
// of out - width, where another thread may be writing, when it is elsewhere.
// Streamed, the run is decoded in chunks in scratch, a window that stays in
// the cache, and streamed out; otherwise in place, with only the first row
// in scratch when above is elsewhere. Leaves src after the run's last
// difference.
template <pixel_type T>
void decode_run(byte_source& src, const pixel_section& section, std::size_t group,
                std::size_t group_end, bool with_last_codes, const T* above, T* out,
                std::size_t first_pixel, std::uint32_t& running, group_decoder<T> decode_groups,
                std::vector<T>& scratch, bool stream);

// Everything after the leading values, on the calling thread, leaving src
// after the last difference.
template <pixel_type T>
void decode_differences(byte_source& src, const pixel_section& section, T* pixels,
                        std::uint32_t running, group_decoder<T> decode_groups);

// The next bytes of the differences, up to a block of 256 KiB (small enough
// to stay in the L2 cache while it is decoded) or the end of what src holds.
std::span<const std::uint8_t> next_differences(byte_source& src, const pixel_section& section);

// The first pixel that does not fit in T, as the caller sees it.
[[noreturn]] void throw_pixel_overflow(const pixel_section& section, std::size_t pixel,
                                       std::uint32_t value, const char* type);

} // namespace qev
