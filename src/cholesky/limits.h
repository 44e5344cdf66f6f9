// The Cholesky side of the optional cache limits (state/cache_limits.h).
// Each function does nothing while the limit it applies is unbounded.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cholesky/pattern.h"

namespace velmora {

// Marks the record as the most recently used one. Requires chol_cache_mutex.
void note_pattern_use(CholPattern* pattern);

// Forgets the record as the last one used, when it is. Requires
// chol_cache_mutex.
void forget_last_pattern(const CholPattern* record);

// Serial number for a new held factor: creation order across all patterns.
// Requires chol_token_mutex.
uint64_t next_held_serial();

// Takes the least recently used patterns beyond the pattern limit out of the
// table and the token registry, and returns them, so that the caller frees
// them after releasing the lock. Never takes the most recently used record
// (the running call's pattern, and the one-entry fast path of the cache),
// a record that a call is using (another owner than the table) nor a record
// with held factors. Their old tokens read as "pattern cleared". Requires
// chol_cache_mutex; takes chol_token_mutex.
std::vector<std::shared_ptr<CholPattern>> chol_enforce_pattern_limit();

// Releases the oldest held factors (across all registered patterns) beyond
// the held factor limit, real and complex ones each. Slots stay stable: the
// list's base moves past the released entries, whose tokens are then
// refused as stale; a solve already holding one finishes with it. Requires
// chol_token_mutex.
void chol_enforce_held_limit();

}  // namespace velmora
