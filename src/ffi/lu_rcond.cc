// Condition estimates: lu_rcond from coordinates (the factorization is
// cached and shared like any other) and lu_rcond_factor for a held factor.
// Both return the reciprocal of KLU's 1-norm condition estimate.
#include <mutex>

#include "ffi/ffi_helpers.h"
#include "ffi/lu_steps.h"
#include "lu/refine.h"
#include "ffi/handlers.h"

namespace velmora {
namespace {

ffi::Error lu_rcond_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Result rcond, int64_t n) {
  const int64_t nnz = element_count(Ai);
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora(klu): Ai, Aj, Ax must have the same length");
  }
  if (!holds(rcond, 1)) return invalid("velmora(klu): result rcond must hold one element");

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  std::shared_ptr<KluNumericHolder> holder;
  if (ffi::Error e = lu_factorize_step(pattern, Ax.typed_data(), nnz, holder); e.failure()) return e;
  return to_ffi(klu_reciprocal_condition(*pattern, *holder, rcond->typed_data()[0]));
}

ffi::Error lu_rcond_factor_body(I64Buffer token, F64Result rcond) {
  if (!is_single_token(token)) return invalid("velmora(klu): factor token must be int64[2]");
  if (!holds(rcond, 1)) return invalid("velmora(klu): result rcond must hold one element");

  const int64_t id = token.typed_data()[0];
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  std::string error;
  std::shared_ptr<KluHeldFactor> held = klu_find_held_factor(id, error);
  if (!held) return invalid(error);
  return to_ffi(klu_reciprocal_condition(*held->pattern, *held->numeric, rcond->typed_data()[0]));
}

}  // namespace
}  // namespace velmora

VELMORA_FFI_ENTRY(velmora_lu_rcond, VELMORA_BIND_MATRIX_REAL("n"), velmora::lu_rcond_body)
VELMORA_FFI_ENTRY(velmora_lu_rcond_factor, VELMORA_BIND_TOKEN_ONLY(), velmora::lu_rcond_factor_body)
