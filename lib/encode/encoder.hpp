// The encoder: into memory, to a write function, or handed out in pieces at
// their offsets for the library's own writers. What each refuses and
// guarantees is what qev.h and qev.hpp say of the calls over them.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "io/buffer.hpp"
#include "qev/qev.hpp"

namespace qev::core {

// The most bytes an image of hdr's dimensions can take.
std::size_t encoded_size_bound(const header& hdr);

// Exactly the bytes the file of these pixels takes.
std::size_t encoded_size(const header& hdr, pixel_view pixels, const write_options& options);

// Encodes into out and returns the file's size; std::length_error when it
// does not fit.
std::size_t encode_into(const header& hdr, pixel_view pixels, std::span<std::byte> out,
                        const write_options& options);

struct encoded_bytes {
    byte_buffer memory;  // encoded_size_bound() bytes, of which only the file's are touched
    std::size_t size = 0;

    std::span<const std::byte> bytes() const {
        return {reinterpret_cast<const std::byte*>(memory.get()), size};
    }
};

// The whole file, encoded as encode_into() does; refuses what it refuses.
encoded_bytes encode_in_memory(const header& hdr, pixel_view pixels, const write_options& options);

// Encodes in memory, then hands the file to write in pieces, in order.
void encode(const header& hdr, pixel_view pixels, const write_function& write,
            const write_options& options);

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

// The encoder's entry points for files (file_output.cpp): what they do and
// refuse is what qev.h and qev.hpp say of the calls over them.
void encode_to_descriptor(int fd, const header& hdr, pixel_view pixels,
                          const write_options& options);
void encode_to_path(const char* path, const header& hdr, pixel_view pixels,
                    const write_options& options);

} // namespace qev::core
