// Iterative refinement of KLU solves in working precision: r = b - op(A) x
// with the matrix the engine factorized (duplicates summed), a correction
// solved with the same factors, x += d. KLU's threshold partial pivoting
// (tolerance 0.001) can leave backward errors many orders above machine
// precision on well-conditioned matrices; one or two steps remove that.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "lu/refine.h"

namespace velmora {
namespace {

// Per-thread buffers of the refined solves (column-major, leading dimension
// n); they keep their capacity between calls.
struct RefineWorkspace {
  std::vector<double> b;     // the right-hand sides
  std::vector<double> x;     // current solution
  std::vector<double> r;     // residual, then correction
  std::vector<double> prev;  // solution before the last correction
  std::vector<double> berr;      // componentwise backward error per column
  std::vector<double> normwise;  // normwise backward error per column
  std::vector<double> scale;     // (|op(A)| |x| + |b|) of one column
  std::vector<double> rowsum;    // row sums of |A|, for ||A||inf
  std::vector<double> bnorm;     // ||b||inf per column
  std::vector<char> active;  // column still refined
};

RefineWorkspace& refine_workspace() {
  thread_local RefineWorkspace ws;
  return ws;
}

// |r| / scale for one row; a nonzero residual where the scale is zero is
// infinitely large, and anything not finite is NaN (never converged).
inline double componentwise(double r, double scale) {
  const double a = std::fabs(r);
  if (!std::isfinite(a) || !std::isfinite(scale)) return std::numeric_limits<double>::quiet_NaN();
  if (scale > 0.0) return a / scale;
  return a > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// The larger of two errors, NaN winning.
inline double worse(double a, double b) {
  if (std::isnan(a)) return a;
  return (std::isnan(b) || b > a) ? b : a;
}

// max_i componentwise(r_i, scale_i) over n rows, as one mostly branch-free
// pass: a row is divided out only when it beats the worst so far (rare
// after the first few rows), and anything not finite is gathered in a flag
// rather than tested per row, so the loop carries no long dependency chain.
double worst_componentwise(const double* r, const double* scale, int64_t n) {
  constexpr double kMax = std::numeric_limits<double>::max();
  double worst = 0.0;
  bool bad = false;
  for (int64_t i = 0; i < n; ++i) {
    const double a = std::fabs(r[i]), s = scale[i];
    bad |= !(a <= kMax) | !(s <= kMax);
    // s == 0 < a gives a / s = inf; 0 / 0 never gets here.
    if (a > worst * s) worst = a / s;
  }
  return bad ? std::numeric_limits<double>::quiet_NaN() : worst;
}

// r = b - op(A) x for one column, and the componentwise backward error
// max_i |r_i| / (|op(A)| |x| + |b|)_i (Oettli-Prager) of x. `scale` is n
// scratch values. With `anorm` given, the same pass also measures
// ||op(A)||inf (the largest row sum of |op(A)|) into it: the matrix is read
// once per call instead of twice, which matters for the small systems where
// a call costs a few passes over A. Row sums of |A| are accumulated in
// `rowsum` (n scratch values), column sums of A' need none.
double residual(const KluPattern& p, const double* v, bool trans, const double* b,
                const double* x, double* r, std::vector<double>& scale,
                std::vector<double>& rowsum, double* anorm) {
  const int64_t n = p.n;
  if (trans) {
    double worst = 0.0, best = 0.0;
    for (int64_t j = 0; j < n; ++j) {
      double s = b[j], a = std::fabs(b[j]), colsum = 0.0;
      for (int32_t q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q) {
        const double t = v[q] * x[p.row_idx[q]];
        s -= t;
        a += std::fabs(t);
        colsum += std::fabs(v[q]);
      }
      r[j] = s;
      best = std::max(best, colsum);
      worst = worse(worst, componentwise(s, a));
    }
    if (anorm != nullptr) *anorm = best;
    return worst;
  }
  scale.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    r[i] = b[i];
    scale[i] = std::fabs(b[i]);
  }
  if (anorm != nullptr) {
    rowsum.assign(static_cast<size_t>(n), 0.0);
    for (int64_t j = 0; j < n; ++j) {
      const double xj = x[j];
      for (int32_t q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q) {
        const int32_t i = p.row_idx[q];
        const double t = v[q] * xj;
        r[i] -= t;
        scale[i] += std::fabs(t);
        rowsum[i] += std::fabs(v[q]);
      }
    }
    double best = 0.0;
    for (double s : rowsum) best = std::max(best, s);
    *anorm = best;
  } else {
    for (int64_t j = 0; j < n; ++j) {
      const double xj = x[j];
      if (xj == 0.0) continue;
      for (int32_t q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q) {
        const double t = v[q] * xj;
        r[p.row_idx[q]] -= t;
        scale[p.row_idx[q]] += std::fabs(t);
      }
    }
  }
  return worst_componentwise(r, scale.data(), n);
}

// max_i |v_i|, NaN when any v_i is NaN. Four running maxima let the loop
// overlap iterations; a single one is a chain of dependent maxsd.
double max_abs(const double* v, int64_t n) {
  double m[4] = {0.0, 0.0, 0.0, 0.0};
  bool nan = false;
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; ++k) {
      const double a = std::fabs(v[i + k]);
      nan |= a != a;
      m[k] = a > m[k] ? a : m[k];
    }
  }
  for (; i < n; ++i) {
    const double a = std::fabs(v[i]);
    nan |= a != a;
    m[0] = a > m[0] ? a : m[0];
  }
  if (nan) return std::numeric_limits<double>::quiet_NaN();
  return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

// NaN when anything is not finite, so a failed solve never looks converged.
double backward_error(const double* r, const double* x, double anorm, double bnorm, int64_t n) {
  const double rn = max_abs(r, n), xn = max_abs(x, n);
  if (!std::isfinite(rn) || !std::isfinite(xn)) return std::numeric_limits<double>::quiet_NaN();
  const double den = anorm * xn + bnorm;
  return den > 0.0 ? rn / den : (rn > 0.0 ? std::numeric_limits<double>::infinity() : 0.0);
}

Error klu_op_solve(const KluPattern& p, klu_numeric* numeric, bool trans, double* rhs,
                   int64_t n, int64_t nrhs) {
  KluWorkspace& kws = klu_workspace();
  kws.common.status = KLU_OK;
  const int ok = trans ? klu_tsolve(p.symbolic, numeric, static_cast<int>(n),
                                    static_cast<int>(nrhs), rhs, &kws.common)
                       : klu_solve(p.symbolic, numeric, static_cast<int>(n),
                                   static_cast<int>(nrhs), rhs, &kws.common);
  if (!ok || kws.common.status != KLU_OK) {
    return internal_error("velmora(klu): klu_solve failed (status " +
                          std::to_string(kws.common.status) + ")");
  }
  return success();
}

}  // namespace

