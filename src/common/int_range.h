// The 32-bit index range of CHOLMOD's and KLU's int interfaces.
//
// Dimensions, entry counts and right-hand-side counts arrive as int64 from
// XLA; every one handed to an int parameter is checked here first, so that a
// value beyond it is refused instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace velmora {

inline constexpr int64_t kIntMax = std::numeric_limits<int>::max();

// 0 <= v <= INT_MAX.
inline constexpr bool fits_int(int64_t v) { return v >= 0 && v <= kIntMax; }

}  // namespace velmora
