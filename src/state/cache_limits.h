// Capacities for long-running processes: how many sparsity patterns each
// engine keeps cached, and how many held factors (tokens) each engine keeps
// alive of each kind (real and complex apart). 0 means unbounded, the
// engines' initial state, in which they behave exactly as if these limits
// did not exist (so velmora_cpp on its own keeps every token until
// clear_cache). The Python package sets its own defaults when it is
// imported: no pattern limit and kDefaultHeldFactors held factors, so that a
// program that factorizes in a loop (a time stepper, an optimiser) keeps its
// memory flat without asking; set_cache_limits changes or lifts both.
//
// A pattern limit releases the least recently used patterns that nothing is
// using: not the pattern of a running call and not a pattern that still backs
// held factors (those go with the held-factor limit). A held-factor limit
// releases the oldest held factors; their tokens are then refused as stale,
// as after clear_cache.
#pragma once

#include <cstdint>

#include "common/limit_values.h"

namespace velmora {

// The Python package's held-factor limit per engine and kind.
constexpr uint64_t kDefaultHeldFactors = 128;

struct CacheLimits {
  uint64_t patterns = 0;      // per engine; 0 = unbounded
  uint64_t held_factors = 0;  // per engine and kind; 0 = unbounded
};

// Stores the limits and applies them at once to both engines (held factors
// first, so that patterns they pinned can go too). Takes the Cholesky locks,
// releases them, then the LU locks, in the engines' documented order.
void set_cache_limits(CacheLimits limits);
CacheLimits cache_limits();

}  // namespace velmora
