// The C entry points of velmora._native's XLA FFI handlers, one per handler,
// each defined with VELMORA_FFI_ENTRY in the file that holds its body.
#pragma once

#include "xla/ffi/api/c_api.h"

extern "C" {
// C linkage leaves these names unmangled, so their addresses can be handed to XLA as plain
// function pointers. Each takes the call frame XLA passes and returns null on success or an error
// object on failure.
XLA_FFI_Error* velmora_logdet_selinv(XLA_FFI_CallFrame* frame);
// Real refined solve from coordinates, returning x and a per-solve info array of backward error
// and step count. The batched form below takes a leading batch axis on Ax, b, x and info.
XLA_FFI_Error* velmora_lu_refined_solve(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_refined_solve_batched(XLA_FFI_CallFrame* frame);
// Refined solve against a held factor named by a token rather than by coordinate arrays.
XLA_FFI_Error* velmora_lu_refined_solve_factor(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_refined_solve_factor_batched(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_rcond(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_rcond_factor(XLA_FFI_CallFrame* frame);
// Complex LU (native/complex_lu.cc, native/complex_lu_tokens.cc).
XLA_FFI_Error* velmora_complex_lu_solve(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_lu_solve_batched(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_lu_logdet(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_lu_logdet_batched(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_lu_factor(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_lu_solve_factor(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_lu_solve_factor_batched(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_lu_logdet_factor(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_lu_logdet_factor_batched(XLA_FFI_CallFrame* frame);
// Refined complex LU (native/lu_refined_solve.cc, native/lu_refined_solve_factor.cc).
XLA_FFI_Error* velmora_complex_lu_refined_solve(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_lu_refined_solve_batched(XLA_FFI_CallFrame* frame);
// The batched factor form accepts either one int64[2] token for all entries or a (batch, 2) array
// of tokens, one per entry.
XLA_FFI_Error* velmora_complex_lu_refined_solve_factor(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_lu_refined_solve_factor_batched(XLA_FFI_CallFrame* frame);
// Complex Hermitian Cholesky (native/complex_chol.cc, native/complex_chol_logdet_selinv.cc,
// native/complex_chol_tokens.cc).
XLA_FFI_Error* velmora_complex_chol_solve(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_chol_solve_batched(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_chol_logdet(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_chol_logdet_batched(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_chol_logdet_selinv(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_chol_factor(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_chol_solve_factor(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_chol_solve_factor_batched(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_chol_logdet_factor(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_chol_logdet_factor_batched(XLA_FFI_CallFrame* frame);
// Non-raising handlers of both engines, real and complex (native/status.cc).
XLA_FFI_Error* velmora_lu_factor_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_solve_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_solve_factor_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_logdet_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_logdet_factor_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_lu_factor_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_lu_solve_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_lu_solve_factor_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_lu_logdet_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_lu_logdet_factor_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_chol_factor_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_chol_solve_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_chol_solve_factor_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_chol_logdet_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_chol_logdet_factor_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_chol_factor_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_chol_solve_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_chol_solve_factor_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_chol_logdet_status(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_complex_chol_logdet_factor_status(XLA_FFI_CallFrame* frame);
}
