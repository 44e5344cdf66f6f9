// A batch of independent Cholesky elements over one pattern (a factorization
// and its answer each), spread over the worker pool (parallel/pool.h).
//
// Worker 0, the calling thread, works in the caller's context (its
// workspace and the pattern's numeric state); every other
// worker makes a private context on its first element (a workspace started
// like the global one, a copy of A's structure, a factor copied from the
// analysis) and frees it when the batch ends. So the memory a batch adds is
// at most one numeric factorization per extra worker, and no two threads
// share anything they write. Each element runs the same call sequence
// whichever context it gets, so the answers are those of the serial loop bit
// for bit. A worker reuses the factor it holds only where the serial loop
// would reuse the pattern's (an element repeating its predecessor's
// values), so a batch whose serial loop factorizes every element factorizes
// every element on any number of workers, and the factorization counter
// says the same.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cholesky/context.h"
#include "common/error.h"

namespace velmora {

// The answer of element k from its factorization in ctx.numeric, with
// `scratch` owned by the worker. It may touch nothing but ctx's state, the
// pattern's read-only parts and the element's own inputs and outputs.
template <typename T>
using CholAnswer =
    std::function<Error(const CholContext<T>& ctx, std::vector<T>& scratch, int64_t k)>;

// The number of workers for a batch of `count` factorizations of `flops`
// each (factor_flops) under a thread budget of `budget` while the BLAS runs
// on `blas_threads` threads (see batch.cc for why).
int chol_batch_workers(int64_t count, double flops, int budget, int blas_threads);

// For every k in [0, count): factorizes the values of element k (values +
// k * nnz) in a worker's context, then runs answer(ctx, scratch, k), then,
// when given, selinv(ctx, scratch, k): a part of the answer that calls the
// BLAS in a BlasThreadScope (the selected inversion), which the serial loop
// runs with the BLAS on one thread. A failed factorization is an internal
// error. Adds the factorizations done to
// the process-wide counter. Returns the error of the lowest failing element,
// which is what the serial loop (stopping at its first failure) reports, or
// success. Requires the pattern's numeric_mutex held for the whole call and
// its numeric state of T made (numeric_for); `own` is the caller's context
// on it (use_context). A parallel batch keeps the BLAS on one thread for
// its whole duration (BlasOneThread), its workers leaving the count alone.
template <typename T>
Error run_chol_batch(CholPattern* pattern, const CholContext<T>& own, const T* values, int64_t nnz,
                     int64_t count, const CholAnswer<T>& answer,
                     const CholAnswer<T>& selinv = nullptr);

}  // namespace velmora
