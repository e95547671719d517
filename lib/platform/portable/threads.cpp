#include "platform/threads.hpp"

#include <algorithm>
#include <thread>

namespace qev::platform {

// POSIX has no affinity: every processor online counts.
unsigned available_processors() { return std::max(1u, std::thread::hardware_concurrency()); }

} // namespace qev::platform
