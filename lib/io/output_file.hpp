// The file writer behind qev::write_file, with the choice of temporary file
// open to tests: a filesystem that refuses unnamed files is rare on the
// machines the tests run on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "qev/qev.hpp"

namespace qev::detail {

enum class temporary_file {
    // A file no name leads to (O_TMPFILE), or a named one where the platform
    // layer or the filesystem has none.
    unnamed_where_possible,
    named,
};

void write_file(const char* path, const std::function<void(const write_function&)>& produce,
                const interrupt_handler& on_interrupt, temporary_file temporary);

// As write_file, for a producer that writes the open file itself (at
// offsets, from several threads): it gets the descriptor, opened before it
// runs, and the offset to write the file at (none for a FIFO, a device or a
// file that appends, which take their bytes in order); the file is put in
// place once it returns.
void write_file_through(const char* path,
                        const std::function<void(int fd, std::optional<std::uint64_t> at)>& produce,
                        const interrupt_handler& on_interrupt, temporary_file temporary);

} // namespace qev::detail

namespace qev::core {

// The file writers over detail::write_file: what they do and refuse is what
// qev.h and qev.hpp say of the calls over them. (The encoder's, which write
// through detail::write_file_through, are in encode/encoder.hpp.)
void write_file(const char* path, const std::function<void(const write_function&)>& produce,
                const interrupt_handler& on_interrupt);
void write_file(const char* path, std::span<const std::byte> contents,
                const interrupt_handler& on_interrupt);
bool writes_in_place(const char* path);

} // namespace qev::core
