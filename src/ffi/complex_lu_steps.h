// The engine steps and checks shared by the complex LU bodies.
#pragma once

#include <memory>
#include <string>

#include "ffi/lu_steps.h"
#include "lu/complex.h"
#include "ffi/complex_buffers.h"

namespace velmora {

// trans: 0 solves A x = b, 1 A.' x = b, 2 A^H x = b.
inline bool valid_complex_trans(int64_t trans) { return static_cast<uint64_t>(trans) <= 2; }

inline ffi::Error invalid_trans() {
  return invalid("velmora(klu): trans must be 0 (A), 1 (transpose) or 2 (conjugate transpose)");
}

// Requires klu_numeric_mutex.
inline ffi::Error complex_lu_factorize_step(std::shared_ptr<KluPattern>& pattern,
                                            const std::complex<double>* Ax, int64_t nnz,
                                            std::shared_ptr<KluNumericHolder>& holder) {
  std::string error;
  holder = klu_complex_factorize(pattern, Ax, nnz, error);
  return holder ? ffi::Error::Success() : internal(std::move(error));
}

// log|det A| and det A / |det A| into out[i] of both results.
inline ffi::Error complex_lu_logdet_step(const KluPattern& pattern, const klu_numeric* numeric,
                                         double* log_abs, std::complex<double>* sign) {
  if (!klu_complex_logdet(pattern, numeric, *log_abs, *sign)) {
    return internal("velmora(klu): matrix is singular");
  }
  return ffi::Error::Success();
}

}  // namespace velmora
