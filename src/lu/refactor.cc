// The refactorization fast path: new values of a pattern already factorized
// reuse the previous pivot order with klu_refactor (no pivot search, no
// reallocation), as circuit simulators do; a full klu_factor replaces the
// pivots when they no longer suit the values.
//
// It is taken only when the caller asks for it (lu.solve's reuse_pivots):
// reused pivots round differently from the pivots KLU would choose for the
// values, so such an answer's last bits depend on which values the pattern
// saw before. Every other solve is KLU's own factorization of its values.
//
// What decides is evidence about the factors, never a right-hand side that
// happened to come first: a zero, empty or non-finite b is "solved" by any
// factors at all. A refactorization is taken only when its factors pass
// checks that do not look at b (no zero or non-finite pivot, and a spread
// of the pivots, KLU's cheap reciprocal condition estimate, not much wider
// than the same pivots had on the values they were chosen for). Every refined answer computed with refactorized factors
// is then judged by its componentwise backward error, and one that misses
// the rounding level replaces them with a full factorization before the
// answer is returned; a right-hand side that proves nothing (zero, empty,
// non-finite) can only keep factors that already passed, never admit them.
// So whatever came before, an answer is either one of refactorized factors
// that passed both, or one of KLU's own pivots for these values.
//
// Invariant: klu_refactor only ever overwrites the numeric object of the
// pattern's KluRefactorState, which no cache entry and no held factor can
// see, and which plain solves never use: a plain answer is always KLU's own
// factorization of the values (klu_factorize_numeric, shared with every
// other LU handler).
//
// Real and complex values take the same path (one template); each pattern
// keeps a state per value type, as the complex numeric objects are KLU's
// klu_z_* ones.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "lu/refine.h"

