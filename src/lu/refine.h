// Accurate LU solves over the engine records of lu/pattern.h: iterative
// refinement with the factors at hand (refine.cc), a refactorization fast
// path for new values of a cached pattern (refactor.cc) and a condition
// estimate (rcond.cc).
//
// Every function here requires the numeric_mutex of the pattern it works on
// (see lu/workspace.h for the lock order); they take no other engine lock
// except that pattern's cache_mutex.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "lu/pattern.h"

namespace velmora {

// The magnitude the refined solves measure entries by: |v| for real values,
// |re| + |im| for complex ones (as LAPACK's refinement measures them),
// within a factor sqrt(2) of the modulus and free of a square root per entry.
inline double abs1(double v) { return std::fabs(v); }
inline double abs1(complex128 v) { return std::fabs(v.real()) + std::fabs(v.imag()); }

// --- refine.cc ----------------------------------------------------------------

// What a refined solve reports, as the worst over its columns: the normwise
// backward error ||b - op(A) x||inf / (||op(A)||inf ||x||inf + ||b||inf),
// the componentwise one max_i |b - op(A) x|_i / (|op(A)| |x| + |b|)_i
// (Oettli-Prager), and the number of correction solves taken.
struct RefineReport {
  double backward_error = 0.0;
  double componentwise_error = 0.0;
  int64_t steps = 0;
};

// Refinement stops once the componentwise backward error is at or below
// this (machine epsilon of double), when a step fails to halve it, or
// after the caller's step limit. Judging each row against its own scale
// refines badly scaled rows that a normwise test would call converged.
// (Stopping at the rounding level of the residual instead, a bound that is
// rarely reached, leaves normwise errors tens of times above those of
// partial pivoting on some matrices.)
constexpr double kRefineTarget = 2.220446049250313e-16;  // DBL_EPSILON
// The rounding level is capped here, so a pattern with long rows never
// accepts much more than a few units of roundoff.
constexpr double kRoundingCap = 4.0 * kRefineTarget;

// The componentwise backward error below which two answers cannot be told
// apart: computing r_i = b_i - sum_j a_ij x_j over a row of k entries in
// floating point errs by up to gamma_(k+1) = (k+1) u / (1 - (k+1) u) times
// (|A| |x| + |b|)_i (u = eps / 2; Higham, Accuracy and Stability of
// Numerical Algorithms, 2nd ed., sec. 3.1), so a measured error below that
// is rounding noise, whichever factors produced x; the fast path accepts
// reused pivots whose refined answer gets there. Clamped to
// [kRefineTarget, kRoundingCap]; a fact of the pattern, kept in
// KluPattern::residual_noise.
double klu_rounding_level(const KluPattern& pattern);

// Solves op(A) x = b for n x nrhs row-major b, then refines x with the same
// factors for at most `max_steps` correction solves. `holder` must
// factorize the pattern with its compressed-column `values` (duplicates
// summed); it also keeps the norm of A the backward error needs. With
// max_steps == 0 the answer is KLU's; its backward error is still measured
// unless `measure` is false (the report then holds NaN errors and no steps:
// a plain solve pays no residual pass). With max_steps > 0 the error is
// always measured, as refinement needs it. Magnitudes of complex numbers are
// abs1's throughout, in the backward errors reported too. x is written only
// on success and may not alias b.
template <typename T>
Error lu_refined_solve(const KluPattern& pattern, KluNumericHolder<T>& holder, KluTranspose trans,
                       const T* b, int64_t n, int64_t nrhs, int64_t max_steps, bool measure, T* x,
                       RefineReport& report);

// --- refactor.cc --------------------------------------------------------------

// Per pattern and value type: a numeric factorization owned by the fast
// path alone (never in a cache entry, never behind a token, never used by a
// plain solve), so klu_refactor may overwrite it, and what it was last
// computed from.
template <typename T>
struct KluRefactorState {
  std::shared_ptr<KluNumericHolder<T>> holder;
  // The coordinate values of holder's last factorization.
  std::vector<T> input;
  bool valid = false;       // holder's numeric matches `input`
  bool refactored = false;  // ... in pivots chosen for other values
  // The componentwise backward error of the refined answer right after the
  // last full factorization of `holder`.
  double backward_error = 0.0;
  // pivot_spread (lu/refactor.cc) of the current pivots on the values they
  // were chosen for; refactorizations in them are measured against it.
  double pivot_spread = 0.0;
};

// Fast-path counters since the process started.
extern std::atomic<uint64_t> lu_refactor_count;   // klu_refactor calls kept
extern std::atomic<uint64_t> lu_fallback_count;   // refactorizations rejected
extern std::atomic<uint64_t> lu_fast_full_count;  // klu_factor calls of the fast path

// Solves with the factorization of the pattern for values Ax (nnz
// coordinate values), refined for at most `max_steps` steps:
//  * values in the pattern's shared cache are solved with that
//    factorization; so are plain solves (max_steps == 0) of any values,
//    solves without `reuse_pivots`, and the first values of a pattern,
//    through lu_factorize_numeric, so the answer is KLU's own whatever the
//    fast path holds;
//  * later new values reuse the pivot order of the fast path's own numeric
//    with klu_refactor when the refactorized factors pass checks of their
//    own (no zero or non-finite pivot, a spread of the pivots not much
//    wider than on the values they were chosen for), and otherwise get a
//    full klu_factor;
//  * every refined answer of refactorized factors whose backward error
//    misses the rounding level, on a right-hand side that could show it,
//    replaces them with a full factorization before it is returned.
// Each value type has its own fast-path state per pattern; the counters are
// shared. `measure` is lu_refined_solve's.
template <typename T>
Error lu_fast_solve(const std::shared_ptr<KluPattern>& pattern, const T* Ax, int64_t nnz,
                    KluTranspose trans, const T* b, int64_t n, int64_t nrhs, int64_t max_steps,
                    bool measure, bool reuse_pivots, T* x, RefineReport& report);

// --- pattern_memo.cc ------------------------------------------------------------

// klu_find_or_build_pattern, answered without hashing when the coordinates
// are those of the calling thread's previous lookup (and no clear_cache came
// in between). Takes klu_pattern_mutex only on a miss.
std::shared_ptr<KluPattern> klu_find_pattern_remembered(const int32_t* Ai, const int32_t* Aj,
                                                        int64_t nnz, int64_t n, std::string& err);

// --- rcond.cc -----------------------------------------------------------------

// The reciprocal of KLU's 1-norm condition estimate (Hager / Higham-Tisseur,
// klu_condest) of the matrix `holder` factorizes: 0 for a numerically
// singular matrix, at most 1.
Error klu_reciprocal_condition(const KluPattern& pattern, KluNumericHolder<double>& holder,
                               double& rcond);

}  // namespace velmora
