#include "io/background_close.hpp"

#include "platform/files.hpp"
#include "platform/threads.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace qev::detail {

namespace {

// Descriptors left to the closer at most. Each holds an old file's pages and
// blocks until it is closed, and counts against the process's descriptor
// limit.
constexpr std::size_t max_held = 8;

struct closer {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<int> waiting;
    std::size_t held = 0;  // waiting, or being closed
    bool started = false;

    void serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !waiting.empty(); });
            const int fd = waiting.front();
            waiting.pop_front();
            lock.unlock();
            platform::close_file(fd);
            lock.lock();
            --held;
        }
    }

    // Under mutex.
    bool start() {
        started = platform::start_background_thread([this] { serve(); });
        return started;
    }
};

// Never destroyed: its thread may be closing a descriptor as the process
// exits. A child made by fork() has no such thread, and only the forking
// thread's locks, so it closes its copies of the waiting descriptors itself
// and gets a closer of its own when it needs one.
closer* the_closer = nullptr;
std::mutex closer_creation;

closer& get_closer() {
    static const bool fork_handled = [] {
        platform::at_fork(
            [] {
                closer_creation.lock();
                if (the_closer != nullptr) the_closer->mutex.lock();
            },
            [] {
                if (the_closer != nullptr) the_closer->mutex.unlock();
                closer_creation.unlock();
            },
            [] {
                if (the_closer != nullptr) {
                    for (int fd : the_closer->waiting) platform::close_file(fd);
                    the_closer->waiting.clear();
                    the_closer->mutex.unlock();
                    the_closer = nullptr;
                }
                closer_creation.unlock();
            });
        return true;
    }();
    (void)fork_handled;
    std::lock_guard lock(closer_creation);
    if (the_closer == nullptr) the_closer = new closer;
    return *the_closer;
}

} // namespace

void close_in_background(int fd) noexcept {
    try {
        closer& c = get_closer();
        std::unique_lock lock(c.mutex);
        if (c.held < max_held && (c.started || c.start())) {
            c.waiting.push_back(fd);
            ++c.held;
            lock.unlock();
            c.wake.notify_one();
            return;
        }
    } catch (...) {
        // No memory for the queue or no closer: the caller waits instead.
    }
    platform::close_file(fd);
}

} // namespace qev::detail
