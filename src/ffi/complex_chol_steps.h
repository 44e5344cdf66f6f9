// The engine steps shared by the complex Cholesky bodies, with chol_mutex held
// and the workspace started: a pattern that cannot be found or built is an
// invalid argument; a matrix that is not positive definite is an internal
// error, as in the real handlers.
#pragma once

#include "cholesky/complex.h"
#include "ffi/chol_steps.h"
#include "ffi/complex_buffers.h"

namespace velmora {

inline ffi::Error complex_factorize_step(CholPattern* pattern, const std::complex<double>* Ax,
                                         int64_t nnz) {
  return to_ffi(complex_factorize(pattern, Ax, nnz));
}

// Both steps, for bodies that factorize one matrix.
inline ffi::Error complex_factorized_pattern(const I32Buffer& Ai, const I32Buffer& Aj,
                                             const C128Buffer& Ax, int64_t n,
                                             CholPattern*& pattern) {
  const int64_t nnz = element_count(Ai);
  ffi::Error e = pattern_step(Ai, Aj, nnz, n, pattern);
  return e.failure() ? e : complex_factorize_step(pattern, values_of(Ax), nnz);
}

inline ffi::Error factor_order_mismatch(int64_t n, int64_t order) {
  return invalid("velmora: b has " + std::to_string(n) + " rows; the factor is of order " +
                 std::to_string(order));
}

}  // namespace velmora
