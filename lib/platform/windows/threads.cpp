// Threads on Windows: the process's affinity, plain threads (signals there
// go to a thread of their own, not to whichever runs), and no fork().

#include "platform/threads.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <thread>

#include "platform/windows/windows.hpp"

namespace qev::platform {

unsigned available_processors() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
        process_mask != 0) {
        // A process that spans processor groups (the default from Windows 11
        // on, with more than 64 processors) has the mask of one group only.
        if (process_mask == system_mask && ::GetActiveProcessorGroupCount() > 1)
            return std::max<DWORD>(1, ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

bool start_background_thread(std::function<void()> run) {
    try {
        std::thread(std::move(run)).detach();
        return true;
    } catch (...) {
        return false;
    }
}

void at_fork(void (*)(), void (*)(), void (*)()) {}

} // namespace qev::platform
