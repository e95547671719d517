// The file writer behind qev::write_file, with the choice of temporary file
// open to tests: a filesystem that refuses unnamed files is rare on the
// machines the tests run on.
#pragma once

#include <functional>

#include "qev/qev.hpp"

namespace qev::detail {

enum class temporary_file {
    unnamed_where_possible,  // O_TMPFILE, or a named file where the filesystem refuses it
    named,
};

void write_file(const char* path, const std::function<void(const write_function&)>& produce,
                const interrupt_handler& on_interrupt, temporary_file temporary);

// Writes all of bytes to fd, retrying short and interrupted writes.
void write_all(int fd, std::span<const std::byte> bytes, const interrupt_handler& on_interrupt);

} // namespace qev::detail
