// The file writer behind qev::write_file, with the choice of temporary file
// open to tests: a filesystem that refuses unnamed files is rare on the
// machines the tests run on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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
// runs, and the offset to write the file at (none for a FIFO or a device,
// which take their bytes in order); the file is put in place once it returns.
void write_file_through(const char* path,
                        const std::function<void(int fd, std::optional<std::uint64_t> at)>& produce,
                        const interrupt_handler& on_interrupt, temporary_file temporary);

// Short names of our own for temporary files, unique enough that creating
// one rarely has to try again.
std::string temporary_name();

// Writes all of bytes to fd, retrying short and interrupted writes.
void write_all(int fd, std::span<const std::byte> bytes, const interrupt_handler& on_interrupt);
// The pieces, one after another from offset on, leaving fd's position as it
// is.
void write_all_at(int fd, std::span<const std::span<const std::byte>> pieces, std::uint64_t offset,
                  const interrupt_handler& on_interrupt);

} // namespace qev::detail
