/*
 * Holds the engine's process-wide state for each value type: a pattern cache of MUMPS instances, a
 * list of held factorizations, and counters, all behind the one engine mutex. Operations put new
 * patterns and cache hits at the front and append held factorizations at the back. The limit
 * checks then trim patterns from the back (the least recently used) and held factorizations from
 * the front (the oldest).
 */
#include "distributed/pattern_cache.h"

#include "common/limit_values.h"

namespace velmora::dist {

std::atomic<int64_t> analysis_count{0};
std::atomic<int64_t> parallel_analysis_count{0};
std::atomic<int64_t> factorization_count{0};

std::mutex& engine_mutex() {
  // The mutex is never freed, so it outlives static destruction at process exit.
  static std::mutex* m = new std::mutex();
  return *m;
}

template <typename T>
DistState<T>& DistState<T>::get() {
  // Never destroyed: at process exit MPI may be finalized already, and the
  // instances' collective destruction is clear_all's job, before it.
  static DistState<T>* state = new DistState<T>();
  return *state;
}

template <typename T>
void DistState<T>::enforce_pattern_limit() {
  // A limit of 0 means no limit. With a limit of 3 and 5 cached patterns, the 2 at the back are
  // dropped.
  const uint64_t limit = pattern_limit.load();
  while (limit != 0 && patterns.size() > limit) patterns.pop_back();
}

template <typename T>
void DistState<T>::enforce_held_limit() {
  // Once a factorization is dropped here, a token naming it fails find_held with a token fault.
  const uint64_t limit = held_factor_limit.load();
  while (limit != 0 && held.size() > limit) held.pop_front();
}

template struct DistState<double>;
template struct DistState<complex128>;

// Destroying the MUMPS instances is collective, so every process must make this call.
void clear_all() {
  std::lock_guard<std::mutex> lock(engine_mutex());
  DistState<double>::get().patterns.clear();
  DistState<double>::get().held.clear();
  DistState<complex128>::get().patterns.clear();
  DistState<complex128>::get().held.clear();
}

int64_t cached_patterns() {
  std::lock_guard<std::mutex> lock(engine_mutex());
  return static_cast<int64_t>(DistState<double>::get().patterns.size() +
                              DistState<complex128>::get().patterns.size());
}

int64_t held_factors() {
  std::lock_guard<std::mutex> lock(engine_mutex());
  return static_cast<int64_t>(DistState<double>::get().held.size() +
                              DistState<complex128>::get().held.size());
}

}  // namespace velmora::dist
