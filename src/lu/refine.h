// Accurate LU solves over the engine records of lu/pattern.h: iterative
// refinement with the factors at hand (refine.cc), a refactorization fast
// path for new values of a cached pattern (refactor.cc) and a condition
// estimate (rcond.cc).
//
// Every function here requires klu_numeric_mutex (see lu/pattern.h for the
// lock order); they take no other engine lock except a pattern's
// cache_mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "lu/complex.h"
#include "lu/pattern.h"

namespace velmora {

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

// Solves op(A) x = b for n x nrhs row-major b (op(A) = A' for either
// transpose), then refines x with the same factors for at most `max_steps` correction
// solves. `holder` must factorize the pattern with its compressed-column
// `values` (duplicates summed); it also keeps the norm of A the backward
// error needs. With max_steps == 0 the answer is KLU's; its backward error
// is still measured unless `measure` is false (the report then holds NaN
// errors and no steps: a plain solve pays no residual pass). With
// max_steps > 0 the error is always measured, as refinement needs it.
// x is written only on success and may not alias b.
Error klu_refined_solve(const KluPattern& pattern, KluNumericHolder& holder,
                        KluTranspose trans, const double* b, int64_t n, int64_t nrhs,
                        int64_t max_steps, bool measure, double* x, RefineReport& report);

// The same for a complex factorization (values as (re, im) pairs), solving
// A x = b, A.' x = b or A^H x = b. Magnitudes of complex numbers are
// |re| + |im| throughout, in the backward errors reported too.
Error klu_refined_solve(const KluPattern& pattern, KluNumericHolder& holder, KluTranspose trans,
                        const complex128* b, int64_t n, int64_t nrhs, int64_t max_steps,
                        bool measure, complex128* x, RefineReport& report);

// --- refactor.cc --------------------------------------------------------------

// Per pattern: a numeric factorization owned by the fast path alone (never
// in a cache entry, never behind a token, never used by a plain solve), so
// klu_refactor may overwrite it, and what it was last computed from.
struct KluRefactorState {
  std::shared_ptr<KluNumericHolder> holder;
  // The coordinate values of holder's last factorization (complex values
  // as (re, im) pairs).
  std::vector<double> input;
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
//    factorization; so are plain solves (max_steps == 0) of any values, and
//    the first values of a pattern, through klu_factorize_numeric, so the
//    answer is KLU's own whatever the fast path holds;
//  * later new values reuse the pivot order of the fast path's own numeric
//    with klu_refactor when the refactorized factors pass checks of their
//    own (no zero or non-finite pivot, a spread of the pivots not much
//    wider than on the values they were chosen for), and otherwise get a
//    full klu_factor;
//  * every refined answer of refactorized factors whose backward error
//    misses the rounding level, on a right-hand side that could show it,
//    replaces them with a full factorization before it is returned.
// `measure` is klu_refined_solve's.
Error klu_fast_solve(std::shared_ptr<KluPattern>& pattern, const double* Ax, int64_t nnz,
                     bool trans, const double* b, int64_t n, int64_t nrhs, int64_t max_steps,
                     bool measure, double* x, RefineReport& report);

// klu_fast_solve for complex values (A x = b, A.' x = b or A^H x = b),
// with the pattern's complex cache and a fast-path state of its own
// (klu_z_refactor); the counters are shared with the real engine.
Error klu_complex_fast_solve(std::shared_ptr<KluPattern>& pattern, const complex128* Ax,
                             int64_t nnz, KluTranspose trans, const complex128* b, int64_t n,
                             int64_t nrhs, int64_t max_steps, bool measure, complex128* x,
                             RefineReport& report);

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
Error klu_reciprocal_condition(const KluPattern& pattern, KluNumericHolder& holder,
                               double& rcond);

}  // namespace velmora
