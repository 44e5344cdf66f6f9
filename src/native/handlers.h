// The C entry points of velmora._native's XLA FFI handlers, one per handler,
// each defined with VELMORA_FFI_ENTRY in the file that holds its body.
#pragma once

#include "xla/ffi/api/c_api.h"

extern "C" {
XLA_FFI_Error* velmora_logdet_selinv(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_refined_solve(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_refined_solve_batched(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_refined_solve_factor(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_refined_solve_factor_batched(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_rcond(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_rcond_factor(XLA_FFI_CallFrame* frame);
}
