// The LU engine's records: KluPattern (one per sparsity pattern, with its
// numeric caches), KluNumericHolder, KluCacheEntry and KluHeldFactor, and the
// engine operations over them.
//
// Every numeric record is a template over the value type T (double or
// complex128). A pattern record serves both: KLU's symbolic analysis looks at
// the pattern only, while each value type keeps its own numeric caches and
// held factors, so a lookup of one type can never meet a factorization of
// the other. The KLU routines of each type are in lu/calls.h.
//
// Locks (their order and why: lu/workspace.h): klu_pattern_mutex guards
// klu_pattern_cache (and is held during symbolic analysis); each pattern's
// numeric_mutex guards its numeric state and is held across its
// factorizations and solves; its cache_mutex guards its ring of cached
// factorizations; klu_token_mutex guards the token registries and counters.
// Records are shared: a call keeps the pattern it uses (KluPatternUse), so
// clear_cache or a limit never frees one in use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/record_use.h"
#include "common/value.h"
#include "klu.h"
#include "lu/calls.h"
#include "lu/workspace.h"

namespace velmora {

// Frees its klu_numeric (with a fresh klu_common) when the last owner goes.
// `values` are the compressed-column values (duplicates summed) it was
// factored from: the matrix the refined solves and the condition estimate
// work with, also through a held factor.
template <typename T>
struct KluNumericHolder {
  klu_numeric* numeric = nullptr;
  std::vector<T> values;
  // ||A||inf and ||A||1 of `values` (|re| + |im| for complex entries), for
  // the refined solves' backward error: measured by the first solve that
  // needs one, negative until then. Whoever replaces `values` resets them.
  // Guarded by the numeric_mutex of the pattern the holder factorizes (in a
  // parallel batch, lu/batch.h, by the one worker that uses the holder
  // while its caller holds that mutex).
  double norm_inf = -1.0;
  double norm_one = -1.0;
  KluNumericHolder() = default;
  KluNumericHolder(const KluNumericHolder&) = delete;
  KluNumericHolder& operator=(const KluNumericHolder&) = delete;
  ~KluNumericHolder() {
    if (numeric != nullptr) {
      klu_common common;
      klu_defaults(&common);
      KluCalls<T>::free_numeric(&numeric, &common);
    }
  }
};

template <typename T>
struct KluCacheEntry {
  uint64_t values_hash = 0;
  std::vector<T> values;
  std::shared_ptr<KluNumericHolder<T>> holder;
};

template <typename T>
struct KluRefactorState;  // lu/refine.h

// What a pattern keeps for one value type: its cache of factorizations,
// replaced around a ring, and the refactorization fast path's own state.
template <typename T>
struct KluPatternValues {
  std::vector<KluCacheEntry<T>> cache;  // guarded by the pattern's cache_mutex
  uint64_t cache_next = 0;              // guarded by the pattern's cache_mutex
  // lu/refactor.cc; guarded by the pattern's numeric_mutex.
  std::shared_ptr<KluRefactorState<T>> refactor;
};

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
  // Held across every factorization of this pattern and every solve,
  // log-determinant and condition estimate with one of its factorizations
  // (lu/workspace.h): calls on one pattern take turns, calls on different
  // patterns run side by side.
  std::mutex numeric_mutex;
  std::mutex cache_mutex;
  KluPatternValues<double> real_values;
  KluPatternValues<complex128> complex_values;
  uint64_t last_use = 0;  // recency for a pattern limit; guarded by klu_pattern_mutex

  template <typename T>
  KluPatternValues<T>& values() {
    return of_value_type<T>(real_values, complex_values);
  }

  KluPattern() = default;
  KluPattern(const KluPattern&) = delete;
  KluPattern& operator=(const KluPattern&) = delete;
  ~KluPattern();
};

template <typename T>
struct KluHeldFactor {
  std::shared_ptr<KluPattern> pattern;
  std::shared_ptr<KluNumericHolder<T>> numeric;
};

// A call's use of one pattern (common/record_use.h). Made after the
// lookup, with no other engine lock held but klu_numeric_mutex
// (lu/workspace.h).
using KluPatternUse = RecordUse<KluPattern>;

// A call's use of a held factor: the caller's own copy of the registry's
// record, with its pattern locked. The factorization is released (if the
// registry let go of it meanwhile) under that lock, before the pattern.
template <typename T>
struct KluHeldUse {
  KluPatternUse pattern;
  std::shared_ptr<KluNumericHolder<T>> numeric;
};

// Process-wide containers. The real registry and the pattern cache are
// defined in construction order in src/state/containers.cc, the complex
// registry in lu/tokens.cc.
using KluPatternCache = std::unordered_map<uint64_t, std::vector<std::shared_ptr<KluPattern>>>;
template <typename T>
using KluHeldFactorMap = std::unordered_map<int64_t, KluHeldFactor<T>>;
using KluHeldFactors = KluHeldFactorMap<double>;
extern KluHeldFactors klu_held_factors;
extern KluHeldFactorMap<complex128> klu_complex_held_factors;
extern KluPatternCache klu_pattern_cache;

// The token registry of value type T. Guarded by klu_token_mutex.
template <typename T>
KluHeldFactorMap<T>& klu_held_factor_map() {
  return of_value_type<T>(klu_held_factors, klu_complex_held_factors);
}

extern std::mutex klu_pattern_mutex;
extern std::mutex klu_token_mutex;

// Capacity of every pattern's numeric cache (>= 1), written without a lock.
extern std::atomic<uint64_t> lu_cache_size;
// Successful factorizations (klu_factor and klu_z_factor) since the process
// started.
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

