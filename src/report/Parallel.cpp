/*
 * Worker threads claim indexes from one atomic counter and may finish them in any order, while the
 * calling thread waits for each index in turn and hands it to done. The flags in `ready`, guarded
 * by the mutex, link the two sides.
 */
#include "Parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vemro {

size_t usableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

void forEachInParallel(size_t count, size_t threads, const std::function<void(size_t)>& work,
                       const std::function<bool(size_t)>& done) {
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<char> ready(count, 0);
    auto worker = [&] {
        for (size_t i; !stop && (i = next++) < count;) {
            work(i);
            std::lock_guard lock(mutex);
            ready[i] = 1;
            finished.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (size_t t = 0; t < std::clamp<size_t>(threads, 1, count); ++t) pool.emplace_back(worker);
    for (size_t i = 0; i < count && !stop; ++i) {
        std::unique_lock lock(mutex);
        // The flag is tested before sleeping, so an index that finished earlier is not missed.
        finished.wait(lock, [&] { return ready[i] != 0; });
        // Unlocked first, so that a slow done does not keep workers from posting their results.
        lock.unlock();
        if (!done(i)) stop = true;
    }
    stop = true;
    for (std::thread& thread : pool) thread.join();
}

}  // namespace vemro
