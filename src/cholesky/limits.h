// The Cholesky side of the optional cache limits (common/cache_limits.h).
// Everything here requires chol_mutex held and the workspace started, and
// does nothing while the limit it applies is unbounded.
#pragma once

#include <cstdint>

#include "cholesky/pattern.h"

namespace velmora {

// Marks the record as the most recently used one.
void note_pattern_use(CholPattern* pattern);

// Serial number for a new held factor: creation order across all patterns.
uint64_t next_held_serial();

// Releases the least recently used patterns beyond the pattern limit. Never
// releases the most recently used record (the running call's pattern, and
// the one-entry fast path of the cache) nor a record with held factors.
// Released records leave the token registry, so their old tokens read as
// "pattern cleared".
void chol_enforce_pattern_limit();

// Releases the oldest held factors (across all patterns) beyond the held
// factor limit, real and complex ones each. Slots stay stable: the pattern's held_base moves past the
// released entries, whose tokens are then refused as stale.
void chol_enforce_held_limit();

}  // namespace velmora
