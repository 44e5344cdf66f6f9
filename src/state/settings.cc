#include "state/settings.h"

#include <algorithm>
#include <mutex>

#include "cholesky/pattern.h"
#include "cholesky/workspace.h"
#include "lu/pattern.h"

namespace velmora {

void set_supernodal(int32_t value) {
  // CHOLMOD interprets it at analysis time; every thread's workspace reads
  // it before its next one.
  CholWorkspaceLock lock;
  set_workspace_supernodal(value);
}

void set_num_cache_size(uint64_t k) { trim_held_factors(k); }

void set_lu_cache_size(uint64_t k) { lu_cache_size.store(std::max<uint64_t>(k, 1)); }

// Calls running meanwhile finish on the records they hold (cholesky/workspace.h).
void clear_cache() {
  clear_patterns();
  // The Cholesky locks are released before any LU lock is taken.
  klu_clear_caches();
}

uint64_t cache_size() { return pattern_count() + klu_pattern_count(); }

int64_t factorization_count() {
  return static_cast<int64_t>(lu_factorization_count.load()) + chol_factorization_total();
}

CacheInfo cache_info() {
  CacheInfo info;
  info.cholesky_patterns = pattern_count();
  {
    std::lock_guard<std::mutex> lock(chol_token_mutex);
    for (const auto& [id, weak] : held_factors) {
      if (auto record = weak.lock()) {
        info.cholesky_held_factors +=
            record->held_real.entries.size() + record->held_complex.entries.size();
      }
    }
  }
  info.factorizations = chol_factorization_total();
  info.lu_patterns = klu_pattern_count();
  {
    std::lock_guard<std::mutex> lock(klu_token_mutex);
    info.lu_held_factors = klu_held_factors.size() + klu_complex_held_factors.size();
  }
  info.factorizations += static_cast<int64_t>(lu_factorization_count.load());
  return info;
}

}  // namespace velmora
