// Work on many independent inputs (profiles) on a few threads, with the
// results taken in order on the calling thread as soon as each is ready.
#pragma once

#include <cstddef>
#include <functional>

namespace vemro {

// The processors that this process may run on.
size_t usableCores();

// Runs work(i) for every i below `count` on up to `threads` threads of its
// own; done(i) runs on the calling thread, in order of i, once work(i) has
// finished. done returns false to stop: no work starts
// after that, and the work already started is waited for.
void forEachInParallel(size_t count, size_t threads, const std::function<void(size_t)>& work,
                       const std::function<bool(size_t)>& done);

}  // namespace vemro
