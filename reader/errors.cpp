#include "errors.hpp"

#include <cstring>

namespace qev {

truncated_file::truncated_file(const char* part, std::uint64_t part_begin,
                               std::uint64_t part_end, std::uint64_t file_end)
    : std::runtime_error("file ends at byte " + std::to_string(file_end) + ", inside the " +
                         part + " (bytes " + std::to_string(part_begin) + " to " +
                         std::to_string(part_end) + ")") {}

out_of_memory::out_of_memory(std::size_t bytes, std::string_view what)
    : std::runtime_error("cannot allocate " + std::to_string(bytes) + " bytes for " +
                         std::string(what)) {}

io_error::io_error(int error_number)
    : std::runtime_error(std::strerror(error_number)), error_number(error_number) {}

} // namespace qev
