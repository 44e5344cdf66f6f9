// velmora_cpp's 21 handlers, listed once. The list declares their C entry
// points (each defined with VELMORA_FFI_ENTRY in the file holding its body)
// and, in module/module.cc, registers one "<name>_f64_capsule" getter per
// handler in this order. XLA reaches the entry points only through those
// capsules.
#pragma once

#include "xla/ffi/api/c_api.h"

#define VELMORA_CPP_HANDLERS(X)                                                  \
  X(solve)                                                                       \
  X(solve_batched)                                                               \
  X(logdet)                                                                      \
  X(selinv)                                                                      \
  X(updown_solve)                                                                \
  X(factor_solve)                                                                \
  X(factor_solve_batched)                                                        \
  X(factor)                                                                      \
  X(solve_factor)                                                                \
  X(solve_factor_batched)                                                        \
  X(logdet_factor)                                                               \
  X(logdet_factor_batched)                                                       \
  X(lu_solve)                                                                    \
  X(lu_solve_batched)                                                            \
  X(lu_factor)                                                                   \
  X(lu_solve_factor)                                                             \
  X(lu_solve_factor_batched)                                                     \
  X(lu_logdet)                                                                   \
  X(lu_logdet_batched)                                                           \
  X(lu_logdet_factor)                                                            \
  X(lu_logdet_factor_batched)

#define VELMORA_DECLARE_ENTRY(name) XLA_FFI_Error* velmora_##name(XLA_FFI_CallFrame* frame);

extern "C" {
VELMORA_CPP_HANDLERS(VELMORA_DECLARE_ENTRY)
}
