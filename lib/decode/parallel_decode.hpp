// Decoding one image on several threads, and how many to use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/byte_source.hpp"
#include "decode/group_decoders.hpp"
#include "decode/file_sections.hpp"

namespace qev {

// Counts the readers of this process that are between opening and the end of
// decoding, for as long as it lives: the signal by which automatic thread
// counts leave room for other readers.
class reader_in_flight {
public:
    reader_in_flight();
    ~reader_in_flight() { done(); }
    reader_in_flight(const reader_in_flight&) = delete;
    reader_in_flight& operator=(const reader_in_flight&) = delete;
    void done();

private:
    bool counted_ = true;
};

// The threads a decode of `pixels` pixels uses for read_options::threads =
// asked (see qev.hpp for what 0 means).
unsigned decode_threads(unsigned asked, std::size_t pixels);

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

// Decodes every difference of section into pixels, whose leading values are
// already in place and give `running`, on up to `threads` threads; the
// differences are read from input, and the output streamed when asked.
// Returns false, having done nothing, when the image cannot be split so that
// more than one thread has work.
template <pixel_type T>
bool decode_differences_in_parallel(const random_access_input& input, const pixel_section& section,
                                    T* pixels, std::uint32_t running, const kernel_passes& passes,
                                    unsigned threads, bool stream);

} // namespace qev
