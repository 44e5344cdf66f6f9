// The engine steps of the LU bodies after their shape checks. The pattern is
// found or built before klu_numeric_mutex is taken (the pattern cache has its
// own lock); factorizing requires klu_numeric_mutex.
#pragma once

#include <memory>
#include <string>

#include "ffi/ffi_helpers.h"
#include "lu/pattern.h"

namespace velmora {

inline ffi::Error lu_pattern_step(const I32Buffer& Ai, const I32Buffer& Aj, int64_t nnz, int64_t n,
                                  std::shared_ptr<KluPattern>& pattern) {
  std::string error;
  pattern = klu_find_or_build_pattern(Ai.typed_data(), Aj.typed_data(), nnz, n, error);
  return pattern ? ffi::Error::Success() : invalid(std::move(error));
}

inline ffi::Error lu_factorize_step(std::shared_ptr<KluPattern>& pattern, const double* Ax,
                                    int64_t nnz, std::shared_ptr<KluNumericHolder>& holder) {
  std::string error;
  holder = klu_factorize_numeric(pattern, Ax, nnz, error);
  return holder ? ffi::Error::Success() : internal(std::move(error));
}

}  // namespace velmora
