// Solves and log|det A| with a KLU numeric factorization, for either value
// type.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/int_range.h"
#include "lu/pattern.h"

namespace velmora {

template <typename T>
Error lu_solve_with(const KluPattern& pattern, klu_numeric* numeric, KluTranspose trans,
                    const T* b, int64_t n, int64_t nrhs, T* x) {
  // KLU takes b's row count as a leading dimension only: fewer rows than the
  // factor's order it refuses, and more it would pass through unsolved.
  if (n != pattern.n) {
    return invalid_argument("velmora(klu): b must have as many rows as the factored matrix");
  }
  // Nothing to solve; KLU would refuse the empty buffer.
  if (nrhs == 0) return success();
  if (!fits_int(n) || !fits_int(nrhs)) {
    return invalid_argument("velmora(klu): right-hand side of " + std::to_string(n) + " x " +
                            std::to_string(nrhs) + " is too large for KLU");
  }
  KluWorkspace& ws = klu_workspace();
  std::vector<T>& columns = ws.buffers<T>().rhs;
  const size_t count = static_cast<size_t>(n) * static_cast<size_t>(nrhs);
  columns.resize(count);
  T* rhs = columns.data();
  // KLU works column-major with leading dimension n; b and x are row-major.
  if (nrhs == 1) {
    if (count > 0) std::memcpy(rhs, b, count * sizeof(T));
  } else {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t k = 0; k < nrhs; ++k) rhs[i + k * n] = b[i * nrhs + k];
    }
  }
  ws.common.status = KLU_OK;
  const int ok = klu_op_solve(pattern.symbolic, numeric, trans, static_cast<int>(n),
                              static_cast<int>(nrhs), rhs, &ws.common);
  if (!ok || ws.common.status != KLU_OK) {
    return internal_error(std::string("velmora(klu): ") + KluCalls<T>::kSolveName +
                          " failed (status " + std::to_string(ws.common.status) + ")");
  }
  if (nrhs == 1) {
    if (count > 0) std::memcpy(x, rhs, count * sizeof(T));
  } else {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t k = 0; k < nrhs; ++k) x[i * nrhs + k] = rhs[i + k * n];
    }
  }
  return success();
}

template Error lu_solve_with(const KluPattern&, klu_numeric*, KluTranspose, const double*, int64_t,
                             int64_t, double*);
template Error lu_solve_with(const KluPattern&, klu_numeric*, KluTranspose, const complex128*,
                             int64_t, int64_t, complex128*);

Error klu_solve_with(const KluPattern& pattern, klu_numeric* numeric, bool trans, const double* b,
                     int64_t n, int64_t nrhs, double* x) {
  return lu_solve_with(pattern, numeric, trans ? KluTranspose::kTranspose : KluTranspose::kNone, b,
                       n, nrhs, x);
}

namespace {

// Adds log|v[i]| for i < n to `sum`, and for complex values multiplies
// `phase` by v[i] / |v[i]|; false at the first zero or non-finite v[i].
template <typename T>
bool add_log_abs(const T* v, int64_t n, double& sum, T& phase) {
  for (int64_t i = 0; i < n; ++i) {
    const double m = ValueTraits<T>::magnitude(v[i]);
    if (m == 0.0 || !std::isfinite(m)) return false;
    sum += std::log(m);
    if constexpr (is_complex_v<T>) {
      // Multiplying unit numbers keeps the running phase at modulus ~1; it
      // is renormalised so that rounding cannot drift over long products.
      phase *= v[i] / m;
      phase /= std::abs(phase);
    }
  }
  return true;
}

// Adds log|v[i]| for i < n to `sum`; false at the first zero or non-finite
// v[i]. The row scale factors are positive: they change the modulus only.
bool add_log_scale(const double* v, int64_t n, double& sum) {
  for (int64_t i = 0; i < n; ++i) {
    const double d = v[i];
    if (d == 0.0 || !std::isfinite(d)) return false;
    sum += std::log(std::fabs(d));
  }
  return true;
}

// KLU factors R^-1 A (row scaling R = diag(Rs)) permuted to block upper
// triangular form; the pivots of all blocks sit in Udiag. So
// |det A| = prod |Rs| * prod |Udiag|, pivots first.
template <typename T>
bool log_abs_det(const klu_numeric* numeric, int64_t n, double& sum, T& phase) {
  sum = 0.0;
  if (!add_log_abs(static_cast<const T*>(numeric->Udiag), n, sum, phase)) return false;
  return numeric->Rs == nullptr || add_log_scale(numeric->Rs, n, sum);
}

// True when the permutation p of 0..n-1 is odd (n minus its cycle count).
bool odd_permutation(const int* p, int64_t n) {
  std::vector<char> seen(static_cast<size_t>(n), 0);
  int64_t cycles = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (seen[static_cast<size_t>(i)]) continue;
    ++cycles;
    for (int64_t j = i; !seen[static_cast<size_t>(j)]; j = p[j]) seen[static_cast<size_t>(j)] = 1;
  }
  return (n - cycles) % 2 != 0;
}

}  // namespace

template <typename T>
bool lu_logdet(const KluPattern& pattern, const klu_numeric* numeric, double& log_abs, T& sign) {
  // The diagonal blocks are L U with unit L and the rows permuted by Pnum,
  // the columns by Q, so det A = sgn(Pnum) sgn(Q) prod(Rs) prod(Udiag).
  T phase(1.0);
  if (!log_abs_det(numeric, pattern.n, log_abs, phase)) return false;
  if constexpr (is_complex_v<T>) {
    const int64_t n = pattern.n;
    if (odd_permutation(numeric->Pnum, n) != odd_permutation(pattern.symbolic->Q, n)) {
      phase = -phase;
    }
    sign = phase;
  } else {
    // The real engine does not track the sign (the pivots' signs and both
    // permutations' parities).
    sign = ValueTraits<T>::nan();
  }
  return true;
}

template bool lu_logdet(const KluPattern&, const klu_numeric*, double&, double&);
template bool lu_logdet(const KluPattern&, const klu_numeric*, double&, complex128&);

double klu_logdet(const klu_numeric* numeric, int64_t n) {
  double sum = 0.0, phase = 1.0;
  if (!log_abs_det(numeric, n, sum, phase)) return std::numeric_limits<double>::quiet_NaN();
  return sum;
}

}  // namespace velmora