Error klu_refined_solve(const KluPattern& p, klu_numeric* numeric, const double* values,
                        bool trans, const double* b, int64_t n, int64_t nrhs, int64_t max_steps,
                        double* x, RefineReport& report) {
  report = RefineReport{};
  if (nrhs == 0 || n == 0) return success();
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  if (n != p.n || n > kIntMax || nrhs < 0 || nrhs > kIntMax ||
      n > std::numeric_limits<int64_t>::max() / nrhs) {
    return invalid_argument("velmora(klu): right-hand side of " + std::to_string(n) + " x " +
                            std::to_string(nrhs) + " does not fit the matrix or KLU");
  }
  RefineWorkspace& ws = refine_workspace();
  const size_t count = static_cast<size_t>(n) * static_cast<size_t>(nrhs);
  ws.b.resize(count);
  ws.x.resize(count);
  ws.r.resize(count);
  // KLU works column-major; b and x are row-major.
  if (nrhs == 1) {
    std::memcpy(ws.b.data(), b, count * sizeof(double));
  } else {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t k = 0; k < nrhs; ++k) ws.b[i + k * n] = b[i * nrhs + k];
    }
  }
  std::memcpy(ws.x.data(), ws.b.data(), count * sizeof(double));
  if (Error e = klu_op_solve(p, numeric, trans, ws.x.data(), n, nrhs); !e.ok()) return e;

  double anorm = 0.0;  // measured by the first column's first residual
  // Per column: the componentwise backward error that steers the
  // refinement, and the normwise one reported.
  ws.berr.assign(static_cast<size_t>(nrhs), 0.0);
  ws.normwise.assign(static_cast<size_t>(nrhs), 0.0);
  ws.bnorm.resize(static_cast<size_t>(nrhs));
  ws.active.assign(static_cast<size_t>(nrhs), 1);
  ws.prev.resize(count);
  int64_t active = nrhs;
  for (int64_t step = 0;; ++step) {
    for (int64_t k = 0; k < nrhs; ++k) {
      if (!ws.active[k]) continue;
      double* xk = ws.x.data() + k * n;
      double* rk = ws.r.data() + k * n;
      const double* bk = ws.b.data() + k * n;
      const double cw = residual(p, values, trans, bk, xk, rk, ws.scale, ws.rowsum,
                                 step == 0 && k == 0 ? &anorm : nullptr);
      if (step == 0) ws.bnorm[k] = max_abs(bk, n);
      const double nw = backward_error(rk, xk, anorm, ws.bnorm[k], n);
      if (step > 0 && !(cw <= 0.5 * ws.berr[k])) {
        // The correction did not pay: both answers are at the level of the
        // residual's rounding; keep the one with the smaller normwise error.
        if (!(nw <= ws.normwise[k])) {
          std::memcpy(xk, ws.prev.data() + k * n, static_cast<size_t>(n) * sizeof(double));
        } else {
          ws.berr[k] = cw;
          ws.normwise[k] = nw;
        }
        ws.active[k] = 0;
        --active;
        continue;
      }
      ws.berr[k] = cw;
      ws.normwise[k] = nw;
      if (!(cw > kRefineTarget) || step == max_steps) {  // converged, NaN, or out of steps
        ws.active[k] = 0;
        --active;
      }
    }
    if (active == 0) break;
    // One multi-column solve for every column, whether still refined or not:
    // cheaper than gathering the active ones for the few right-hand sides
    // of a typical call.
    if (Error e = klu_op_solve(p, numeric, trans, ws.r.data(), n, nrhs); !e.ok()) return e;
    for (int64_t k = 0; k < nrhs; ++k) {
      if (!ws.active[k]) continue;
      double* xk = ws.x.data() + k * n;
      const double* dk = ws.r.data() + k * n;
      std::memcpy(ws.prev.data() + k * n, xk, static_cast<size_t>(n) * sizeof(double));
      for (int64_t i = 0; i < n; ++i) xk[i] += dk[i];
    }
    report.steps = step + 1;
  }
  for (int64_t k = 0; k < nrhs; ++k) {
    report.backward_error = worse(report.backward_error, ws.normwise[k]);
    report.componentwise_error = worse(report.componentwise_error, ws.berr[k]);
  }
  if (nrhs == 1) {
    std::memcpy(x, ws.x.data(), count * sizeof(double));
  } else {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t k = 0; k < nrhs; ++k) x[i * nrhs + k] = ws.x[i + k * n];
    }
  }
  return success();
}

}  // namespace velmora
