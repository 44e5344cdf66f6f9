// A batch of independent Cholesky elements over one pattern (a factorization
// and its answer each), spread over the worker pool (parallel/pool.h).
//
// Worker 0, the calling thread, works in the pattern's own context (the
// process-wide workspace and the pattern's numeric state); every other
// worker makes a private context on its first element (a workspace started
// like the global one, a copy of A's structure, a factor copied from the
// analysis) and frees it when the batch ends. So the memory a batch adds is
// at most one numeric factorization per extra worker, and no two threads
// share anything they write. Each element runs the same call sequence
// whichever context it gets, and contexts are interchangeable (a value cache
// hit skips only work that would give the same bits), so the answers are
// those of the serial loop bit for bit.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cholesky/context.h"
#include "common/error.h"

namespace velmora {

// The work of element k in the context `ctx`, with `scratch` owned by the
// worker. It may touch nothing but ctx's state, the pattern's read-only
// parts and the element's own inputs and outputs.
template <typename T>
using CholElement =
    std::function<Error(const CholContext<T>& ctx, std::vector<T>& scratch, int64_t k)>;

// The number of workers for a batch of `count` factorizations of about
// `flops` each under a thread budget of `budget` (see batch.cc for why).
int chol_batch_workers(int64_t count, double flops, int budget);

// Runs element(ctx, scratch, k) for every k in [0, count) and adds the
// factorizations done to the process-wide counter. Returns the error of the
// lowest failing element, which is what the serial loop (stopping at its
// first failure) reports, or success. Requires chol_mutex held for the whole
// call, the workspace started and the pattern's numeric state of T made
// (numeric_for). With more than one worker the BLAS runs on one thread for
// the duration of the call.
template <typename T>
Error run_chol_batch(CholPattern* pattern, int64_t count, const CholElement<T>& element);

}  // namespace velmora
