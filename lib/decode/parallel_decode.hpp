// Decoding one image on several threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/byte_source.hpp"
#include "decode/group_decoders.hpp"
#include "decode/file_sections.hpp"

namespace qev {

// Adds the differences of the full groups [first_group, end_group), which
// src holds next, to sums, and settles them (difference_sums::fold).
void sum_groups(byte_source& src, const pixel_section& section, const kernel_passes& passes,
                std::size_t first_group, std::size_t end_group, difference_sums& sums);

// The state decoding needs after a run of `length` pixels (length >= 1),
// from the state before it (the width pixels before its first, as 32 bits,
// and the running sum) and the run's sums: writes the width pixels before
// the next run into next, and returns the running sum there.
std::uint32_t carry_state(const difference_sums& sums, std::size_t length, std::size_t width,
                          const std::uint32_t* before, std::uint32_t running, std::uint32_t* next);

// Where decoding on threads starts: at group `group`, whose differences
// begin `bytes` after the first difference, into an output whose first value
// is pixel `pixels_first` of the image. By default, the whole image's
// differences into the whole image.
struct run_start {
    std::size_t group = 0;
    std::uint64_t bytes = 0;
    std::size_t pixels_first = 0;
};

// Decodes the differences of section from `start` on into pixels, which hold
// the row before the start group and whose running sum there is `running`
// (the leading values, for the whole image), on up to `threads` threads; the
// differences are read from input, and the output streamed when asked.
// Returns false, having done nothing, when the run cannot be split so that
// more than one thread has work.
template <pixel_type T>
bool decode_differences_in_parallel(const random_access_input& input, const pixel_section& section,
                                    T* pixels, std::uint32_t running, const kernel_passes& passes,
                                    unsigned threads, bool stream, const run_start& start = {});

} // namespace qev
