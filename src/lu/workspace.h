// The LU engine's numeric lock and per-thread KLU workspace.
//
// klu_numeric_mutex serialises all numeric LU work (factorizations, solves,
// log-determinants, held-factor lookups); it is taken after any pattern
// lookup (klu_pattern_mutex is never held while it is taken) and before a
// pattern's cache_mutex and klu_token_mutex. Each thread keeps its own KLU
// control record and buffers, which keep their capacity between calls.
#pragma once

#include <mutex>
#include <vector>

#include "klu.h"

namespace velmora {

extern std::mutex klu_numeric_mutex;

struct KluWorkspace {
  klu_common common;
  bool defaults_ready = false;
  std::vector<double> factor_values;
  std::vector<double> rhs;
};

// This thread's workspace, with klu_defaults applied to its common.
KluWorkspace& klu_workspace();

}  // namespace velmora
