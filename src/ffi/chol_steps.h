// The engine steps every Cholesky body takes after its shape checks, with
// chol_mutex held and the workspace started: a pattern that cannot be found or
// built is an invalid argument; a failed factorization is an internal error.
#pragma once

#include <string>

#include "cholesky/pattern.h"
#include "ffi/ffi_helpers.h"

namespace velmora {

inline ffi::Error pattern_step(const I32Buffer& Ai, const I32Buffer& Aj, int64_t nnz, int64_t n,
                               CholPattern*& pattern) {
  std::string error;
  pattern = find_or_build_pattern(Ai.typed_data(), Aj.typed_data(), nnz, n, error);
  return pattern == nullptr ? invalid(std::move(error)) : ffi::Error::Success();
}

inline ffi::Error factorize_step(CholPattern* pattern, const double* Ax, int64_t nnz) {
  std::string error;
  return factorize_numeric(pattern, Ax, nnz, error) ? ffi::Error::Success()
                                                     : internal(std::move(error));
}

// Both steps, for bodies that factorize one matrix.
inline ffi::Error factorized_pattern(const I32Buffer& Ai, const I32Buffer& Aj, const F64Buffer& Ax,
                                     int64_t n, CholPattern*& pattern) {
  const int64_t nnz = element_count(Ai);
  ffi::Error e = pattern_step(Ai, Aj, nnz, n, pattern);
  return e.failure() ? e : factorize_step(pattern, Ax.typed_data(), nnz);
}

}  // namespace velmora
