#include "threads/helper_threads.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/threads.hpp"

#include "qev/qev.hpp"

namespace qev {

namespace {

// One decode's wish for helpers: each queued entry is one helper run.
struct request {
    const std::function<void()>* work = nullptr;
    unsigned running = 0;  // helper runs in progress
    std::condition_variable finished;
};

struct pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<request*> queue;
    unsigned threads = 0;
    unsigned idle = 0;      // waiting for a request
    unsigned starting = 0;  // started, not yet waiting

    void serve() {
        std::unique_lock lock(mutex);
        --starting;
        for (;;) {
            ++idle;
            wake.wait(lock, [&] { return !queue.empty(); });
            --idle;
            request* r = queue.front();
            queue.pop_front();
            ++r->running;
            lock.unlock();
            (*r->work)();
            lock.lock();
            if (--r->running == 0) r->finished.notify_all();
        }
    }

    // Under mutex. Threads that cannot be had leave their share to the caller.
    void provide(unsigned helpers) {
        while (idle + starting < helpers && threads < max_threads) {
            if (!platform::start_background_thread([this] { serve(); })) return;
            ++threads;
            ++starting;
        }
    }
};

// Never destroyed: its threads may still be waiting when the process exits.
// After fork() the child has none of them, and the old pool's mutex may be
// held by a thread that is gone, so the child leaves it be.
pool* the_pool = nullptr;
std::mutex pool_creation;

pool& get_pool() {
    static const bool fork_handled = [] {
        // No thread holds pool_creation across the fork.
        platform::at_fork([] { pool_creation.lock(); }, [] { pool_creation.unlock(); },
                          [] {
                              the_pool = nullptr;
                              pool_creation.unlock();
                          });
        return true;
    }();
    (void)fork_handled;
    std::lock_guard lock(pool_creation);
    if (the_pool == nullptr) the_pool = new pool;
    return *the_pool;
}

} // namespace

void run_with_helpers(const std::function<void()>& work, unsigned helpers) {
    if (helpers == 0) {
        work();
        return;
    }
    pool& p = get_pool();
    request r;
    r.work = &work;
    {
        std::lock_guard lock(p.mutex);
        p.provide(helpers);
        p.queue.insert(p.queue.end(), helpers, &r);
    }
    p.wake.notify_all();
    work();
    std::unique_lock lock(p.mutex);
    // Helpers that have not started are no longer needed.
    p.queue.erase(std::remove(p.queue.begin(), p.queue.end(), &r), p.queue.end());
    r.finished.wait(lock, [&] { return r.running == 0; });
}

} // namespace qev
