#include "state/settings.h"

#include <algorithm>
#include <mutex>

#include "cholesky/pattern.h"
#include "cholesky/workspace.h"
#include "lu/pattern.h"

namespace velmora {

void set_supernodal(int32_t value) {
  CholWorkspaceLock lock;
  chol_common()->supernodal = value;  // CHOLMOD interprets it at analysis time
}

void set_num_cache_size(uint64_t k) {
  std::lock_guard<std::mutex> lock(chol_mutex);
  trim_held_factors(k);
}

void set_lu_cache_size(uint64_t k) { lu_cache_size.store(std::max<uint64_t>(k, 1)); }

void clear_cache() {
  {
    std::lock_guard<std::mutex> lock(chol_mutex);
    clear_patterns();
    clear_token_registry();
  }
  // The Cholesky locks are released before any LU lock is taken.
  klu_clear_caches();
}

uint64_t cache_size() {
  uint64_t count;
  {
    std::lock_guard<std::mutex> lock(chol_mutex);
    count = pattern_count();
  }
  return count + klu_pattern_count();
}

int64_t factorization_count() {
  std::lock_guard<std::mutex> lock(chol_mutex);
  return static_cast<int64_t>(lu_factorization_count.load()) + chol_factorization_total();
}

CacheInfo cache_info() {
  CacheInfo info;
  {
    std::lock_guard<std::mutex> lock(chol_mutex);
    info.cholesky_patterns = pattern_count();
    for (const auto& [hash, records] : pattern_cache) {
      for (const auto& record : records) {
        info.cholesky_held_factors += record->held.size();
        if (record->complex) info.cholesky_held_factors += record->complex->held.size();
      }
    }
    info.factorizations = chol_factorization_total();
  }
  info.lu_patterns = klu_pattern_count();
  {
    std::lock_guard<std::mutex> lock(klu_token_mutex);
    info.lu_held_factors = klu_held_factors.size() + klu_complex_held_factors.size();
  }
  info.factorizations += static_cast<int64_t>(lu_factorization_count.load());
  return info;
}

}  // namespace velmora
