// The LU engine's locks and per-thread KLU workspaces.
//
// Lock order. The engine's locks are only ever taken in this order, and a
// thread never waits for an earlier one while it holds a later one:
//
//   klu_numeric_mutex  ->  klu_pattern_mutex  ->  a pattern's numeric_mutex
//     ->  its cache_mutex  ->  klu_token_mutex
//
// - klu_numeric_mutex is velmora_cpp's discipline: its LU handlers hold it
//   for their whole body (KluNumericLock, through LuCall<true> in
//   ffi/lu_steps.h), so they run one at a time as they always have. It
//   guards nothing of its own; those bodies still lock every pattern they
//   touch, so one of them and a native call on the same pattern never race.
// - klu_pattern_mutex guards the pattern table, the recency clock and the
//   pattern limit's eviction (lu/limits.h). It is held for a lookup, an
//   insertion with its analysis, or a removal, never across a numeric
//   factorization or a solve.
// - numeric_mutex (one per pattern, lu/pattern.h) guards that pattern's
//   numeric state of both value types: its factorizations (the ring's and
//   the held ones'; KLU's solves write into their numeric object's own
//   scratch, so no two solves with one object may overlap), the holders'
//   norms and the refactorization fast path's state. It is held from
//   before a call's first factorization or solve of the pattern until it
//   is done with the factors, also while a parallel batch's workers run
//   (lu/batch.h). A call holds at most one pattern's at a time.
// - cache_mutex (one per pattern) guards the pattern's ring of cached
//   factorizations, for the short lookups and insertions into it.
// - klu_token_mutex guards the token registries and the token counters;
//   nothing is taken after it.
//
// A call finds its pattern under klu_pattern_mutex (or a held factor under
// klu_token_mutex), keeps it by a shared_ptr, releases that lock and only
// then locks the pattern's numeric_mutex (KluPatternUse). Not hand over
// hand: locking a pattern can wait for another thread's whole
// factorization of it, which must not stall every other lookup. Shared
// ownership makes the gap safe: a clear_cache, an eviction or a held-factor
// limit in between only takes the record out of its table, and the call
// finishes on the record it holds, which its last owner frees.
//
// Each thread keeps its own KLU control record and buffers, which keep
// their capacity between calls, so calls on different patterns share no
// scratch.
#pragma once

#include <mutex>
#include <vector>

#include "common/value.h"
#include "klu.h"
#include "lu/calls.h"

namespace velmora {

extern std::mutex klu_numeric_mutex;

// What velmora_cpp's LU bodies hold for their whole body, taken before any
// other engine lock.
struct KluNumericLock {
  std::lock_guard<std::mutex> lock{klu_numeric_mutex};
};

// Scratch of one value type: the compressed-column values handed to KLU's
// factorization and the column-major right-hand sides of its solves.
template <typename T>
struct KluBuffers {
  std::vector<T> factor_values;
  std::vector<T> rhs;
};

struct KluWorkspace {
  klu_common common;
  bool defaults_ready = false;
  KluBuffers<double> real;
  KluBuffers<complex128> complex;

  template <typename T>
  KluBuffers<T>& buffers() {
    return of_value_type<T>(real, complex);
  }
};

// This thread's workspace, with klu_defaults applied to its common.
KluWorkspace& klu_workspace();

}  // namespace velmora
