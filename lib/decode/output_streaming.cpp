#include "decode/output_streaming.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace qev {

namespace {

constexpr std::size_t stream_threshold = 4 << 20;

} // namespace

bool worth_streaming(const void* pixels, std::size_t bytes) {
#if defined(__x86_64__)
    if (bytes < stream_threshold) return false;
    // Memory just mapped is zeroed by the kernel as it is first written, and
    // the zeroed lines wait in the cache, where ordinary stores are cheapest;
    // memory in use already (an array read into again) is where streaming
    // pays. Its first, middle and last pages tell which.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(pixels);
    for (const std::uintptr_t at : {begin, begin + bytes / 2, begin + bytes - 1}) {
        unsigned char resident = 0;
        if (::mincore(reinterpret_cast<void*>(at / page * page), 1, &resident) != 0 ||
            !(resident & 1)) {
            return false;
        }
    }
    return true;
#else
    (void)pixels;
    (void)bytes;
    return false;
#endif
}

} // namespace qev
