// The encoder for the library's own writers: the file in memory, or handed
// out in pieces at their offsets.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "io/buffer.hpp"
#include "qev/qev.hpp"

namespace qev {

struct encoded_bytes {
    byte_buffer memory;  // encoded_size_bound() bytes, of which only the file's are touched
    std::size_t size = 0;

    std::span<const std::byte> bytes() const {
        return {reinterpret_cast<const std::byte*>(memory.get()), size};
    }
};

// The whole file, encoded as encode_into() does; refuses what it refuses.
encoded_bytes encode_in_memory(const header& hdr, pixel_view pixels, const write_options& options);

// Refuses what encode_into() refuses for its dimensions and pixel count.
void check_encodable(const header& hdr, const pixel_view& pixels);

// Takes bytes of an encoded file and their offset in it; called from several
// threads at once, in no particular order.
using placed_write = std::function<void(std::size_t offset, std::span<const std::byte>)>;

// Encodes as encode_into() does, without the file in memory: each chunk's
// bytes go to write as soon as their place is known, the fields, LUT and
// leading pixels before them last. Returns the file's size. What write
// throws ends the encoding and is rethrown.
std::size_t encode_placed(const header& hdr, pixel_view pixels, const placed_write& write,
                          const write_options& options);

} // namespace qev
