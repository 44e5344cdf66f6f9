// The LU engine's records: KluPattern (one per sparsity pattern, with its
// numeric cache), KluNumericHolder, KluCacheEntry and KluHeldFactor, and the
// engine operations over them.
//
// Locks: klu_pattern_mutex guards klu_pattern_cache (and is held during
// symbolic analysis); klu_numeric_mutex serialises all numeric LU work; each
// pattern's cache_mutex guards its numeric cache; klu_token_mutex guards the
// token registry and counter. Order: klu_numeric_mutex before a cache_mutex
// and before klu_token_mutex; klu_pattern_mutex before klu_token_mutex.
// klu_pattern_mutex is never held while klu_numeric_mutex is taken.
// klu_numeric_mutex and the per-thread KLU workspace are in lu/workspace.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "klu.h"
#include "lu/workspace.h"

namespace velmora {

// Frees its klu_numeric (with a fresh klu_common) when the last owner goes.
// `values` are the compressed-column values (duplicates summed) it was
// factored from: the matrix the refined solves and the condition estimate
// work with, also through a held factor.
struct KluNumericHolder {
  klu_numeric* numeric = nullptr;
  std::vector<double> values;  // complex factorizations: (re, im) pairs
  // ||A||inf and ||A||1 of `values` (|re| + |im| for complex entries), for
  // the refined solves' backward error: measured by the first solve that
  // needs one, negative until then. Whoever replaces `values` resets them.
  // Guarded by klu_numeric_mutex.
  double norm_inf = -1.0;
  double norm_one = -1.0;
  KluNumericHolder() = default;
  KluNumericHolder(const KluNumericHolder&) = delete;
  KluNumericHolder& operator=(const KluNumericHolder&) = delete;
  ~KluNumericHolder();
};

struct KluCacheEntry {
  uint64_t values_hash = 0;
  std::vector<double> values;
  std::shared_ptr<KluNumericHolder> holder;
};

struct KluRefactorState;  // lu/refine.h
struct KluComplexCache;  // lu/complex.h

struct KluPattern {
  int64_t n = 0;
  std::vector<int32_t> Ai;
  std::vector<int32_t> Aj;
  std::vector<int32_t> col_ptr;
  std::vector<int32_t> row_idx;  // never empty: KLU is always handed an array
  std::vector<int64_t> slot_of;
  int64_t nnz_unique = 0;
  // Componentwise backward errors up to this are rounding noise of a
  // residual over this pattern (klu_rounding_level, lu/refine.h).
  double residual_noise = 0.0;
  klu_symbolic* symbolic = nullptr;
  std::mutex cache_mutex;
  std::vector<KluCacheEntry> cache;
  uint64_t cache_next = 0;
  // The refactorization fast path's own state (lu/refactor.cc), for real
  // and for complex values; guarded by klu_numeric_mutex.
  std::shared_ptr<KluRefactorState> refactor;
  std::shared_ptr<KluRefactorState> complex_refactor;
  uint64_t last_use = 0;  // recency for a pattern limit; guarded by klu_pattern_mutex
  // Factorizations of complex values (lu/complex.h), created on first
  // complex use and guarded by cache_mutex; the real cache never sees them.
  std::shared_ptr<KluComplexCache> complex_cache;

  KluPattern() = default;
  KluPattern(const KluPattern&) = delete;
  KluPattern& operator=(const KluPattern&) = delete;
  ~KluPattern();
};

struct KluHeldFactor {
  std::shared_ptr<KluPattern> pattern;
  std::shared_ptr<KluNumericHolder> numeric;
};

// Process-wide containers, defined in construction order in
// src/common/containers.cc.
using KluPatternCache = std::unordered_map<uint64_t, std::vector<std::shared_ptr<KluPattern>>>;
using KluHeldFactors = std::unordered_map<int64_t, KluHeldFactor>;
extern KluHeldFactors klu_held_factors;
extern KluPatternCache klu_pattern_cache;

extern std::mutex klu_pattern_mutex;
extern std::mutex klu_token_mutex;

// Capacity of every pattern's numeric cache (>= 1), written without a lock.
extern std::atomic<uint64_t> lu_cache_size;
// Successful klu_factor calls since the process started.
extern std::atomic<uint64_t> lu_factorization_count;

// --- pattern_cache.cc -------------------------------------------------------

// The cached pattern of (Ai, Aj, n), or a new one analysed and inserted.
// Takes klu_pattern_mutex itself and releases it before returning. On failure
// (an index outside [0, n), a dimension KLU cannot take, a failed analysis)
// returns an empty pointer with `err` set; nothing is cached then.
std::shared_ptr<KluPattern> klu_find_or_build_pattern(const int32_t* Ai, const int32_t* Aj,
                                                      int64_t nnz, int64_t n, std::string& err);

// Requires klu_pattern_mutex. Validates, converts to compressed columns,
// runs klu_analyze and inserts the record; empty pointer with `err` set.
std::shared_ptr<KluPattern> klu_build_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz,
                                              int64_t n, std::string& err);

// Empties the pattern cache and the token registry (the LU side of
// clear_cache). Takes klu_pattern_mutex, then klu_token_mutex.
void klu_clear_caches();

// Bumped by every klu_clear_caches, so that lookups remembered outside the
// cache (lu/pattern_memo.cc) never outlive a clear.
extern std::atomic<uint64_t> klu_pattern_generation;

// Number of cached LU patterns. Takes klu_pattern_mutex.
uint64_t klu_pattern_count();

// --- factorize.cc -----------------------------------------------------------

// Sums the coordinate values Ax into the pattern's compressed-column slots.
void klu_assemble_values(const KluPattern& pattern, const double* Ax, int64_t nnz,
                         std::vector<double>& out);

// Requires klu_numeric_mutex. The factorization of the pattern with values
// Ax, from the pattern's ring cache or new. Empty pointer with `err` set.
std::shared_ptr<KluNumericHolder> klu_factorize_numeric(std::shared_ptr<KluPattern>& pattern,
                                                        const double* Ax, int64_t nnz,
                                                        std::string& err);

// --- tokens.cc --------------------------------------------------------------

// Requires klu_numeric_mutex. Registers the held factor, returns its id.
int64_t klu_issue_token(const std::shared_ptr<KluPattern>& pattern,
                        const std::shared_ptr<KluNumericHolder>& numeric);

// Requires klu_numeric_mutex. The caller's own copy of the held factor.
std::shared_ptr<KluHeldFactor> klu_find_held_factor(int64_t token_id, std::string& err);

// --- solve.cc ---------------------------------------------------------------

// Requires klu_numeric_mutex. Solves A x = b (or A' x = b) for n x nrhs
// row-major b; x is written only on success and may alias b. A b whose row
// count n differs from the pattern's order is an invalid argument.
Error klu_solve_with(const KluPattern& pattern, klu_numeric* numeric, bool trans, const double* b,
                     int64_t n, int64_t nrhs, double* x);

// log|det A| with the row scale factors added back; NaN when a pivot or a
// scale factor is zero or not finite.
double klu_logdet(const klu_numeric* numeric, int64_t n);

}  // namespace velmora
