// Condition estimates: lu_rcond from coordinates (the factorization is
// cached and shared like any other) and lu_rcond_factor for a held factor.
// Both return the reciprocal of KLU's 1-norm condition estimate. Handlers of
// velmora._native: each locks only the pattern it uses.
#include <memory>

#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"
#include "ffi/lu_steps.h"
#include "ffi/shape_checks.h"
#include "lu/refine.h"

namespace velmora {
namespace {

ffi::Error check_rcond_result(F64Result& rcond) {
  if (holds(rcond, 1)) return ffi::Error::Success();
  return refuse(kKluPrefix, "result rcond must hold one element");
}

ffi::Error lu_rcond_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Result rcond, int64_t n) {
  int64_t nnz = 0;
  if (ffi::Error e = check_coordinates(kKluPrefix, Ai, Aj, Ax, nnz); e.failure()) return e;
  if (ffi::Error e = check_rcond_result(rcond); e.failure()) return e;

  KluPatternUse pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::shared_ptr<KluNumericHolder<double>> holder;
  if (ffi::Error e = lu_factorize_step(pattern, Ax.typed_data(), nnz, holder); e.failure()) {
    return e;
  }
  return to_ffi(klu_reciprocal_condition(*pattern, *holder, rcond->typed_data()[0]));
}

ffi::Error lu_rcond_factor_body(I64Buffer token, F64Result rcond) {
  int64_t batch = 1;
  if (ffi::Error e = check_logdet_token(kKluPrefix, token, /*batched=*/false, batch);
      e.failure()) {
    return e;
  }
  if (ffi::Error e = check_rcond_result(rcond); e.failure()) return e;

  const int64_t word = token.typed_data()[0];
  KluHeldUse<double> held;
  if (ffi::Error e = lu_held_step(word, held); e.failure()) return e;
  return to_ffi(klu_reciprocal_condition(*held.pattern, *held.numeric, rcond->typed_data()[0]));
}

}  // namespace
}  // namespace velmora

VELMORA_FFI_ENTRY(velmora_lu_rcond, VELMORA_BIND_MATRIX_REAL("n"), velmora::lu_rcond_body)
VELMORA_FFI_ENTRY(velmora_lu_rcond_factor, VELMORA_BIND_TOKEN_ONLY(), velmora::lu_rcond_factor_body)
