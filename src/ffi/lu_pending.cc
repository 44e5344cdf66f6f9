// Placeholder LU entry points until the LU handlers land. They are bound like
// the real ones so that XLA's metadata query at registration succeeds.
#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"

namespace velmora {
namespace {
// Fits the coordinates-plus-b binding (Ai, Aj, Ax, b, result x, attribute trans). It ignores every
// argument and fails with an internal error, so x is never written.
ffi::Error not_built_rhs(I32Buffer, I32Buffer, F64Buffer, F64Buffer, F64Result, int64_t) {
  return internal("velmora(klu): LU handlers are not built yet");
}
// Gives the same refusal for the coordinate-only binding with one real result and attribute n,
// shared by both logdet entries.
ffi::Error not_built_real(I32Buffer, I32Buffer, F64Buffer, F64Result, int64_t) {
  return internal("velmora(klu): LU handlers are not built yet");
}
// Fits the factor binding, whose int64 token result stays unwritten.
ffi::Error not_built_token(I32Buffer, I32Buffer, F64Buffer, I64Result, int64_t) {
  return internal("velmora(klu): LU handlers are not built yet");
}
// Fits the token-plus-b binding of both solve_factor entries.
ffi::Error not_built_token_rhs(I64Buffer, F64Buffer, F64Result, int64_t) {
  return internal("velmora(klu): LU handlers are not built yet");
}
// Fits the token-only binding of both logdet_factor entries.
ffi::Error not_built_token_only(I64Buffer, F64Result) {
  return internal("velmora(klu): LU handlers are not built yet");
}
}  // namespace
}  // namespace velmora

// Each binding must list arguments, results and attributes in the same order and types as its
// stub's parameters.
VELMORA_FFI_ENTRY(velmora_lu_solve, VELMORA_BIND_MATRIX_RHS("trans"), velmora::not_built_rhs)
VELMORA_FFI_ENTRY(velmora_lu_solve_batched, VELMORA_BIND_MATRIX_RHS("trans"), velmora::not_built_rhs)
VELMORA_FFI_ENTRY(velmora_lu_factor, VELMORA_BIND_MATRIX_TOKEN("n"), velmora::not_built_token)
VELMORA_FFI_ENTRY(velmora_lu_solve_factor, VELMORA_BIND_TOKEN_RHS("trans"), velmora::not_built_token_rhs)
VELMORA_FFI_ENTRY(velmora_lu_solve_factor_batched, VELMORA_BIND_TOKEN_RHS("trans"), velmora::not_built_token_rhs)
VELMORA_FFI_ENTRY(velmora_lu_logdet, VELMORA_BIND_MATRIX_REAL("n"), velmora::not_built_real)
VELMORA_FFI_ENTRY(velmora_lu_logdet_batched, VELMORA_BIND_MATRIX_REAL("n"), velmora::not_built_real)
VELMORA_FFI_ENTRY(velmora_lu_logdet_factor, VELMORA_BIND_TOKEN_ONLY(), velmora::not_built_token_only)
VELMORA_FFI_ENTRY(velmora_lu_logdet_factor_batched, VELMORA_BIND_TOKEN_ONLY(), velmora::not_built_token_only)
