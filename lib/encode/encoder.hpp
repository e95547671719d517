// The encoder's file in memory, for the library's own writers.
#pragma once

#include <cstddef>
#include <span>

#include "io/buffer.hpp"
#include "qev/qev.hpp"

namespace qev {

struct encoded_bytes {
    byte_buffer memory;  // encoded_size_bound() bytes, of which only the file's are touched
    std::size_t size = 0;

    std::span<const std::byte> bytes() const { return {reinterpret_cast<const std::byte*>(memory.get()), size}; }
};

// The whole file, encoded as encode_into() does; refuses what it refuses.
encoded_bytes encode_in_memory(const header& hdr, pixel_view pixels, const write_options& options);

} // namespace qev
