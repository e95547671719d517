// The encoder's entry points for files: to a descriptor, and by name through
// the file writer, which holds the rules of writing by name.

#include <cstdint>
#include <optional>
#include <span>

#include "encode/encoder.hpp"
#include "io/output_file.hpp"
#include "platform/files.hpp"
#include "qev/qev.hpp"

namespace qev::core {

namespace {

// A regular file, which the path writer's files all are, takes the chunks as
// they are encoded, the LUT and fields at their places, from position on: no
// copy of the file in memory. Anything else (a pipe, a FIFO, a device, a
// file opened to append) has no position and takes the bytes in order.
void encode_to(int fd, std::optional<std::uint64_t> position, const header& hdr, pixel_view pixels,
               const write_options& options) {
    if (!position) {
        core::encode(
            hdr, pixels,
            [&](std::span<const std::byte> piece) {
                platform::write_all(fd, piece, options.on_interrupt);
            },
            options);
        return;
    }
    const std::uint64_t base = *position;
    const std::size_t size = encode_placed(
        hdr, pixels,
        [&](std::size_t offset, std::span<const std::span<const std::byte>> pieces) {
            platform::write_all_at(fd, pieces, base + offset, options.on_interrupt);
        },
        options);
    // Left after the file, where writing it in order would have left it.
    platform::seek_to(fd, base + size);
}

} // namespace

void encode_to_descriptor(int fd, const header& hdr, pixel_view pixels,
                          const write_options& options) {
    encode_to(fd, platform::offset_writable(fd), hdr, pixels, options);
}

void encode_to_path(const char* path, const header& hdr, pixel_view pixels,
                    const write_options& options) {
    // Checked before anything is opened, so that a refused image leaves
    // every file as it was.
    check_encodable(hdr, pixels);
    detail::write_file_through(
        path,
        [&](int fd, std::optional<std::uint64_t> at) { encode_to(fd, at, hdr, pixels, options); },
        options.on_interrupt, detail::temporary_file::unnamed_where_possible);
}

} // namespace qev::core
