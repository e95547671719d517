// Threads of the library's own and fork handlers on POSIX systems.

#include "platform/threads.hpp"

#include <thread>

#include <pthread.h>
#include <signal.h>

namespace qev::platform {

bool start_background_thread(std::function<void()> run) {
    // The new thread inherits the mask it is started with.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
        std::thread(std::move(run)).detach();
    } catch (...) {
        started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

void at_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
    ::pthread_atfork(prepare, parent, child);
}

} // namespace qev::platform
