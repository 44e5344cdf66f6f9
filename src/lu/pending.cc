// Placeholder for the LU engine until it lands; every LU operation fails.
#include "lu/pattern.h"

namespace velmora {

std::mutex klu_pattern_mutex;
std::mutex klu_numeric_mutex;
std::mutex klu_token_mutex;
std::atomic<uint64_t> lu_cache_size{32};
std::atomic<uint64_t> lu_factorization_count{0};

KluNumericHolder::~KluNumericHolder() {}
KluPattern::~KluPattern() {}

void klu_clear_caches() {}
uint64_t klu_pattern_count() { return 0; }

}  // namespace velmora
