// Iterative refinement of KLU solves in working precision: r = b - op(A) x
// with the matrix the engine factorized (duplicates summed), a correction
// solved with the same factors, x += d. KLU's threshold partial pivoting
// (tolerance 0.001) can leave backward errors many orders above machine
// precision on well-conditioned matrices; one or two steps remove that.
//
// One template serves real and complex values. For complex entries the
// magnitudes are |re| + |im| (as LAPACK's refinement measures them): within
// a factor sqrt(2) of the modulus, and free of a square root per entry.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "lu/refine.h"

namespace velmora {
namespace {

// The products of the residual, where real and complex values differ.
template <typename T>
struct Field;

template <>
struct Field<double> {
  // |a| |x| of a product already formed as t = a x: the same number in
  // floating point, one multiplication cheaper.
  static double product_magnitude(double, double, double t) { return std::fabs(t); }
  static double product(double a, double x) { return a * x; }
};

template <>
struct Field<complex128> {
  static double product_magnitude(complex128 a, complex128 x, complex128) {
    return abs1(a) * abs1(x);
  }
  // The textbook product. std::complex's operator* also recovers infinite
  // results that the formula turns into NaN (C99 Annex G), a branch per
  // entry the residual does not need: a residual that is not finite is
  // reported as NaN either way.
  static complex128 product(complex128 a, complex128 x) {
    return {a.real() * x.real() - a.imag() * x.imag(), a.real() * x.imag() + a.imag() * x.real()};
  }
};

// Per-thread buffers of the refined solves (column-major, leading dimension
// n); they keep their capacity between calls, so a call allocates nothing
// once the thread has seen its size.
template <typename T>
struct RefineWorkspace {
  std::vector<T> b;     // the right-hand sides
  std::vector<T> x;     // current solution
  std::vector<T> r;     // residual, then correction
  std::vector<T> prev;  // solution before the last correction
  std::vector<double> berr;      // componentwise backward error per column
  std::vector<double> normwise;  // normwise backward error per column
  std::vector<double> scale;     // (|op(A)| |x| + |b|) of one column
  std::vector<double> rowsum;    // row sums of |A|, for ||A||inf
  std::vector<double> bnorm;     // ||b||inf per column
  std::vector<char> active;      // column still refined
};

template <typename T>
RefineWorkspace<T>& refine_workspace() {
  thread_local RefineWorkspace<T> ws;
  return ws;
}

// The larger of two errors, NaN winning.
inline double worse(double a, double b) {
  if (std::isnan(a)) return a;
  return (std::isnan(b) || b > a) ? b : a;
}

// |r| / scale for one row; a nonzero residual where the scale is zero is
// infinitely large, and anything not finite is NaN (never converged).
inline double componentwise(double a, double scale) {
  if (!std::isfinite(a) || !std::isfinite(scale)) return std::numeric_limits<double>::quiet_NaN();
  if (scale > 0.0) return a / scale;
  return a > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// What one residual pass measures of a column: the componentwise backward
// error max_i |r_i| / (|op(A)| |x| + |b|)_i (Oettli-Prager) and the
// infinity norms the normwise error needs, gathered in the loops that
// already read r, x and b (NaN where anything is not finite).
struct ResidualNorms {
  double componentwise = 0.0;
  double r_max = 0.0;
  double x_max = 0.0;
  double b_max = 0.0;
};

// max_i |r_i| / scale_i over n rows, and max_i |r_i|, as one mostly
// branch-free pass: a row is divided out only when it beats the worst so
// far (rare after the first few rows), and anything not finite is gathered
// in a flag rather than tested per row, so the loop carries no long
// dependency chain.
template <typename T>
void worst_componentwise(const T* r, const double* scale, int64_t n, ResidualNorms& out) {
  constexpr double kMax = std::numeric_limits<double>::max();
  double worst = 0.0, largest = 0.0;
  bool bad = false;
  for (int64_t i = 0; i < n; ++i) {
    const double a = abs1(r[i]), s = scale[i];
    bad |= !(a <= kMax) | !(s <= kMax);
    largest = a > largest ? a : largest;
    // s == 0 < a gives a / s = inf; 0 / 0 never gets here.
    if (a > worst * s) worst = a / s;
  }
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  out.componentwise = bad ? kNaN : worst;
  out.r_max = bad ? kNaN : largest;
}

// max_i |v_i|, NaN when any v_i is NaN. Four running maxima let the loop
// overlap iterations; a single one is a chain of dependent maxsd.
template <typename T>
double max_abs(const T* v, int64_t n) {
  double m[4] = {0.0, 0.0, 0.0, 0.0};
  bool nan = false;
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; ++k) {
      const double a = abs1(v[i + k]);
      nan |= a != a;
      m[k] = a > m[k] ? a : m[k];
    }
  }
  for (; i < n; ++i) {
    const double a = abs1(v[i]);
    nan |= a != a;
    m[0] = a > m[0] ? a : m[0];
  }
  if (nan) return std::numeric_limits<double>::quiet_NaN();
  return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

// r = b - op(A) x for one column and what ResidualNorms holds of it.
// `scale` is n scratch values. With `anorm` given, the same pass also
// measures ||op(A)||inf (the largest row sum of |op(A)|) into it, so the
// matrix is read once; row sums of |A| are accumulated in `rowsum` (n
// scratch values), column sums of A' need none.
template <typename T>
ResidualNorms residual(const KluPattern& p, const T* v, KluTranspose op, const T* b, const T* x,
                       T* r, std::vector<double>& scale, std::vector<double>& rowsum,
                       double* anorm) {
  using F = Field<T>;
  const int64_t n = p.n;
  ResidualNorms out;
  if (op != KluTranspose::kNone) {
    // Column j of A is row j of op(A): a dot product per row.
    const bool conjugate = op == KluTranspose::kConjugate;
    double worst = 0.0, best = 0.0, largest = 0.0, b_max = 0.0;
    for (int64_t j = 0; j < n; ++j) {
      T s = b[j];
      double a = abs1(b[j]), colsum = 0.0;
      b_max = worse(b_max, a);
      for (int32_t q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q) {
        const T e = conjugate ? ValueTraits<T>::conj(v[q]) : v[q], xi = x[p.row_idx[q]];
        const T t = F::product(e, xi);
        s -= t;
        a += F::product_magnitude(e, xi, t);
        if (anorm != nullptr) colsum += abs1(e);
      }
      r[j] = s;
      best = std::max(best, colsum);
      largest = worse(largest, abs1(s));
      worst = worse(worst, componentwise(abs1(s), a));
    }
    if (anorm != nullptr) *anorm = best;
    out.componentwise = worst;
    out.r_max = largest;
    out.b_max = b_max;
    out.x_max = max_abs(x, n);
    return out;
  }
  scale.resize(static_cast<size_t>(n));
  double b_max = 0.0, x_max = 0.0;
  bool nan = false;
  for (int64_t i = 0; i < n; ++i) {
    r[i] = b[i];
    const double a = abs1(b[i]);
    scale[i] = a;
    nan |= a != a;
    b_max = a > b_max ? a : b_max;
  }
  if (anorm != nullptr) rowsum.assign(static_cast<size_t>(n), 0.0);
  for (int64_t j = 0; j < n; ++j) {
    const T xj = x[j];
    const double m = abs1(xj);
    nan |= m != m;
    x_max = m > x_max ? m : x_max;
    if (anorm != nullptr) {
      for (int32_t q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q) {
        const int32_t i = p.row_idx[q];
        const T t = F::product(v[q], xj);
        r[i] -= t;
        scale[i] += F::product_magnitude(v[q], xj, t);
        rowsum[i] += abs1(v[q]);
      }
    } else if (m != 0.0) {
      for (int32_t q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q) {
        const int32_t i = p.row_idx[q];
        const T t = F::product(v[q], xj);
        r[i] -= t;
        scale[i] += F::product_magnitude(v[q], xj, t);
      }
    }
  }
  if (anorm != nullptr) {
    double best = 0.0;
    for (double s : rowsum) best = std::max(best, s);
    *anorm = best;
  }
  worst_componentwise(r, scale.data(), n, out);
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  out.b_max = nan ? kNaN : b_max;
  out.x_max = nan ? kNaN : x_max;
  return out;
}

// The normwise backward error from the norms of one residual pass; NaN
// when anything is not finite, so a failed solve never looks converged.
inline double backward_error(const ResidualNorms& m, double anorm, double bnorm) {
  if (!std::isfinite(m.r_max) || !std::isfinite(m.x_max)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const double den = anorm * m.x_max + bnorm;
  return den > 0.0 ? m.r_max / den : (m.r_max > 0.0 ? std::numeric_limits<double>::infinity() : 0.0);
}

// KLU works column-major; b and x are row-major. Row-major b into the
// column-major `columns` (n x nrhs), and the column-major solution back.
template <typename T>
void copy_in(const T* b, int64_t n, int64_t nrhs, std::vector<T>& columns) {
  columns.resize(static_cast<size_t>(n) * static_cast<size_t>(nrhs));
  if (nrhs == 1) {
    std::memcpy(columns.data(), b, static_cast<size_t>(n) * sizeof(T));
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t k = 0; k < nrhs; ++k) columns[i + k * n] = b[i * nrhs + k];
  }
}

template <typename T>
void copy_out(const std::vector<T>& solution, int64_t n, int64_t nrhs, T* x) {
  if (nrhs == 1) {
    std::memcpy(x, solution.data(), static_cast<size_t>(n) * sizeof(T));
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t k = 0; k < nrhs; ++k) x[i * nrhs + k] = solution[i + k * n];
  }
}

template <typename T>
Error op_solve(const KluPattern& p, klu_numeric* numeric, KluTranspose op, T* rhs, int64_t n,
               int64_t nrhs) {
  KluWorkspace& kws = klu_workspace();
  kws.common.status = KLU_OK;
  const int ok = klu_op_solve(p.symbolic, numeric, op, static_cast<int>(n),
                              static_cast<int>(nrhs), rhs, &kws.common);
  if (!ok || kws.common.status != KLU_OK) {
    return internal_error("velmora(klu): klu_solve failed (status " +
                          std::to_string(kws.common.status) + ")");
  }
  return success();
}

}  // namespace

