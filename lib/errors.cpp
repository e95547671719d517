/*
 * Builds the library's exception messages from their arguments and gives each error type its
 * destructor. io_error turns a system error number into its standard text, pixel_overflow keeps
 * the offending pixel's index, row, column and value beside the message, and out_of_memory keeps
 * its own text in what_.
 */
#include <cstring>
#include <string>

#include "qev/qev.hpp"

namespace qev {

error::~error() = default;
truncated_file::~truncated_file() = default;
invalid_file::~invalid_file() = default;
invalid_lut_code::~invalid_lut_code() = default;
unallocatable_lut::~unallocatable_lut() = default;
io_error::~io_error() = default;
pixel_overflow::~pixel_overflow() = default;
out_of_memory::~out_of_memory() = default;

// For example, ("LUT", 40, 100, 64) reads "file ends at byte 64, inside the LUT (bytes 40 to
// 100)".
truncated_file::truncated_file(const char* part, std::uint64_t part_begin, std::uint64_t part_end,
                               std::uint64_t file_end)
    : error("file ends at byte " + std::to_string(file_end) + ", inside the " + part + " (bytes " +
            std::to_string(part_begin) + " to " + std::to_string(part_end) + ")") {}

invalid_lut_code::invalid_lut_code() : invalid_file("unrecogonized LUT value") {}

// The number is kept in error_number so that callers can act on it, as the file writer does with
// EACCES, EPERM and EBUSY.
io_error::io_error(int number) : error(std::strerror(number)), error_number(number) {}

io_error::io_error(int number, const std::string& path)
    : error(path + ": " + std::strerror(number)), error_number(number) {}

pixel_overflow::pixel_overflow(std::size_t pixel, std::size_t pixel_row, std::size_t pixel_column,
                               std::int32_t pixel_value, const char* type)
    : error("pixel " + std::to_string(pixel) + " (row " + std::to_string(pixel_row) + ", column " +
            std::to_string(pixel_column) + ") is " + std::to_string(pixel_value) +
            ", outside the range of " + type),
      index(pixel),
      row(pixel_row),
      column(pixel_column),
      value(pixel_value) {}

out_of_memory::out_of_memory(std::size_t bytes, std::string_view what)
    : what_("cannot allocate " + std::to_string(bytes) + " bytes for " + std::string(what)) {}

} // namespace qev
