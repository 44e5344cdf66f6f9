// The cache capacities in force, read by both engines under their own locks
// and written only by set_cache_limits (state/cache_limits.h), which also
// applies them. 0 means unbounded, the engines' initial state.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmora {

extern std::atomic<uint64_t> pattern_limit;      // patterns per engine
extern std::atomic<uint64_t> held_factor_limit;  // held factors per engine and kind

}  // namespace velmora
