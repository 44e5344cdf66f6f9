// logdet_selinv: log det A and the selected inverse of A at the input
// coordinates from one factorization, the one velmora_cpp's Cholesky
// handlers share (pattern cache, numeric cache): values the pattern's factor
// already holds are not factorized again.
#include <mutex>
#include <string>

#include "cholesky/pattern.h"
#include "cholesky/supernodal_selinv.h"
#include "cholesky/workspace.h"
#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"

namespace velmora {
namespace {

ffi::Error logdet_selinv_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Result logdet,
                              F64Result Ainv, int64_t n) {
  const int64_t nnz = element_count(Ai);
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora: Ai, Aj, Ax must have the same length");
  }
  if (!holds(logdet, 1)) return invalid("velmora: result logdet must hold one element");
  if (!holds(Ainv, nnz)) return invalid("velmora: result Ainv must hold nnz elements");

  std::lock_guard<std::mutex> lock(chol_mutex);
  start_workspace();
  std::string error;
  CholPattern* pattern = find_or_build_pattern(Ai.typed_data(), Aj.typed_data(), nnz, n, error);
  if (pattern == nullptr) return invalid(std::move(error));
  if (!factorize_numeric(pattern, Ax.typed_data(), nnz, error)) return internal(std::move(error));
  if (ffi::Error e = to_ffi(fast_selected_inverse(pattern, nnz, Ainv->typed_data())); e.failure()) {
    return e;
  }
  logdet->typed_data()[0] = pattern->logdet;
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

VELMORA_FFI_ENTRY(velmora_logdet_selinv,
                  ::xla::ffi::Ffi::Bind()
                      .Arg<::velmora::I32Buffer>() /*Ai*/
                      .Arg<::velmora::I32Buffer>() /*Aj*/
                      .Arg<::velmora::F64Buffer>() /*Ax*/
                      .Ret<::velmora::F64Buffer>() /*logdet*/
                      .Ret<::velmora::F64Buffer>() /*Ainv*/
                      .Attr<int64_t>("n"),
                  velmora::logdet_selinv_body)
