// The engine steps every Cholesky body takes after its shape checks, with
// chol_mutex held and the workspace started (CholWorkspaceLock): a pattern
// that cannot be found or built is an invalid argument; a failed
// factorization is an internal error. Written once over the value type T
// (double, complex128).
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

template <typename T>
ffi::Error factorize_step(CholPattern* pattern, const T* Ax, int64_t nnz) {
  std::string error;
  return factorize_numeric(pattern, Ax, nnz, error) ? ffi::Error::Success()
                                                     : internal(std::move(error));
}

// Both steps, for bodies that factorize one matrix (Ax a ValueBuffer<T>).
template <typename V>
ffi::Error factorized_pattern(const I32Buffer& Ai, const I32Buffer& Aj, const V& Ax, int64_t n,
                              CholPattern*& pattern) {
  const int64_t nnz = element_count(Ai);
  ffi::Error e = pattern_step(Ai, Aj, nnz, n, pattern);
  return e.failure() ? e : factorize_step(pattern, Ax.typed_data(), nnz);
}

inline ffi::Error factor_order_mismatch(int64_t n, int64_t order) {
  return invalid("velmora: b has " + std::to_string(n) + " rows; the factor is of order " +
                 std::to_string(order));
}

}  // namespace velmora

// The binding shapes only the Cholesky handlers have, over the value buffer
// type `Values` (ValueBuffer<T>). A log-determinant is real for either type.
#define VELMORA_BIND_VALUES_MATRIX_LOGDET(Values, attr)                          \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<Values>() /*Ax*/                                                      \
      .Ret<::velmora::F64Buffer>() /*logdet*/                                    \
      .Attr<int64_t>(attr)

#define VELMORA_BIND_VALUES_LOGDET_SELINV(Values)                                \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<Values>() /*Ax*/                                                      \
      .Ret<::velmora::F64Buffer>() /*logdet*/                                    \
      .Ret<Values>() /*Ainv*/                                                    \
      .Attr<int64_t>("n")
