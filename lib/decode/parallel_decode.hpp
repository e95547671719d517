// Decoding one image on several threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/byte_source.hpp"
#include "decode/group_decoders.hpp"
#include "decode/file_sections.hpp"

namespace qev {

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
