// The engine steps every Cholesky body takes after its shape checks, inside
// a CholCall: a pattern that cannot be found or built is an invalid
// argument; a failed factorization is an internal error. Written once over
// the value type T (double, complex128).
#pragma once

#include <string>

#include "cholesky/context.h"
#include "cholesky/pattern.h"
#include "cholesky/workspace.h"
#include "ffi/ffi_helpers.h"

namespace velmora {

// The locks and workspace of one body. kSerial is velmora_cpp's discipline
// (and that of the native bodies that keep it): chol_mutex for the whole
// body and the process-wide workspace. Otherwise the calling thread's own
// workspace and no engine-wide lock: the body's pattern_step locks only its
// pattern, so calls on different patterns run side by side.
template <bool kSerial>
class CholCall;

template <>
class CholCall<true> {
 public:
  cholmod_common* workspace() const { return chol_common(); }

 private:
  CholWorkspaceLock lock_;
};

template <>
class CholCall<false> {
 public:
  cholmod_common* workspace() const { return cm_; }

 private:
  cholmod_common* cm_ = thread_workspace();
};

// Finds or builds the pattern with the workspace `cm` and locks it for the
// body.
inline ffi::Error pattern_step(const I32Buffer& Ai, const I32Buffer& Aj, int64_t nnz, int64_t n,
                               cholmod_common* cm, CholPatternUse& pattern) {
  if (cm == nullptr) return internal("velmora: could not start a CHOLMOD workspace");
  std::string error;
  std::shared_ptr<CholPattern> record =
      find_or_build_pattern(Ai.typed_data(), Aj.typed_data(), nnz, n, cm, error);
  if (record == nullptr) return invalid(std::move(error));
  pattern = CholPatternUse(std::move(record), cm);
  return ffi::Error::Success();
}

// pattern_step in the process-wide workspace, for serial bodies.
inline ffi::Error pattern_step(const I32Buffer& Ai, const I32Buffer& Aj, int64_t nnz, int64_t n,
                               CholPatternUse& pattern) {
  return pattern_step(Ai, Aj, nnz, n, chol_common(), pattern);
}

template <typename T>
ffi::Error factorize_step(const CholPatternUse& pattern, const T* Ax, int64_t nnz) {
  std::string error;
  return factorize_numeric_in(pattern.get(), pattern.workspace(), Ax, nnz, error)
             ? ffi::Error::Success()
             : internal(std::move(error));
}

// Both steps, for bodies that factorize one matrix (Ax a ValueBuffer<T>).
template <typename V>
ffi::Error factorized_pattern(const I32Buffer& Ai, const I32Buffer& Aj, const V& Ax, int64_t n,
                              cholmod_common* cm, CholPatternUse& pattern) {
  const int64_t nnz = element_count(Ai);
  ffi::Error e = pattern_step(Ai, Aj, nnz, n, cm, pattern);
  return e.failure() ? e : factorize_step(pattern, Ax.typed_data(), nnz);
}

template <typename V>
ffi::Error factorized_pattern(const I32Buffer& Ai, const I32Buffer& Aj, const V& Ax, int64_t n,
                              CholPatternUse& pattern) {
  return factorized_pattern(Ai, Aj, Ax, n, chol_common(), pattern);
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
