// What the POSIX implementations of the platform layer share and what each
// of them (Linux's own and the portable one) gives differently.
#pragma once

#include "qev/qev.hpp"

namespace qev::platform::posix {

inline void interrupted(const interrupt_handler& on_interrupt) {
    if (on_interrupt) on_interrupt();
}

// open(2) relative to folder, with O_CLOEXEC, retried when a signal
// interrupts it: the descriptor, or -1 with errno set.
int open_at(int folder, const char* name, int flags, unsigned mode,
            const interrupt_handler& on_interrupt);

// Tells the system that fd, just opened, will be read in order; where it
// takes no such advice, nothing.
void advise_sequential(int fd) noexcept;

} // namespace qev::platform::posix
