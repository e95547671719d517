#include "platform/threads.hpp"

#include <algorithm>
#include <thread>

#include <sched.h>

namespace qev::platform {

unsigned available_processors() {
    // The process's affinity, which taskset and container limits narrow.
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace qev::platform
