// Memory for the core's large buffers: the LUT and the read-ahead block.
// Every one comes from malloc through allocate_bytes, so that running out of
// memory is an out_of_memory error that names the buffer and its size, also
// under AddressSanitizer, whose operator new ends the process where it would
// throw std::bad_alloc (it returns null from malloc with
// allocator_may_return_null=1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "qev/qev.hpp"

namespace qev {

struct free_bytes {
    void operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }
};

using byte_buffer = std::unique_ptr<std::uint8_t[], free_bytes>;

// n bytes, not initialised; what names them in the error ("the LUT ...").
inline byte_buffer allocate_bytes(std::size_t n, std::string_view what) {
    // malloc(0) may return null, which would read as a failure.
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(n > 0 ? n : 1));
    if (bytes == nullptr) throw out_of_memory(n, what);
    return byte_buffer(bytes);
}

} // namespace qev
