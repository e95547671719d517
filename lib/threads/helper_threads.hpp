// Threads that help decode one image, kept from one decode to the next:
// starting a thread and joining it costs about as much as decoding a few
// hundred thousand pixels.
#pragma once

#include <functional>

namespace qev {

// Runs work() on the calling thread and on up to `helpers` other threads at
// once, and returns when every run has returned. A helper that is busy when
// the calling thread's run returns is not waited for and never starts, so
// work() must be able to finish the whole job alone; and it must not throw.
//
// The helpers are started the first time they are needed and kept for the
// life of the process, blocking every signal (signals go to the caller's
// threads, as they would without them). A child process made by fork()
// starts a pool of its own.
void run_with_helpers(const std::function<void()>& work, unsigned helpers);

} // namespace qev
