// The LU engine's numeric lock and per-thread KLU workspace.
//
// klu_numeric_mutex serialises all numeric LU work (factorizations, solves,
// log-determinants, held-factor lookups; a parallel batch, lu/batch.h,
// holds it on its calling thread while its workers run); it is taken after
// any pattern lookup (klu_pattern_mutex is never held while it is taken)
// and before a pattern's cache_mutex and klu_token_mutex. Each thread keeps its own KLU
// control record and buffers, which keep their capacity between calls.
#pragma once

#include <mutex>
#include <vector>

#include "common/value.h"
#include "klu.h"
#include "lu/calls.h"

namespace velmora {

extern std::mutex klu_numeric_mutex;

// What every body doing numeric LU work holds, from just before its first
// factorization or token lookup until it is done with the factors.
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
