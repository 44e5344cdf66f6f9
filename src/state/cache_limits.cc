/*
 * Stores the new capacities in the shared limit atomics, then enforces them on each engine, held
 * factors before patterns, each step under the lock guarding that structure; cache_limits reads
 * the stored values back.
 */
#include "state/cache_limits.h"

#include <memory>
#include <mutex>
#include <vector>

#include "cholesky/limits.h"
#include "cholesky/workspace.h"
#include "lu/limits.h"
#include "lu/pattern.h"

namespace velmora {

void set_cache_limits(CacheLimits limits) {
  pattern_limit.store(limits.patterns);
  held_factor_limit.store(limits.held_factors);
  {
    std::lock_guard<std::mutex> lock(chol_token_mutex);
    chol_enforce_held_limit();
  }
  {
    // Released records are freed after the lock.
    std::vector<std::shared_ptr<CholPattern>> released;
    std::lock_guard<std::mutex> lock(chol_cache_mutex);
    released = chol_enforce_pattern_limit();
  }
  {
    std::lock_guard<std::mutex> lock(klu_token_mutex);
    klu_enforce_held_limit();
  }
  std::lock_guard<std::mutex> lock(klu_pattern_mutex);
  klu_enforce_pattern_limit(nullptr);
}

// The two values are loaded separately, so a concurrent set_cache_limits may show one new value
// and one old.
CacheLimits cache_limits() { return {pattern_limit.load(), held_factor_limit.load()}; }

}  // namespace velmora
