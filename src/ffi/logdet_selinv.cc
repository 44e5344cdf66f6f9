// logdet_selinv and complex_chol_logdet_selinv: log det A and the selected
// inverse of A at the input coordinates from one factorization, the one the
// other Cholesky handlers of the value type share (pattern cache, numeric
// cache): values the pattern's factor already holds are not factorized again.
#include "cholesky/pattern.h"
#include "cholesky/supernodal_selinv.h"
#include "cholesky/workspace.h"
#include "ffi/chol_steps.h"
#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"
#include "ffi/shape_checks.h"

namespace velmora {
namespace {

template <typename T>
ffi::Error logdet_selinv_body(I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax, F64Result logdet,
                              ValueResult<T> Ainv, int64_t n) {
  int64_t nnz = 0;
  if (ffi::Error e = check_coordinates(kCholPrefix, Ai, Aj, Ax, nnz); e.failure()) return e;
  if (ffi::Error e = check_logdet_result(kCholPrefix, logdet, false, 1); e.failure()) return e;
  if (!holds(Ainv, nnz)) return refuse(kCholPrefix, "result Ainv must hold nnz elements");

  CholWorkspaceLock lock;
  CholPattern* pattern = nullptr;
  if (ffi::Error e = factorized_pattern(Ai, Aj, Ax, n, pattern); e.failure()) return e;
  if (ffi::Error e = to_ffi(fast_selected_inverse(pattern, nnz, Ainv->typed_data())); e.failure()) {
    return e;
  }
  logdet->typed_data()[0] = numeric_of<T>(pattern)->logdet;
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

VELMORA_FFI_ENTRY(velmora_logdet_selinv, VELMORA_BIND_VALUES_LOGDET_SELINV(::velmora::CholRealValues),
                  velmora::logdet_selinv_body<double>)
VELMORA_FFI_ENTRY(velmora_complex_chol_logdet_selinv,
                  VELMORA_BIND_VALUES_LOGDET_SELINV(::velmora::CholComplexValues),
                  velmora::logdet_selinv_body<velmora::complex128>)
