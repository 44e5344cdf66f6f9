// Handlers over values stored in 32 bits (float32, complex64) and tokens
// carried as int32 words, for callers that cannot form 64-bit arrays (JAX
// without its 64-bit mode).
//
// CHOLMOD and KLU work in double precision only, so a narrow call is the
// double call: call_narrow presents the handler's double entry point with a
// copy of the call frame in which
//   - every F32 / C64 buffer is a F64 / C128 scratch copy (arguments
//     converted once on the way in; results converted once on the way out,
//     so an answer is the double answer rounded once),
//   - every token buffer S32[..., 4] is the same 16 bytes per token as
//     S64[..., 2],
//   - every other S32 result (a status) is a S64 scratch narrowed on the
//     way out.
// Buffers of any other type (int32 coordinates, and 64-bit values or tokens)
// reach the double entry point as they are. Results are written only when
// the double call succeeds.
#pragma once

#include <cstdint>

#include "xla/ffi/api/c_api.h"

namespace velmora {

// The argument and result positions of one handler that hold factor tokens:
// bit i of token_args (token_rets) is set when argument (result) i is one.
// The other int32 buffers are coordinates (arguments) or statuses (results).
struct NarrowRoles {
  uint64_t token_args;
  uint64_t token_rets;
};

// Calls `wide` (a handler over F64 / C128 values and S64 tokens) for the
// frame of its narrow variant. Never throws.
XLA_FFI_Error* call_narrow(XLA_FFI_CallFrame* frame, XLA_FFI_Handler* wide, NarrowRoles roles);

}  // namespace velmora
