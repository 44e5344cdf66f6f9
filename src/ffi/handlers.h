// The 21 C entry points, reached by XLA only through the capsules that the
// module's *_f64_capsule getters hand out.
#pragma once

#include "xla/ffi/api/c_api.h"

extern "C" {
XLA_FFI_Error* velmora_solve(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_solve_batched(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_logdet(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_selinv(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_updown_solve(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_factor_solve(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_factor_solve_batched(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_factor(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_solve_factor(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_solve_factor_batched(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_logdet_factor(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_logdet_factor_batched(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_solve(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_solve_batched(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_factor(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_solve_factor(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_solve_factor_batched(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_logdet(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_logdet_batched(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_logdet_factor(XLA_FFI_CallFrame* frame);
XLA_FFI_Error* velmora_lu_logdet_factor_batched(XLA_FFI_CallFrame* frame);
}
