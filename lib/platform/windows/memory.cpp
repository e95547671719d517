#include "platform/memory.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <psapi.h>

namespace qev::platform {

// In the process's working set: memory committed but never touched is not.
bool page_resident(const void* address) {
    PSAPI_WORKING_SET_EX_INFORMATION page{};
    page.VirtualAddress = const_cast<void*>(address);
    if (!::QueryWorkingSetEx(::GetCurrentProcess(), &page, sizeof page)) return false;
    return page.VirtualAttributes.Valid != 0;
}

} // namespace qev::platform