double klu_rounding_level(const KluPattern& p) {
  std::vector<int32_t> per_row(static_cast<size_t>(p.n), 0);
  int32_t longest = 0;
  for (int64_t j = 0; j < p.n; ++j) {
    for (int32_t q = p.col_ptr[j]; q < p.col_ptr[j + 1]; ++q) {
      longest = std::max(longest, ++per_row[static_cast<size_t>(p.row_idx[q])]);
    }
  }
  // Column sums, for A', are bounded by the longest column.
  for (int64_t j = 0; j < p.n; ++j) longest = std::max(longest, p.col_ptr[j + 1] - p.col_ptr[j]);
  const double ku = (longest + 1.0) * (0.5 * kRefineTarget);
  const double gamma = ku / (1.0 - ku);
  return std::min(std::max(gamma, kRefineTarget), kRoundingCap);
}

template <typename T>
Error lu_refined_solve(const KluPattern& p, KluNumericHolder<T>& holder, KluTranspose op,
                       const T* b, int64_t n, int64_t nrhs, int64_t max_steps, bool measure, T* x,
                       RefineReport& report) {
  report = RefineReport{};
  if (nrhs == 0 || n == 0) return success();
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  if (n != p.n || n > kIntMax || nrhs < 0 || nrhs > kIntMax ||
      n > std::numeric_limits<int64_t>::max() / nrhs) {
    return invalid_argument("velmora(klu): right-hand side of " + std::to_string(n) + " x " +
                            std::to_string(nrhs) + " does not fit the matrix or KLU");
  }
  const T* values = holder.values.data();
  RefineWorkspace<T>& ws = refine_workspace<T>();
  const size_t count = static_cast<size_t>(n) * static_cast<size_t>(nrhs);
  copy_in(b, n, nrhs, ws.x);
  if (Error e = op_solve(p, holder.numeric, op, ws.x.data(), n, nrhs); !e.ok()) return e;
  if (max_steps == 0 && !measure) {
    report.backward_error = report.componentwise_error = std::numeric_limits<double>::quiet_NaN();
    copy_out(ws.x, n, nrhs, x);
    return success();
  }
  // The residuals need b too (a plain solve does not).
  copy_in(b, n, nrhs, ws.b);
  ws.r.resize(count);

  // ||op(A)||inf of these values is measured once, by the first residual
  // that needs it, and kept with the factorization.
  double& cached_norm = op == KluTranspose::kNone ? holder.norm_inf : holder.norm_one;
  double anorm = cached_norm;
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
      T* xk = ws.x.data() + k * n;
      T* rk = ws.r.data() + k * n;
      const T* bk = ws.b.data() + k * n;
      const bool measure = anorm < 0.0;
      const ResidualNorms norms =
          residual(p, values, op, bk, xk, rk, ws.scale, ws.rowsum, measure ? &anorm : nullptr);
      if (measure) cached_norm = anorm;
      if (step == 0) ws.bnorm[k] = norms.b_max;
      const double cw = norms.componentwise;
      const double nw = backward_error(norms, anorm, ws.bnorm[k]);
      if (step > 0 && !(cw <= 0.5 * ws.berr[k])) {
        // The correction did not pay: both answers are at the level of the
        // residual's rounding; keep the one with the smaller normwise error.
        if (!(nw <= ws.normwise[k])) {
          std::memcpy(xk, ws.prev.data() + k * n, static_cast<size_t>(n) * sizeof(T));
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
    if (Error e = op_solve(p, holder.numeric, op, ws.r.data(), n, nrhs); !e.ok()) return e;
    for (int64_t k = 0; k < nrhs; ++k) {
      if (!ws.active[k]) continue;
      T* xk = ws.x.data() + k * n;
      const T* dk = ws.r.data() + k * n;
      std::memcpy(ws.prev.data() + k * n, xk, static_cast<size_t>(n) * sizeof(T));
      for (int64_t i = 0; i < n; ++i) xk[i] += dk[i];
    }
    report.steps = step + 1;
  }
  for (int64_t k = 0; k < nrhs; ++k) {
    report.backward_error = worse(report.backward_error, ws.normwise[k]);
    report.componentwise_error = worse(report.componentwise_error, ws.berr[k]);
  }
  copy_out(ws.x, n, nrhs, x);
  return success();
}

template Error lu_refined_solve(const KluPattern&, KluNumericHolder<double>&, KluTranspose,
                                const double*, int64_t, int64_t, int64_t, bool, double*,
                                RefineReport&);
template Error lu_refined_solve(const KluPattern&, KluNumericHolder<complex128>&, KluTranspose,
                                const complex128*, int64_t, int64_t, int64_t, bool, complex128*,
                                RefineReport&);

}  // namespace velmora
