// complex_chol_logdet_selinv: log det A and the selected inverse of the
// complex Hermitian positive definite A at the input coordinates, from one
// factorization, the one the other complex Cholesky handlers share: values
// the pattern's complex factor already holds are not factorized again.
#include <mutex>

#include "cholesky/supernodal_selinv.h"
#include "cholesky/workspace.h"
#include "ffi/complex_chol_steps.h"
#include "ffi/handlers.h"

namespace velmora {
namespace {

ffi::Error complex_chol_logdet_selinv_body(I32Buffer Ai, I32Buffer Aj, C128Buffer Ax,
                                           F64Result logdet, C128Result Ainv, int64_t n) {
  const int64_t nnz = element_count(Ai);
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora: Ai, Aj, Ax must have the same length");
  }
  if (!holds(logdet, 1)) return invalid("velmora: result logdet must hold one element");
  if (!holds(Ainv, nnz)) return invalid("velmora: result Ainv must hold nnz elements");

  std::lock_guard<std::mutex> lock(chol_mutex);
  start_workspace();
  CholPattern* pattern = nullptr;
  if (ffi::Error e = complex_factorized_pattern(Ai, Aj, Ax, n, pattern); e.failure()) return e;
  if (ffi::Error e = to_ffi(complex_selected_inverse(pattern, nnz, values_of(Ainv)));
      e.failure()) {
    return e;
  }
  logdet->typed_data()[0] = pattern->complex->logdet;
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

VELMORA_FFI_ENTRY(velmora_complex_chol_logdet_selinv,
                  ::xla::ffi::Ffi::Bind()
                      .Arg<::velmora::I32Buffer>() /*Ai*/
                      .Arg<::velmora::I32Buffer>() /*Aj*/
                      .Arg<::velmora::C128Buffer>() /*Ax*/
                      .Ret<::velmora::F64Buffer>() /*logdet*/
                      .Ret<::velmora::C128Buffer>() /*Ainv*/
                      .Attr<int64_t>("n"),
                  velmora::complex_chol_logdet_selinv_body)
