#include "platform/memory.hpp"

#include "platform/windows/windows.hpp"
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
