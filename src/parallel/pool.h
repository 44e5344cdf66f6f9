// A process-wide pool of worker threads for batches whose elements are
// independent (one factorization and solve each).
//
// run_parallel(count, workers, fn) calls fn(worker, item) once for every item
// in [0, count), on the calling thread (worker 0) and on up to workers - 1
// pool threads (workers 1, 2, ...); it returns when every item is done.
// Items are handed out one at a time from a shared counter, so a slow item
// never leaves other workers idle; each worker index is used by one thread
// at a time, so per-worker state indexed by it needs no lock. Which worker
// runs which item varies from call to call: fn must give the same answer for
// an item whichever worker runs it.
//
// The pool never makes a caller wait for a thread: if other callers hold the
// idle threads, the call runs with fewer workers (down to the calling thread
// alone). Threads block on a condition variable between jobs; nothing spins.
// The pool grows to the thread budget less one (parallel/cores.h) and never
// shrinks.
#pragma once

#include <cstdint>
#include <functional>

namespace velmora {

// The number of workers a batch of `count` items would use under a budget of
// `workers`: never more than the items.
int workers_for(int64_t count, int workers);

// fn must not let an exception escape; if one does, the first is rethrown
// here after all workers have stopped. Returns the number of workers that
// ran (1 .. workers_for(count, workers)).
int run_parallel(int64_t count, int workers, const std::function<void(int, int64_t)>& fn);

// Threads the pool has started so far.
int pool_threads();

}  // namespace velmora