// Whether the record is the pattern of (Ai, Aj, n): the same order and the
// same coordinates in the same order.
bool klu_same_coordinates(const KluPattern& pattern, const int32_t* Ai, const int32_t* Aj,
                          int64_t nnz, int64_t n);

// Empties the pattern cache and the token registries (the LU side of
// clear_cache). Takes klu_pattern_mutex, then klu_token_mutex.
void klu_clear_caches();

// Bumped by every klu_clear_caches, so that lookups remembered outside the
// cache (lu/pattern_memo.cc) never outlive a clear.
extern std::atomic<uint64_t> klu_pattern_generation;

// Number of cached LU patterns. Takes klu_pattern_mutex.
uint64_t klu_pattern_count();

// --- factorize.cc -----------------------------------------------------------

// Requires the pattern's numeric_mutex. The factorization of the pattern with values
// Ax (nnz coordinate values), from the pattern's ring cache of its value
// type or new. Empty pointer with `err` set ("velmora(klu): klu_factor
// failed ..." or klu_z_factor for complex values) on failure; the cache is
// then unchanged.
template <typename T>
std::shared_ptr<KluNumericHolder<T>> lu_factorize_numeric(
    const std::shared_ptr<KluPattern>& pattern, const T* Ax, int64_t nnz, std::string& err);

// The real entry point of the above.
std::shared_ptr<KluNumericHolder<double>> klu_factorize_numeric(
    const std::shared_ptr<KluPattern>& pattern, const double* Ax, int64_t nnz, std::string& err);

// The pieces of lu_factorize_numeric, for batches whose elements factorize on several
// threads (lu/batch.h). lu_values_hash is the cache's key of the values;
// lu_cached_factorization the cached factorization of exactly these values
// or an empty pointer (takes the pattern's cache_mutex); lu_new_factorization
// a klu_factor of them with the calling thread's KLU workspace, not cached
// (empty pointer and `err` as above on failure). Each requires that the
// pattern's numeric_mutex is held, by the caller or by the thread whose
// batch this is.
template <typename T>
uint64_t lu_values_hash(const T* Ax, int64_t nnz);
template <typename T>
std::shared_ptr<KluNumericHolder<T>> lu_cached_factorization(KluPattern& pattern, uint64_t hash,
                                                             const T* Ax, int64_t nnz);
template <typename T>
std::shared_ptr<KluNumericHolder<T>> lu_new_factorization(KluPattern& pattern, const T* Ax,
                                                          int64_t nnz, std::string& err);

// The ring's rule, which the parallel batches (lu/batch.cc) replay: the
// slot a new entry of a cache of `size` entries takes, a new one (`size`)
// while the cache holds fewer than `capacity`, otherwise slot `next`, which
// moves on around the ring. A lowered capacity never shrinks the cache: the
// ring runs over every entry there is.
inline size_t lu_ring_slot(size_t size, uint64_t capacity, uint64_t& next) {
  if (size < capacity) return size;
  const size_t slot = static_cast<size_t>(next);
  next = (next + 1) % size;
  return slot;
}

// --- tokens.cc --------------------------------------------------------------

// Requires the pattern's numeric_mutex. Registers the held factor (taking
// klu_token_mutex) and returns word 0
// of its token: its kind (common/factor_kind.h; real LU is kind 0, so real
// tokens are the serial numbers 1, 2, ...) over a serial number per value
// type. No word is issued twice in a process.
template <typename T>
int64_t klu_issue_token(const std::shared_ptr<KluPattern>& pattern,
                        const std::shared_ptr<KluNumericHolder<T>>& numeric);

// The caller's own copy of the held factor that token word 0 names, or an
// empty pointer with `err` set: the token is empty (0), names a
// factorization of another value type, or is stale. Takes klu_token_mutex
// for the lookup only, so it must not be called with a pattern's
// numeric_mutex held; lock the pattern afterwards (KluHeldUse).
template <typename T>
std::shared_ptr<KluHeldFactor<T>> lu_find_held_factor(int64_t token_word, std::string& err);

// The real entry point of the above.
std::shared_ptr<KluHeldFactor<double>> klu_find_held_factor(int64_t token_id, std::string& err);

// --- solve.cc ---------------------------------------------------------------

// Requires the pattern's numeric_mutex. Solves op(A) x = b for n x nrhs row-major b;
// x is written only on success and may alias b. A b whose row count n
// differs from the pattern's order is an invalid argument; a failed KLU
// solve an internal error.
template <typename T>
Error lu_solve_with(const KluPattern& pattern, klu_numeric* numeric, KluTranspose trans,
                    const T* b, int64_t n, int64_t nrhs, T* x);

// The real entry point: A x = b, or A' x = b when `trans`.
Error klu_solve_with(const KluPattern& pattern, klu_numeric* numeric, bool trans, const double* b,
                     int64_t n, int64_t nrhs, double* x);

// log|det A| of a factorization of the pattern, and for complex values det
// A / |det A| (real values leave `sign` NaN: their factors' sign is not
// tracked). False, with the outputs unspecified, when a pivot or a scale
// factor is zero or not finite.
template <typename T>
bool lu_logdet(const KluPattern& pattern, const klu_numeric* numeric, double& log_abs, T& sign);

// log|det A| with the row scale factors added back; NaN when a pivot or a
// scale factor is zero or not finite.
double klu_logdet(const klu_numeric* numeric, int64_t n);

}  // namespace velmora
