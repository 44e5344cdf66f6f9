// Optional capacities for long-running processes: how many sparsity patterns
// each engine keeps cached, and how many held factors (tokens) each engine
// keeps alive. 0 means unbounded, the initial state, in which the engines
// behave exactly as if these limits did not exist.
//
// A pattern limit releases the least recently used patterns that nothing is
// using: not the pattern of a running call and not a pattern that still backs
// held factors (those go with the held-factor limit). A held-factor limit
// releases the oldest held factors; their tokens are then refused as stale,
// as after clear_cache.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmora {

struct CacheLimits {
  uint64_t patterns = 0;      // per engine; 0 = unbounded
  uint64_t held_factors = 0;  // per engine; 0 = unbounded
};

// Read by the engines under their own locks; written by set_cache_limits.
extern std::atomic<uint64_t> pattern_limit;
extern std::atomic<uint64_t> held_factor_limit;

// Stores the limits and applies them at once to both engines (held factors
// first, so that patterns they pinned can go too). Takes the Cholesky locks,
// releases them, then the LU locks, in the engines' documented order.
void set_cache_limits(CacheLimits limits);
CacheLimits cache_limits();

}  // namespace velmora
