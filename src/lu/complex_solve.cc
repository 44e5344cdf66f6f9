// Complex solves and the log-determinant with its phase.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "lu/complex.h"

namespace velmora {

Error klu_complex_solve_with(const KluPattern& pattern, klu_numeric* numeric, KluTranspose trans,
                             const complex128* b, int64_t n, int64_t nrhs, complex128* x) {
  if (nrhs == 0) return success();
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  if (n < 0 || n > kIntMax || nrhs < 0 || nrhs > kIntMax) {
    return invalid_argument("velmora(klu): right-hand side of " + std::to_string(n) + " x " +
                            std::to_string(nrhs) + " is too large for KLU");
  }
  KluWorkspace& ws = klu_workspace();
  const size_t count = static_cast<size_t>(n) * static_cast<size_t>(nrhs);
  ws.rhs.resize(2 * count);
  complex128* rhs = reinterpret_cast<complex128*>(ws.rhs.data());
  // KLU works column-major with leading dimension n; b and x are row-major.
  if (nrhs == 1) {
    if (count > 0) std::memcpy(rhs, b, count * sizeof(complex128));
  } else {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t k = 0; k < nrhs; ++k) rhs[i + k * n] = b[i * nrhs + k];
    }
  }
  ws.common.status = KLU_OK;
  const int ni = static_cast<int>(n), nr = static_cast<int>(nrhs);
  const int ok =
      trans == KluTranspose::kNone
          ? klu_z_solve(pattern.symbolic, numeric, ni, nr, ws.rhs.data(), &ws.common)
          : klu_z_tsolve(pattern.symbolic, numeric, ni, nr, ws.rhs.data(),
                         trans == KluTranspose::kConjugate ? 1 : 0, &ws.common);
  if (!ok || ws.common.status != KLU_OK) {
    return internal_error("velmora(klu): klu_z_solve failed (status " +
                          std::to_string(ws.common.status) + ")");
  }
  if (nrhs == 1) {
    if (count > 0) std::memcpy(x, rhs, count * sizeof(complex128));
  } else {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t k = 0; k < nrhs; ++k) x[i * nrhs + k] = rhs[i + k * n];
    }
  }
  return success();
}

namespace {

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

bool klu_complex_logdet(const KluPattern& pattern, const klu_numeric* numeric, double& log_abs,
                        complex128& sign) {
  // KLU factors the row-scaled matrix R^-1 A with rows permuted by Pnum and
  // columns by Q into block upper triangular form whose diagonal blocks are
  // L U with unit L, so det A = sgn(Pnum) sgn(Q) prod(Rs) prod(Udiag). The
  // scale factors are positive: they change the modulus only.
  const int64_t n = pattern.n;
  const complex128* udiag = static_cast<const complex128*>(numeric->Udiag);
  double sum = 0.0;
  complex128 phase(1.0, 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const double m = std::abs(udiag[i]);
    if (m == 0.0 || !std::isfinite(m)) return false;
    sum += std::log(m);
    // Multiplying unit numbers keeps the running phase at modulus ~1; it is
    // renormalised so that rounding cannot drift over long products.
    phase *= udiag[i] / m;
    phase /= std::abs(phase);
  }
  if (numeric->Rs != nullptr) {
    for (int64_t i = 0; i < n; ++i) {
      const double r = numeric->Rs[i];
      if (r == 0.0 || !std::isfinite(r)) return false;
      sum += std::log(std::fabs(r));
    }
  }
  if (odd_permutation(numeric->Pnum, n) != odd_permutation(pattern.symbolic->Q, n)) phase = -phase;
  log_abs = sum;
  sign = phase;
  return true;
}

}  // namespace velmora
