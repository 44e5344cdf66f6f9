// The LU side of the optional cache limits (common/cache_limits.h). Each
// function does nothing while the limit it applies is unbounded.
#pragma once

#include "lu/pattern.h"

namespace velmora {

// Requires klu_pattern_mutex. Marks the record as the most recently used.
void klu_note_use(KluPattern& pattern);

// Requires klu_pattern_mutex. Drops the least recently used patterns beyond
// the pattern limit from the cache, skipping `keep` and every record shared
// with anyone else: a running call or a held factor still owning it. Only
// records the cache alone owns are dropped, so dropping one frees it there
// and then (or, if a thread's remembered pattern is locked meanwhile, when
// that call ends) and no call ever loses a pattern it is using.
void klu_enforce_pattern_limit(const KluPattern* keep);

// Requires klu_token_mutex. Releases the oldest held factors beyond the held
// factor limit, real and complex ones each (their serial numbers grow in the
// order they are issued); their tokens then read as stale, as after
// clear_cache. A call that resolved one of them keeps its own copy until it
// ends.
void klu_enforce_held_limit();

}  // namespace velmora
