// The narrow variant of every handler of both modules: its values float32 or
// complex64, its tokens int32[..., 4] (ffi/narrow_values.h). One row per
// handler: X(name, token arguments, token results), the masks marking the
// positions that hold factor tokens (bit i: argument or result i). Each row
// defines the entry point velmora_<name>_f32 over velmora_<name>
// (ffi/narrow_entries.cc); velmora._native exports it as
// "<name>_f32_capsule" and reports the masks through narrow_roles().
#pragma once

#include "ffi/handlers.h"

// Every mask here is 0b0 or 0b1, so only argument 0 or result 0 is ever a token. The factor rows
// mark result 0, and the rows that use a held factor mark argument 0. call_narrow reads a marked
// int32 buffer as tokens of shape [..., 4] and refuses any other last dimension. An unmarked int32
// argument reaches the double handler as it is. An unmarked int32 result is treated as a status:
// it is widened to int64 scratch and narrowed back. For example, in X(lu_solve_factor, 0b1, 0b0),
// argument 0 of shape (3, 4) reaches velmora_lu_solve_factor as a (3, 2) int64 array.
#define VELMORA_NARROW_HANDLERS(X)                                               \
  /* velmora_cpp's handlers */                                                   \
  X(solve, 0b0, 0b0)                                                             \
  X(solve_batched, 0b0, 0b0)                                                     \
  X(logdet, 0b0, 0b0)                                                            \
  X(selinv, 0b0, 0b0)                                                            \
  X(updown_solve, 0b0, 0b0)                                                      \
  X(factor_solve, 0b0, 0b0)                                                      \
  X(factor_solve_batched, 0b0, 0b0)                                              \
  X(factor, 0b0, 0b1)                                                            \
  X(solve_factor, 0b1, 0b0)                                                      \
  X(solve_factor_batched, 0b1, 0b0)                                              \
  X(logdet_factor, 0b1, 0b0)                                                     \
  X(logdet_factor_batched, 0b1, 0b0)                                             \
  X(lu_solve, 0b0, 0b0)                                                          \
  X(lu_solve_batched, 0b0, 0b0)                                                  \
  X(lu_factor, 0b0, 0b1)                                                         \
  X(lu_solve_factor, 0b1, 0b0)                                                   \
  X(lu_solve_factor_batched, 0b1, 0b0)                                           \
  X(lu_logdet, 0b0, 0b0)                                                         \
  X(lu_logdet_batched, 0b0, 0b0)                                                 \
  X(lu_logdet_factor, 0b1, 0b0)                                                  \
  X(lu_logdet_factor_batched, 0b1, 0b0)                                          \
  /* velmora._native's handlers */                                               \
  X(logdet_selinv, 0b0, 0b0)                                                     \
  X(lu_refined_solve, 0b0, 0b0)                                                  \
  X(lu_refined_solve_batched, 0b0, 0b0)                                          \
  X(lu_refined_solve_factor, 0b1, 0b0)                                           \
  X(lu_refined_solve_factor_batched, 0b1, 0b0)                                   \
  X(lu_rcond, 0b0, 0b0)                                                          \
  X(lu_rcond_factor, 0b1, 0b0)                                                   \
  X(complex_lu_solve, 0b0, 0b0)                                                  \
  X(complex_lu_solve_batched, 0b0, 0b0)                                          \
  X(complex_lu_logdet, 0b0, 0b0)                                                 \
  X(complex_lu_logdet_batched, 0b0, 0b0)                                         \
  X(complex_lu_factor, 0b0, 0b1)                                                 \
  X(complex_lu_solve_factor, 0b1, 0b0)                                           \
  X(complex_lu_solve_factor_batched, 0b1, 0b0)                                   \
  X(complex_lu_logdet_factor, 0b1, 0b0)                                          \
  X(complex_lu_logdet_factor_batched, 0b1, 0b0)                                  \
  X(complex_lu_refined_solve, 0b0, 0b0)                                          \
  X(complex_lu_refined_solve_batched, 0b0, 0b0)                                  \
  X(complex_lu_refined_solve_factor, 0b1, 0b0)                                   \
  X(complex_lu_refined_solve_factor_batched, 0b1, 0b0)                           \
  X(complex_chol_solve, 0b0, 0b0)                                                \
  X(complex_chol_solve_batched, 0b0, 0b0)                                        \
  X(complex_chol_logdet, 0b0, 0b0)                                               \
  X(complex_chol_logdet_batched, 0b0, 0b0)                                       \
  X(complex_chol_logdet_selinv, 0b0, 0b0)                                        \
  X(complex_chol_factor, 0b0, 0b1)                                               \
  X(complex_chol_solve_factor, 0b1, 0b0)                                         \
  X(complex_chol_solve_factor_batched, 0b1, 0b0)                                 \
  X(complex_chol_logdet_factor, 0b1, 0b0)                                        \
  X(complex_chol_logdet_factor_batched, 0b1, 0b0)                                \
  X(lu_factor_status, 0b0, 0b1)                                                  \
  X(lu_solve_status, 0b0, 0b0)                                                   \
  X(lu_solve_factor_status, 0b1, 0b0)                                            \
  X(lu_logdet_status, 0b0, 0b0)                                                  \
  X(lu_logdet_factor_status, 0b1, 0b0)                                           \
  X(complex_lu_factor_status, 0b0, 0b1)                                          \
  X(complex_lu_solve_status, 0b0, 0b0)                                           \
  X(complex_lu_solve_factor_status, 0b1, 0b0)                                    \
  X(complex_lu_logdet_status, 0b0, 0b0)                                          \
  X(complex_lu_logdet_factor_status, 0b1, 0b0)                                   \
  X(chol_factor_status, 0b0, 0b1)                                                \
  X(chol_solve_status, 0b0, 0b0)                                                 \
  X(chol_solve_factor_status, 0b1, 0b0)                                          \
  X(chol_logdet_status, 0b0, 0b0)                                                \
  X(chol_logdet_factor_status, 0b1, 0b0)                                         \
  X(complex_chol_factor_status, 0b0, 0b1)                                        \
  X(complex_chol_solve_status, 0b0, 0b0)                                         \
  X(complex_chol_solve_factor_status, 0b1, 0b0)                                  \
  X(complex_chol_logdet_status, 0b0, 0b0)                                        \
  X(complex_chol_logdet_factor_status, 0b1, 0b0)

// The masks are ignored here. Each row yields one declaration of velmora_<name>_f32 with the XLA
// FFI handler signature: it takes the call frame and returns an error pointer, null on success.
// The defining macro is where the masks become the NarrowRoles passed to call_narrow.
#define VELMORA_DECLARE_NARROW_ENTRY(name, token_args, token_rets) \
  XLA_FFI_Error* velmora_##name##_f32(XLA_FFI_CallFrame* frame);

extern "C" {
// Inside extern "C" the names are unmangled. Each declaration therefore matches the extern "C"
// definition of the same name and can be looked up by that plain name.
VELMORA_NARROW_HANDLERS(VELMORA_DECLARE_NARROW_ENTRY)
}
