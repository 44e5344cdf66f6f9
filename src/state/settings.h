// Functions that tune and inspect both engines' caches.
#pragma once

#include <cstdint>

namespace velmora {

void set_supernodal(int32_t value);
void set_num_cache_size(uint64_t k);
void set_lu_cache_size(uint64_t k);
void clear_cache();
uint64_t cache_size();
int64_t factorization_count();

// What both engines hold right now, for diagnostics; held factors count
// real and complex ones together. Each count is taken under the lock that
// guards it, so together they are a snapshot only when no other thread is
// calling the engines.
struct CacheInfo {
  uint64_t cholesky_patterns = 0;
  uint64_t cholesky_held_factors = 0;
  uint64_t lu_patterns = 0;
  uint64_t lu_held_factors = 0;
  int64_t factorizations = 0;
};
CacheInfo cache_info();

}  // namespace velmora
