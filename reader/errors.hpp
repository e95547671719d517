// The ways a file can fail to be read. They carry no Python state, so the
// decoding core stays usable without the interpreter (the fuzz target links it
// bare); qevread turns them into Python exceptions.
#pragma once

#include <cstdint>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qev {

// The file ends before a part that the header and LUT promise (EOFError).
class truncated_file : public std::runtime_error {
public:
    truncated_file(const char* part, std::uint64_t part_begin, std::uint64_t part_end,
                   std::uint64_t file_end);
};

// A field holds a value no image of this kind can have (ValueError).
class invalid_file : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A used width code is 3 (ValueError with the reader's historical text).
class invalid_lut_code : public invalid_file {
public:
    invalid_lut_code() : invalid_file("unrecogonized LUT value") {}
};

// The LUT size field asks for a table that cannot exist (MemoryError).
class unallocatable_lut : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A buffer the file needs could not be allocated (MemoryError). The message
// says how many bytes, and for what.
class out_of_memory : public std::runtime_error {
public:
    out_of_memory(std::size_t bytes, std::string_view what);
};

// The operating system refused to open or read the file (OSError).
class io_error : public std::runtime_error {
public:
    explicit io_error(int error_number);
    int error_number;
};

} // namespace qev
