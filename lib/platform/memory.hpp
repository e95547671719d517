// What the operating system tells of memory.
#pragma once

namespace qev::platform {

// Whether the page holding address has a frame behind it now: false for
// memory mapped but not yet touched, and wherever the system cannot say.
bool page_resident(const void* address);

} // namespace qev::platform
