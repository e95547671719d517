#include "decode/output_streaming.hpp"

#if defined(_WIN32)
#include "platform/windows.hpp"
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qev {

namespace {

constexpr std::size_t stream_threshold = 4 << 20;

#if defined(__x86_64__)
// Whether the page holding address is in memory.
bool resident(std::uintptr_t address) {
#if defined(_WIN32)
    return windows::resident(reinterpret_cast<const void*>(address));
#else
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    unsigned char in_memory = 0;
    return ::mincore(reinterpret_cast<void*>(address / page * page), 1, &in_memory) == 0 &&
           (in_memory & 1);
#endif
}
#endif

} // namespace

bool worth_streaming(const void* pixels, std::size_t bytes) {
#if defined(__x86_64__)
    if (bytes < stream_threshold) return false;
    // Memory just mapped is zeroed by the kernel as it is first written, and
    // the zeroed lines wait in the cache, where ordinary stores are cheapest;
    // memory in use already (an array read into again) is where streaming
    // pays. Its first, middle and last pages tell which.
    const auto begin = reinterpret_cast<std::uintptr_t>(pixels);
    for (const std::uintptr_t at : {begin, begin + bytes / 2, begin + bytes - 1}) {
        if (!resident(at)) return false;
    }
    return true;
#else
    (void)pixels;
    (void)bytes;
    return false;
#endif
}

} // namespace qev
