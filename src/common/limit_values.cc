/*
 * Defines both cache capacities, starting at 0, meaning unbounded.
 */
#include "common/limit_values.h"

namespace velmora {

std::atomic<uint64_t> pattern_limit{0};
std::atomic<uint64_t> held_factor_limit{0};

}  // namespace velmora
