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
