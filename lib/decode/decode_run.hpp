// Decoding the pixels of a file whose header and LUT have been read: the
// leading values, then runs of differences, on the calling thread or, run by
// run, on several (parallel_decode.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/file_sections.hpp"
#include "decode/group_decoders.hpp"
#include "io/byte_source.hpp"

namespace qev {

// Reads the leading values into pixels[0 .. width] (pixels[0 .. width - 1]
// for a single row), checking that each fits in T, and returns the running
// sum that decoding the differences starts from.
template <pixel_type T>
std::uint32_t read_leading_values(byte_source& src, const pixel_section& section, T* pixels);

// One run of differences to decode: the full groups [group, group_end), and
// the codes of the last LUT byte after them when with_last_codes, into out
// (pixel first_pixel of the image). above holds the width pixels before it,
// and is read instead of out - width, where another thread may be writing,
// when it is elsewhere.
template <pixel_type T>
struct pixel_run {
    std::size_t group;
    std::size_t group_end;
    bool with_last_codes;
    const T* above;
    T* out;
    std::size_t first_pixel;
};

// How a thread decodes its runs: with which kernel, in which scratch memory,
// and whether its output is streamed (output_streaming.hpp).
template <pixel_type T>
struct run_decoder {
    const pixel_section& section;
    group_decoder<T> decode_groups;
    std::vector<T>& scratch;
    bool stream;
};

// Decodes a run from src, starting from and updating the running sum, and
// leaves src after the run's last difference. Streamed, the run is decoded
// in chunks in scratch, a window that stays in the cache, and streamed out;
// otherwise in place, with only the first row in scratch when above is
// elsewhere. Throws pixel_overflow for the first pixel that does not fit T.
template <pixel_type T>
void decode_run(byte_source& src, const run_decoder<T>& decoder, const pixel_run<T>& run,
                std::uint32_t& running);

// Everything after the leading values, on the calling thread, leaving src
// after the last difference.
template <pixel_type T>
void decode_differences(byte_source& src, const pixel_section& section, T* pixels,
                        std::uint32_t running, group_decoder<T> decode_groups);

} // namespace qev
