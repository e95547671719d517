#include "platform/memory.hpp"

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace qev::platform {

namespace {

// mincore's vector is unsigned char on Linux and char on macOS and the BSDs.
template <typename Address, typename Vector>
int ask_mincore(int (*call)(Address*, std::size_t, Vector*), void* page, unsigned char& resident) {
    return call(page, 1, reinterpret_cast<Vector*>(&resident));
}

} // namespace

bool page_resident(const void* address) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    unsigned char resident = 0;
    return ask_mincore(::mincore, reinterpret_cast<void*>(at / page * page), resident) == 0 &&
           (resident & 1) != 0;
}

} // namespace qev::platform
