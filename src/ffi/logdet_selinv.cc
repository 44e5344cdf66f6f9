// logdet_selinv and complex_chol_logdet_selinv: log det A and the selected
// inverse of A at the input coordinates from one factorization, the one the
// other Cholesky handlers of the value type share (pattern cache, numeric
// cache): values the pattern's factor already holds are not factorized again.
// They lock only their pattern and work in the calling thread's workspace,
// so they run beside calls on other patterns.
#include "cholesky/context.h"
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

  CholCall<false> call;
  CholPatternUse pattern;
  if (ffi::Error e = factorized_pattern(Ai, Aj, Ax, n, call.workspace(), pattern); e.failure()) {
    return e;
  }
  if (ffi::Error e = to_ffi(fast_selected_inverse_in(*pattern.get(), use_context<T>(pattern), nnz,
                                                     Ainv->typed_data()));
      e.failure()) {
    return e;
  }
  logdet->typed_data()[0] = numeric_of<T>(pattern)->logdet;
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

// The handler of one value type: `prefix` names it ("" for the real one,
// complex_chol_ for the complex one).
#define VELMORA_CHOL_LOGDET_SELINV_HANDLER(prefix, T)                              \
  VELMORA_FFI_ENTRY(velmora_##prefix##logdet_selinv,                               \
                    VELMORA_BIND_VALUES_LOGDET_SELINV(::velmora::ValueBuffer<T>),  \
                    velmora::logdet_selinv_body<T>)

VELMORA_CHOL_LOGDET_SELINV_HANDLER(, double)
VELMORA_CHOL_LOGDET_SELINV_HANDLER(complex_chol_, velmora::complex128)
