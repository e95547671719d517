#include "decode/output_streaming.hpp"

#include "platform/compiler.hpp"
#include "platform/memory.hpp"

namespace qev {

namespace {

constexpr std::size_t stream_threshold = 4 << 20;

} // namespace

bool worth_streaming(const void* pixels, std::size_t bytes) {
#if QEV_X86_64
    if (bytes < stream_threshold) return false;
    // Memory just mapped is zeroed by the kernel as it is first written, and
    // the zeroed lines wait in the cache, where ordinary stores are cheapest;
    // memory in use already (an array read into again) is where streaming
    // pays. Its first, middle and last pages tell which.
    const auto* begin = static_cast<const unsigned char*>(pixels);
    for (const unsigned char* at : {begin, begin + bytes / 2, begin + bytes - 1}) {
        if (!platform::page_resident(at)) return false;
    }
    return true;
#else
    (void)pixels;
    (void)bytes;
    return false;
#endif
}

} // namespace qev
