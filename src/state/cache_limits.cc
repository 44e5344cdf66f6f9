#include "state/cache_limits.h"

#include <mutex>

#include "cholesky/limits.h"
#include "cholesky/workspace.h"
#include "lu/limits.h"
#include "lu/pattern.h"

namespace velmora {

void set_cache_limits(CacheLimits limits) {
  pattern_limit.store(limits.patterns);
  held_factor_limit.store(limits.held_factors);
  {
    std::lock_guard<std::mutex> lock(chol_mutex);
    // Without a started workspace nothing has been cached yet.
    if (workspace_started()) {
      chol_enforce_held_limit();
      chol_enforce_pattern_limit();
    }
  }
  {
    std::lock_guard<std::mutex> lock(klu_token_mutex);
    klu_enforce_held_limit();
  }
  std::lock_guard<std::mutex> lock(klu_pattern_mutex);
  klu_enforce_pattern_limit(nullptr);
}

CacheLimits cache_limits() { return {pattern_limit.load(), held_factor_limit.load()}; }

}  // namespace velmora
