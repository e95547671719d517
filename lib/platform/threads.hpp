// What the operating system gives for threads: how many processors the
// process may run on, threads of the library's own, and fork().
#pragma once

#include <functional>

namespace qev::platform {

// The processors this process may run on (its affinity where the system has
// one), at least 1.
unsigned available_processors();

// Starts run on a thread of the library's own, detached, that blocks every
// signal it can (signals go to the caller's threads, as they would without
// it); false if no thread could be had.
bool start_background_thread(std::function<void()> run);

// Has prepare run before fork() in the forking thread, and parent and child
// after it in the two processes, as pthread_atfork does. Nothing happens
// where the system has no fork().
void at_fork(void (*prepare)(), void (*parent)(), void (*child)());

} // namespace qev::platform
