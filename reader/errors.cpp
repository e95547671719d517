/*
 * Builds the message text of the library's exception types from the numbers and names each
 * constructor receives.
 */
#include <cstring>
#include <string>

#include "qev/qev.hpp"

namespace qev {

// Example: ("header", 0, 512, 100) gives "file ends at byte 100, inside the header (bytes 0 to
// 512)".
truncated_file::truncated_file(const char* part, std::uint64_t part_begin,
                               std::uint64_t part_end, std::uint64_t file_end)
    : error("file ends at byte " + std::to_string(file_end) + ", inside the " + part +
            " (bytes " + std::to_string(part_begin) + " to " + std::to_string(part_end) + ")") {}

invalid_lut_code::invalid_lut_code() : invalid_file("unrecogonized LUT value") {}

// The message is strerror's text for the errno value, which error_number also keeps.
io_error::io_error(int number) : error(std::strerror(number)), error_number(number) {}

out_of_memory::out_of_memory(std::size_t bytes, std::string_view what)
    : what_("cannot allocate " + std::to_string(bytes) + " bytes for " + std::string(what)) {}

} // namespace qev