namespace velmora {

std::atomic<uint64_t> lu_refactor_count{0};
std::atomic<uint64_t> lu_fallback_count{0};
std::atomic<uint64_t> lu_fast_full_count{0};

namespace {

// Refactorized pivots are kept while the refined componentwise backward
// error is at the rounding level of the residual itself
// (KluPattern::residual_noise), or within this factor of what fresh pivots
// achieved. Refined answers of refactorized and
// of fresh pivots both stall at that level (one to three eps on circuit
// matrices); comparing its noise with the single sample the last full
// factorization left would reject about half the good refactorizations.
constexpr double kBackwardSlack = 2.0;

// Reused pivots are refused when their spread (pivot_spread: the smallest
// over the largest) falls below this fraction of their spread on the values
// they were chosen for. Values that drift, as between Newton steps, move it
// by a few per cent; pivots that no longer suit the values open it by
// orders of magnitude (a pivot of 1e-16 where 1 was, and the multipliers
// under it growing to 1e16). A column rescaled a thousandfold between two
// calls opens it too and costs a full factorization, never an answer. The
// refined backward error still judges every answer, so the slack only
// decides what a right-hand side that proves nothing may inherit.
constexpr double kPivotSlack = 1e-3;

// The factorization of these exact values in the pattern's shared cache of
// their value type. A byte comparison as the cache's own, but without
// hashing the values first: distinct value vectors almost always differ in
// their first bytes, so a miss costs next to nothing and a hit one memcmp.
template <typename T>
std::shared_ptr<KluNumericHolder<T>> cached(KluPattern& p, const T* Ax, int64_t nnz) {
  std::lock_guard<std::mutex> lock(p.cache_mutex);
  for (const KluCacheEntry<T>& entry : p.values<T>().cache) {
    if (static_cast<int64_t>(entry.values.size()) == nnz &&
        same_values(entry.values.data(), Ax, nnz)) {
      return entry.holder;
    }
  }
  return nullptr;
}

// Whether the fast path's numeric was last computed from exactly these values.
template <typename T>
bool same_input(const KluRefactorState<T>& s, const T* Ax, int64_t nnz) {
  return static_cast<int64_t>(s.input.size()) == nnz && same_values(s.input.data(), Ax, nnz);
}

// The coordinate values summed into the pattern's compressed-column slots
// (`out`), and a copy of them as given (`input`), in one pass.
template <typename T>
void assemble(const KluPattern& p, const T* Ax, int64_t nnz, std::vector<T>& out,
              std::vector<T>& input) {
  out.assign(static_cast<size_t>(std::max<int64_t>(p.nnz_unique, 1)), T(0.0));
  input.resize(static_cast<size_t>(nnz));
  for (int64_t k = 0; k < nnz; ++k) {
    input[static_cast<size_t>(k)] = Ax[k];
    out[static_cast<size_t>(p.slot_of[static_cast<size_t>(k)])] += Ax[k];
  }
}

// klu_factor of the values assembled in s.holder->values into the state's
// numeric object (replacing what it held).
template <typename T>
Error factor_into(KluPattern& p, KluRefactorState<T>& s) {
  KluWorkspace& ws = klu_workspace();
  ws.common.status = KLU_OK;
  klu_numeric* numeric = KluCalls<T>::factor(p.col_ptr.data(), p.row_idx.data(),
                                              s.holder->values.data(), p.symbolic, &ws.common);
  if (numeric == nullptr || ws.common.status != KLU_OK) {
    const int status = ws.common.status;
    if (numeric != nullptr) KluCalls<T>::free_numeric(&numeric, &ws.common);
    return internal_error(std::string("velmora(klu): ") + KluCalls<T>::kFactorName +
                          " failed (status " + std::to_string(status) +
                          "; matrix may be singular)");
  }
  if (s.holder->numeric != nullptr) KluCalls<T>::free_numeric(&s.holder->numeric, &ws.common);
  s.holder->numeric = numeric;
  lu_factorization_count.fetch_add(1);
  return success();
}

// Refactorization into the state's numeric; false when KLU refuses (a zero
// pivot in the old order).
//
// It runs without row scaling. Scaling only steers the pivot search: with
// the pivot order fixed, the factors of R^-1 A are R^-1 L R and R^-1 U for
// A = L U, up to the rounding of the scaling itself, and the componentwise
// error bounds of elimination, which the refined backward error checks, do
// not see row scaling. Unscaled, KLU skips the klu_scale pass (a max per
// entry, about half of a small circuit matrix's refactorization, with a
// hypot per entry for complex values) and a division per entry, and frees
// the numeric's scale factors so its solves skip them too. Full
// factorizations keep the default scaling for their pivot choice; a matrix
// whose unscaled factors overflow fails the pivot check and falls back to
// one.
template <typename T>
bool try_refactor(KluPattern& p, KluRefactorState<T>& s) {
  KluWorkspace& ws = klu_workspace();
  ws.common.status = KLU_OK;
  const int scale = ws.common.scale;
  ws.common.scale = -1;  // neither scale nor re-check the (engine-built) pattern
  const int ok = KluCalls<T>::refactor(p.col_ptr.data(), p.row_idx.data(), s.holder->values.data(),
                                       p.symbolic, s.holder->numeric, &ws.common);
  ws.common.scale = scale;
  return ok && ws.common.status == KLU_OK;
}

// The factors' own evidence, which no right-hand side enters: the spread
// of the pivots, min_k |u_kk| / max_k |u_kk|, in A's own units (a
// factorization with row scaling has u_kk of R^-1 A, which is u_kk of A
// divided by the scale factor of the pivot row); 0 when a pivot is zero or
// not finite. This is KLU's cheap reciprocal condition estimate (klu_rcond),
// a pass over the diagonal of U; measured in A's units it compares a
// refactorization, which runs unscaled, with the scaled factorization that
// chose its pivots. A pivot that collapses in the old order (and the
// multipliers under it that grow) opens the spread by orders of magnitude.
// (klu_rgrowth, which walks all of A and U, costs a third of a small circuit
// matrix's refactorization.)
template <typename T>
double pivot_spread(const KluPattern& p, const klu_numeric* numeric) {
  const T* diag = static_cast<const T*>(numeric->Udiag);
  const int* pivot_row = numeric->Pnum;
  const double* scale = numeric->Rs;
  constexpr double kMax = std::numeric_limits<double>::max();
  double smallest = kMax, largest = 0.0;
  bool bad = false;
  for (int64_t k = 0; k < p.n; ++k) {
    double u = abs1(diag[k]);
    if (scale != nullptr) u *= scale[pivot_row[k]];
    bad |= !(u > 0.0) | !(u <= kMax);
    smallest = u < smallest ? u : smallest;
    largest = u > largest ? u : largest;
  }
  if (p.n == 0) return 1.0;
  return bad ? 0.0 : smallest / largest;
}

// A full factorization of the values assembled in s.holder->values: KLU's
// own pivots for them, and their spread as the reference that later
// refactorizations in these pivots are measured against.
template <typename T>
Error full_factor(KluPattern& p, KluRefactorState<T>& s) {
  s.valid = false;
  if (Error e = factor_into<T>(p, s); !e.ok()) return e;
  lu_fast_full_count.fetch_add(1);
  s.refactored = false;
  s.pivot_spread = pivot_spread<T>(p, s.holder->numeric);
  return success();
}

bool all_finite(const double* v, int64_t count) {
  bool ok = true;
  for (int64_t i = 0; i < count; ++i) ok &= std::isfinite(v[i]);
  return ok;
}

// Whether a refined answer is evidence against the factors that gave it:
// its componentwise backward error is above the rounding level (or far
// above what fresh pivots achieved), on a right-hand side that could show
// it. A b that is not finite makes every answer NaN whatever the factors;
// a zero or empty b is solved exactly by any factors; neither refutes
// anything (and, the factors having been admitted on their own evidence,
// neither admits anything).
template <typename T>
bool refutes(const KluPattern& p, const RefineReport& r, const KluRefactorState<T>& s, const T* b,
             int64_t count) {
  const double e = r.componentwise_error;
  if (e <= p.residual_noise || e <= kBackwardSlack * s.backward_error) return false;
  // A complex value is two doubles, (re, im).
  constexpr int64_t kDoubles = sizeof(T) / sizeof(double);
  return all_finite(reinterpret_cast<const double*>(b), count * kDoubles);
}

}  // namespace

template <typename T>
Error lu_fast_solve(const std::shared_ptr<KluPattern>& pattern, const T* Ax, int64_t nnz,
                    KluTranspose trans, const T* b, int64_t n, int64_t nrhs, int64_t max_steps,
                    bool measure, bool reuse_pivots, T* x, RefineReport& report) {
  KluPattern& p = *pattern;
  std::shared_ptr<KluRefactorState<T>>& state = p.values<T>().refactor;
  std::shared_ptr<KluNumericHolder<T>> shared = cached(p, Ax, nnz);
  if (!shared && (max_steps == 0 || !reuse_pivots || state == nullptr)) {
    // Plain answers are KLU's own factorization of these values, whatever
    // the fast path holds, and so are refined answers not asked to reuse
    // pivots: a function of the call alone. So are the first values of a
    // pattern, whose factorization every LU handler can then reuse; the
    // fast path gets a numeric object of its own at the next new values.
    std::string err;
    shared = lu_factorize_numeric(pattern, Ax, nnz, err);
    if (!shared) return internal_error(std::move(err));
    if (state == nullptr && max_steps > 0 && reuse_pivots) {
      state = std::make_shared<KluRefactorState<T>>();
    }
  }
  if (shared) {
    return lu_refined_solve(p, *shared, trans, b, n, nrhs, max_steps, measure, x, report);
  }

  KluRefactorState<T>& s = *state;
  const int64_t count = n * nrhs;
  if (s.valid && same_input(s, Ax, nnz)) {
    if (Error e =
            lu_refined_solve(p, *s.holder, trans, b, n, nrhs, max_steps, measure, x, report);
        !e.ok()) {
      return e;
    }
    if (!s.refactored || !refutes(p, report, s, b, count)) return success();
    lu_fallback_count.fetch_add(1);
  } else {
    // New values of a pattern the fast path has seen before.
    if (!s.holder) s.holder = std::make_shared<KluNumericHolder<T>>();
    s.valid = false;
    assemble(p, Ax, nnz, s.holder->values, s.input);
    s.holder->norm_inf = s.holder->norm_one = -1.0;
    if (s.holder->numeric != nullptr) {
      if (s.pivot_spread > 0.0 && try_refactor<T>(p, s) &&
          pivot_spread<T>(p, s.holder->numeric) >= kPivotSlack * s.pivot_spread) {
        s.valid = s.refactored = true;
        if (Error e = lu_refined_solve(p, *s.holder, trans, b, n, nrhs, max_steps, measure, x,
                                        report);
            !e.ok()) {
          return e;
        }
        if (!refutes(p, report, s, b, count)) {
          lu_refactor_count.fetch_add(1);
          return success();
        }
      }
      lu_fallback_count.fetch_add(1);
    }
  }
  if (Error e = full_factor<T>(p, s); !e.ok()) return e;
  if (Error e =
          lu_refined_solve(p, *s.holder, trans, b, n, nrhs, max_steps, measure, x, report);
      !e.ok()) {
    return e;
  }
  s.backward_error = report.componentwise_error;
  s.valid = true;
  return success();
}

template Error lu_fast_solve(const std::shared_ptr<KluPattern>&, const double*, int64_t,
                             KluTranspose, const double*, int64_t, int64_t, int64_t, bool, bool,
                             double*, RefineReport&);
template Error lu_fast_solve(const std::shared_ptr<KluPattern>&, const complex128*, int64_t,
                             KluTranspose, const complex128*, int64_t, int64_t, int64_t, bool,
                             bool, complex128*, RefineReport&);

}  // namespace velmora
