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

// Takes bytes of an encoded file: pieces that follow one another in it from
// offset on.
using placed_write =
    std::function<void(std::size_t offset, std::span<const std::span<const std::byte>> pieces)>;

// Encodes as encode_into() does, without the file in memory: helper threads
// encode chunks of differences and the calling thread writes them, in file
// order, a few at a time, with the fields first and the LUT in slices as its
// chunks are done. write is called on the calling thread only. Returns the
// file's size. What write throws ends the encoding and is rethrown.
std::size_t encode_placed(const header& hdr, pixel_view pixels, const placed_write& write,
                          const write_options& options);

} // namespace qev
