// Solves and log|det A| with a KLU numeric factorization.
#include <cmath>
#include <cstring>
#include <limits>

#include "common/int_range.h"
#include "lu/pattern.h"

namespace velmora {

Error klu_solve_with(const KluPattern& pattern, klu_numeric* numeric, bool trans, const double* b,
                     int64_t n, int64_t nrhs, double* x) {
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
  const size_t count = static_cast<size_t>(n) * static_cast<size_t>(nrhs);
  ws.rhs.resize(count);
  double* rhs = ws.rhs.data();
  // KLU works column-major with leading dimension n; b and x are row-major.
  if (nrhs == 1) {
    if (count > 0) std::memcpy(rhs, b, count * sizeof(double));
  } else {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t k = 0; k < nrhs; ++k) rhs[i + k * n] = b[i * nrhs + k];
    }
  }
  ws.common.status = KLU_OK;
  const int ok = trans ? klu_tsolve(pattern.symbolic, numeric, static_cast<int>(n),
                                    static_cast<int>(nrhs), rhs, &ws.common)
                       : klu_solve(pattern.symbolic, numeric, static_cast<int>(n),
                                   static_cast<int>(nrhs), rhs, &ws.common);
  if (!ok || ws.common.status != KLU_OK) {
    return internal_error("velmora(klu): klu_solve failed (status " +
                          std::to_string(ws.common.status) + ")");
  }
  if (nrhs == 1) {
    if (count > 0) std::memcpy(x, rhs, count * sizeof(double));
  } else {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t k = 0; k < nrhs; ++k) x[i * nrhs + k] = rhs[i + k * n];
    }
  }
  return success();
}

namespace {

// Adds log|v[i]| for i < n to `sum`; false at the first zero or non-finite v[i].
bool add_log_abs(const double* v, int64_t n, double& sum) {
  for (int64_t i = 0; i < n; ++i) {
    const double d = v[i];
    if (d == 0.0 || !std::isfinite(d)) return false;
    sum += std::log(std::fabs(d));
  }
  return true;
}

}  // namespace

double klu_logdet(const klu_numeric* numeric, int64_t n) {
  // KLU factors R^-1 A (row scaling R = diag(Rs)) permuted to block upper
  // triangular form; the pivots of all blocks sit in Udiag. So
  // |det A| = prod |Rs| * prod |Udiag|. The sign is not tracked.
  double sum = 0.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!add_log_abs(static_cast<const double*>(numeric->Udiag), n, sum)) return nan;
  if (numeric->Rs != nullptr && !add_log_abs(numeric->Rs, n, sum)) return nan;
  return sum;
}

}  // namespace velmora
