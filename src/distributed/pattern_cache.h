// The distributed engine's process-wide state: one MUMPS instance per
// (communicator, pattern), found by a key every process computes alike
// (a hash of all processes' local patterns, gathered), and the held
// factorizations that factor() hands out as tokens.
//
// Everything here changes only inside collective calls, which every process
// makes in the same order (the Python side threads them on one ordered
// effect), so the caches of all processes evolve identically: a hit on one
// process is a hit on all, and evictions destroy the same instances
// everywhere at the same point, as MUMPS's collective JOB=-2 requires.
// Bounded by the package's cache limits (common/limit_values.h): patterns by
// pattern_limit, held factors by held_factor_limit, both applied at the
// next distributed call.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "distributed/instance.h"

namespace velmora::dist {

// Serialises the engine: one collective sequence at a time per process.
std::mutex& engine_mutex();

// Analyses run since start (a cache hit runs none).
extern std::atomic<int64_t> analysis_count;
// Of those, analyses ordered in parallel (PT-Scotch).
extern std::atomic<int64_t> parallel_analysis_count;
// Numeric factorizations run since start.
extern std::atomic<int64_t> factorization_count;

struct PatternKey {
  uint64_t hash = 0;
  int64_t n = 0;
  int sym = 0;
  bool hermitian = false;
  bool operator==(const PatternKey& o) const {
    return hash == o.hash && n == o.n && sym == o.sym && hermitian == o.hermitian;
  }
};

template <typename T>
struct CachedPattern {
  PatternKey key;
  // The local pattern, to confirm a hash match (a collision must not
  // change an answer).
  std::vector<int32_t> Ai, Aj;
  int64_t row_shift = 0;
  std::shared_ptr<MumpsInstance<T>> instance;
};

template <typename T>
struct HeldFactor {
  int64_t id = 0;
  std::shared_ptr<MumpsInstance<T>> instance;
  // The determinant of the held factorization, as MumpsInstance::determinant.
  double log_abs = 0;
  T sign{};
};

// The caches of one value type. Callers hold engine_mutex().
template <typename T>
struct DistState {
  std::list<CachedPattern<T>> patterns;  // most recently used first
  std::list<HeldFactor<T>> held;         // oldest first
  int64_t next_id = 1;

  static DistState& get();
  // Destroys the least recently used patterns beyond the limit (collective).
  void enforce_pattern_limit();
  void enforce_held_limit();
};

// Destroys every instance of both value types; collective.
void clear_all();
int64_t cached_patterns();
int64_t held_factors();

}  // namespace velmora::dist
