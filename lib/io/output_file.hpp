// The file writer behind qev::write_file, with the choice of temporary file
// open to tests: a filesystem that refuses unnamed files is rare on the
// machines the tests run on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "qev/qev.hpp"

namespace qev::detail {

enum class temporary_file {
    unnamed_where_possible,  // O_TMPFILE, or a named file where the filesystem refuses it
    named,
};

void write_file(const char* path, const std::function<void(const write_function&)>& produce,
                const interrupt_handler& on_interrupt, temporary_file temporary);

// As write_file, for a producer that writes the open file itself (at
// offsets, from several threads): it gets the descriptor, opened before it
// runs, and the file is put in place once it returns.
void write_file_through(const char* path, const std::function<void(int fd)>& produce,
                        const interrupt_handler& on_interrupt, temporary_file temporary);

// Writes all of bytes to fd, retrying short and interrupted writes.
void write_all(int fd, std::span<const std::byte> bytes, const interrupt_handler& on_interrupt);
// The pieces, one after another from offset on, leaving fd's position as it
// is.
void write_all_at(int fd, std::span<const std::span<const std::byte>> pieces, std::uint64_t offset,
                  const interrupt_handler& on_interrupt);

} // namespace qev::detail

namespace qev::core {

// The file writers over detail::write_file: what they do and refuse is what
// qev.h and qev.hpp say of the calls over them.
void write_file(const char* path, const std::function<void(const write_function&)>& produce,
                const interrupt_handler& on_interrupt);
void write_file(const char* path, std::span<const std::byte> contents,
                const interrupt_handler& on_interrupt);
bool writes_in_place(const char* path);
void encode_to_descriptor(int fd, const header& hdr, pixel_view pixels,
                          const write_options& options);
void encode_to_path(const char* path, const header& hdr, pixel_view pixels,
                    const write_options& options);

} // namespace qev::core
