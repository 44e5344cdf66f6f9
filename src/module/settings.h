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

}  // namespace velmora
