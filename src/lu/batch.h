// A batch of LU factorizations over one pattern, each element used once
// (solved, or its log-determinant taken), one after another on the calling
// thread or spread over the worker pool (parallel/pool.h).
//
// Every element's factorization is KLU's own for its values: the pattern's
// cached one or a new klu_factor with the Symbolic shared read-only, which
// gives the same bits on any thread. So an element's answer depends on its
// own values and right-hand side only, never on which worker ran it, in
// what order, or what the other elements were; a batch gives the same bits
// with one worker as with several.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "lu/pattern.h"
#include "parallel/pool.h"

namespace velmora {

// What is done with element i's factorization; an error stops the batch.
template <typename T>
using LuElementUse = std::function<Error(int64_t, KluNumericHolder<T>&)>;

// The parallel body of lu_for_each_factorization (lu/batch.cc).
template <typename T>
Error lu_parallel_factorizations(const std::shared_ptr<KluPattern>& pattern, const T* Ax,
                                 int64_t nnz, int64_t batch, int workers,
                                 const LuElementUse<T>& use);

// Requires the pattern's numeric_mutex, held by the calling thread for the
// whole batch (the workers take no engine lock but the pattern's
// cache_mutex). Calls use(i, holder) for each element i < batch with the
// factorization of the values Ax + i * nnz. With one worker
// (workers_for(batch, workers) == 1) the elements run in order through
// lu_factorize_numeric, stopping at the first failure. With more, elements
// of equal values are factorized once and used in batch order by one
// worker, with its own KLU common and buffers; new factorizations enter the
// pattern's ring afterwards in batch order. `use` may run on any worker
// thread, for different elements at once. Either way the error is that of
// the first failing element in batch order ("klu_factor failed ..." as an
// internal error, or use's own). Either way the pattern's ring ends entry
// for entry as the serial loop leaves it (lu/batch.cc replays the loop's
// lookups and insertions), so later calls take the same paths.
template <typename T, typename Use>
Error lu_for_each_factorization(const std::shared_ptr<KluPattern>& pattern, const T* Ax,
                                int64_t nnz, int64_t batch, int workers, Use&& use) {
  if (workers_for(batch, workers) > 1) {
    return lu_parallel_factorizations<T>(pattern, Ax, nnz, batch, workers,
                                         LuElementUse<T>(std::forward<Use>(use)));
  }
  for (int64_t i = 0; i < batch; ++i) {
    std::string err;
    std::shared_ptr<KluNumericHolder<T>> holder =
        lu_factorize_numeric(pattern, Ax + i * nnz, nnz, err);
    if (!holder) return internal_error(std::move(err));
    if (Error e = use(i, *holder); !e.ok()) return e;
  }
  return success();
}

}  // namespace velmora
