// The refactorization fast path: new values of a pattern already factorized
// reuse the previous pivot order with klu_refactor (no pivot search, no
// reallocation), as circuit simulators do, guarded by the crude condition
// estimate and, above all, by the refined backward error; a full klu_factor
// replaces the pivots when either says they no longer suit the values.
//
// The backward error is measured from A, x and b alone, so it judges the
// answer whatever the factors' quality; pivot growth (klu_rgrowth, a pass
// over A and U on every call) would only be a proxy for it and is not
// computed.
//
// Invariant: klu_refactor only ever overwrites the numeric object of the
// pattern's KluRefactorState, which no cache entry and no held factor can
// see. Factorizations that others may share come from klu_factorize_numeric.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "lu/refine.h"

namespace velmora {

std::atomic<uint64_t> lu_refactor_count{0};
std::atomic<uint64_t> lu_fallback_count{0};
std::atomic<uint64_t> lu_fast_full_count{0};

namespace {

// Refactorized pivots are kept while the crude reciprocal condition number
// stays within this factor of what the last full factorization (fresh
// pivots) had...
constexpr double kRcondSlack = 1e-3;
// ...and while the refined componentwise backward error is at the rounding
// level of the residual itself (KluPattern::residual_noise), or within this
// factor of what fresh pivots achieved. Refined answers of refactorized and
// of fresh pivots both stall at that level (one to three eps on circuit
// matrices); comparing its noise with the single sample the last full
// factorization left would reject about half the good refactorizations.
constexpr double kBackwardSlack = 2.0;

// Byte comparisons, as the pattern's cache does, but without hashing the
// values first: distinct value vectors almost always differ in their first
// bytes, so a miss costs next to nothing and a hit one memcmp.
bool same_bytes(const std::vector<double>& stored, const double* Ax, int64_t nnz) {
  return static_cast<int64_t>(stored.size()) == nnz &&
         (nnz == 0 || std::memcmp(stored.data(), Ax, static_cast<size_t>(nnz) * sizeof(double)) == 0);
}

std::shared_ptr<KluNumericHolder> cached(KluPattern& p, const double* Ax, int64_t nnz) {
  std::lock_guard<std::mutex> lock(p.cache_mutex);
  for (const KluCacheEntry& entry : p.cache) {
    if (same_bytes(entry.values, Ax, nnz)) return entry.holder;
  }
  return nullptr;
}

// klu_rcond of the state's numeric (min over max |diag U|; one pass over n
// values), 0 when KLU cannot tell.
double crude_rcond(const KluPattern& p, KluRefactorState& s) {
  KluWorkspace& ws = klu_workspace();
  return klu_rcond(p.symbolic, s.holder->numeric, &ws.common) ? ws.common.rcond : 0.0;
}

// A full klu_factor of the values already assembled in s.holder->values,
// replacing the state's numeric object.
Error full_factor(KluPattern& p, KluRefactorState& s) {
  KluWorkspace& ws = klu_workspace();
  ws.common.status = KLU_OK;
  klu_numeric* numeric = klu_factor(p.col_ptr.data(), p.row_idx.data(), s.holder->values.data(),
                                    p.symbolic, &ws.common);
  if (numeric == nullptr || ws.common.status != KLU_OK) {
    const int status = ws.common.status;
    if (numeric != nullptr) klu_free_numeric(&numeric, &ws.common);
    s.valid = false;
    return internal_error("velmora(klu): klu_factor failed (status " + std::to_string(status) +
                          "; matrix may be singular)");
  }
  if (s.holder->numeric != nullptr) klu_free_numeric(&s.holder->numeric, &ws.common);
  s.holder->numeric = numeric;
  lu_factorization_count.fetch_add(1);
  lu_fast_full_count.fetch_add(1);
  s.rcond = crude_rcond(p, s);
  return success();
}

// klu_refactor into the state's numeric; false when KLU refuses (a zero
// pivot in the old order) or the diagonal of U has degraded.
bool try_refactor(KluPattern& p, KluRefactorState& s) {
  KluWorkspace& ws = klu_workspace();
  ws.common.status = KLU_OK;
  if (!klu_refactor(p.col_ptr.data(), p.row_idx.data(), s.holder->values.data(), p.symbolic,
                    s.holder->numeric, &ws.common) ||
      ws.common.status != KLU_OK) {
    return false;
  }
  const double rcond = crude_rcond(p, s);
  return std::isfinite(rcond) && rcond > 0.0 && rcond >= kRcondSlack * s.rcond;
}

bool all_finite(const double* v, int64_t count) {
  bool ok = true;
  for (int64_t i = 0; i < count; ++i) ok &= std::isfinite(v[i]);
  return ok;
}

bool acceptable(const KluPattern& p, const RefineReport& r, const KluRefactorState& s) {
  const double e = r.componentwise_error;
  return e <= p.residual_noise || e <= kBackwardSlack * s.backward_error;
}

}  // namespace

Error klu_fast_solve(std::shared_ptr<KluPattern>& pattern, const double* Ax, int64_t nnz,
                     bool trans, const double* b, int64_t n, int64_t nrhs, int64_t max_steps,
                     double* x, RefineReport& report) {
  KluPattern& p = *pattern;
  std::shared_ptr<KluNumericHolder> shared = cached(p, Ax, nnz);
  KluRefactorState* s = p.refactor.get();
  if (!shared && s != nullptr && s->valid && same_bytes(s->input, Ax, nnz)) {
    return klu_refined_solve(p, *s->holder, trans, b, n, nrhs, max_steps, x, report);
  }
  if (!shared && (max_steps == 0 || s == nullptr)) {
    // Plain answers, or the first values of this pattern: the shared path,
    // whose factorization every LU handler can reuse. The fast path gets
    // its own numeric object at the next new values.
    std::string err;
    shared = klu_factorize_numeric(pattern, Ax, nnz, err);
    if (!shared) return internal_error(std::move(err));
    if (s == nullptr && max_steps > 0) p.refactor = std::make_shared<KluRefactorState>();
  }
  if (shared) {
    return klu_refined_solve(p, *shared, trans, b, n, nrhs, max_steps, x, report);
  }

  // New values of a pattern the fast path has seen before.
  if (!s->holder) s->holder = std::make_shared<KluNumericHolder>();
  s->valid = false;
  klu_assemble_values(p, Ax, nnz, s->holder->values);
  s->holder->norm_inf = s->holder->norm_one = -1.0;
  s->input.assign(Ax, Ax + nnz);
  if (s->holder->numeric != nullptr && try_refactor(p, *s)) {
    if (Error e = klu_refined_solve(p, *s->holder, trans, b, n, nrhs, max_steps, x,
                                    report);
        !e.ok()) {
      return e;
    }
    // A right-hand side that is not finite makes every answer NaN, whatever
    // the pivots: a full factorization would not change that, only cost one.
    if (acceptable(p, report, *s) || !all_finite(b, n * nrhs)) {
      lu_refactor_count.fetch_add(1);
      s->valid = true;
      return success();
    }
  }
  if (s->holder->numeric != nullptr) lu_fallback_count.fetch_add(1);
  if (Error e = full_factor(p, *s); !e.ok()) return e;
  if (Error e = klu_refined_solve(p, *s->holder, trans, b, n, nrhs, max_steps, x, report);
      !e.ok()) {
    return e;
  }
  s->backward_error = report.componentwise_error;
  s->valid = true;
  return success();
}

Error klu_complex_fast_solve(std::shared_ptr<KluPattern>& pattern, const complex128* Ax,
                             int64_t nnz, KluTranspose trans, const complex128* b, int64_t n,
                             int64_t nrhs, int64_t max_steps, complex128* x,
                             RefineReport& report) {
  std::string err;
  std::shared_ptr<KluNumericHolder> holder = klu_complex_factorize(pattern, Ax, nnz, err);
  if (!holder) return internal_error(std::move(err));
  return klu_refined_solve(*pattern, *holder, trans, b, n, nrhs, max_steps, x, report);
}

}  // namespace velmora
