// Every XLA FFI handler of the extension modules, one row each:
// X(name, token arguments, token results), the masks marking the operand and
// result positions that hold factor tokens (bit i: argument or result i),
// which the handler's narrow variant (float32/complex64 values, int32[..., 4]
// tokens; ffi/narrow_values.h) needs to know. The rows
// generate the C entry points' declarations (below), the modules'
// registrations (module/module.cc registers the CPP rows as
// "<name>_f64_capsule" in this order, native/module.cc the NATIVE rows as
// "<name>_capsule", and the optional distributed module,
// distributed/module/module.cc, the DIST rows as "<name>_capsule") and the table the Python package reads to know which
// handlers exist (velmora._native.HANDLERS). Adding a handler is one row here
// and its body, defined with VELMORA_FFI_ENTRY(velmora_<name>, ...); the
// narrow variant velmora_<name>_f32 comes with the row (ffi/narrow_entries.cc)
// and velmora._native registers it as "<name>_f32_capsule". The DIST rows'
// bodies are compiled only into the distributed module, built when MPI and
// MUMPS are found; they have no narrow variants yet.
//
// velmora_cpp's rows are fixed: exactly these 21, in this order, with their
// locking (each LU one holds klu_numeric_mutex for its whole body,
// lu/workspace.h). The NATIVE rows lu_parallel_* are velmora._native's
// twins of velmora_cpp's real LU handlers, with the same calling shapes and
// answers, which lock only the pattern they use and so run beside calls on
// other patterns (and, for a batch, spread it over the worker pool).
#pragma once

#include "xla/ffi/api/c_api.h"

#define VELMORA_HANDLER_TABLE(CPP, NATIVE, DIST) \
  CPP(solve, 0b0, 0b0)                                                         \
  CPP(solve_batched, 0b0, 0b0)                                                 \
  CPP(logdet, 0b0, 0b0)                                                        \
  CPP(selinv, 0b0, 0b0)                                                        \
  CPP(updown_solve, 0b0, 0b0)                                                  \
  CPP(factor_solve, 0b0, 0b0)                                                  \
  CPP(factor_solve_batched, 0b0, 0b0)                                          \
  CPP(factor, 0b0, 0b1)                                                        \
  CPP(solve_factor, 0b1, 0b0)                                                  \
  CPP(solve_factor_batched, 0b1, 0b0)                                          \
  CPP(logdet_factor, 0b1, 0b0)                                                 \
  CPP(logdet_factor_batched, 0b1, 0b0)                                         \
  CPP(lu_solve, 0b0, 0b0)                                                      \
  CPP(lu_solve_batched, 0b0, 0b0)                                              \
  CPP(lu_factor, 0b0, 0b1)                                                     \
  CPP(lu_solve_factor, 0b1, 0b0)                                               \
  CPP(lu_solve_factor_batched, 0b1, 0b0)                                       \
  CPP(lu_logdet, 0b0, 0b0)                                                     \
  CPP(lu_logdet_batched, 0b0, 0b0)                                             \
  CPP(lu_logdet_factor, 0b1, 0b0)                                              \
  CPP(lu_logdet_factor_batched, 0b1, 0b0)                                      \
  NATIVE(logdet_selinv, 0b0, 0b0)                                              \
  NATIVE(lu_refined_solve, 0b0, 0b0)                                           \
  NATIVE(lu_refined_solve_batched, 0b0, 0b0)                                   \
  NATIVE(lu_refined_solve_factor, 0b1, 0b0)                                    \
  NATIVE(lu_refined_solve_factor_batched, 0b1, 0b0)                            \
  NATIVE(lu_rcond, 0b0, 0b0)                                                   \
  NATIVE(lu_rcond_factor, 0b1, 0b0)                                            \
  NATIVE(complex_lu_solve, 0b0, 0b0)                                           \
  NATIVE(complex_lu_solve_batched, 0b0, 0b0)                                   \
  NATIVE(complex_lu_logdet, 0b0, 0b0)                                          \
  NATIVE(complex_lu_logdet_batched, 0b0, 0b0)                                  \
  NATIVE(complex_lu_factor, 0b0, 0b1)                                          \
  NATIVE(complex_lu_solve_factor, 0b1, 0b0)                                    \
  NATIVE(complex_lu_solve_factor_batched, 0b1, 0b0)                            \
  NATIVE(complex_lu_logdet_factor, 0b1, 0b0)                                   \
  NATIVE(complex_lu_logdet_factor_batched, 0b1, 0b0)                           \
  NATIVE(complex_lu_refined_solve, 0b0, 0b0)                                   \
  NATIVE(complex_lu_refined_solve_batched, 0b0, 0b0)                           \
  NATIVE(complex_lu_refined_solve_factor, 0b1, 0b0)                            \
  NATIVE(complex_lu_refined_solve_factor_batched, 0b1, 0b0)                    \
  NATIVE(complex_chol_solve, 0b0, 0b0)                                         \
  NATIVE(complex_chol_solve_batched, 0b0, 0b0)                                 \
  NATIVE(complex_chol_logdet, 0b0, 0b0)                                        \
  NATIVE(complex_chol_logdet_batched, 0b0, 0b0)                                \
  NATIVE(complex_chol_logdet_selinv, 0b0, 0b0)                                 \
  NATIVE(complex_chol_factor, 0b0, 0b1)                                        \
  NATIVE(complex_chol_solve_factor, 0b1, 0b0)                                  \
  NATIVE(complex_chol_solve_factor_batched, 0b1, 0b0)                          \
  NATIVE(complex_chol_logdet_factor, 0b1, 0b0)                                 \
  NATIVE(complex_chol_logdet_factor_batched, 0b1, 0b0)                         \
  NATIVE(lu_factor_status, 0b0, 0b1)                                           \
  NATIVE(lu_solve_status, 0b0, 0b0)                                            \
  NATIVE(lu_solve_factor_status, 0b1, 0b0)                                     \
  NATIVE(lu_logdet_status, 0b0, 0b0)                                           \
  NATIVE(lu_logdet_factor_status, 0b1, 0b0)                                    \
  NATIVE(complex_lu_factor_status, 0b0, 0b1)                                   \
  NATIVE(complex_lu_solve_status, 0b0, 0b0)                                    \
  NATIVE(complex_lu_solve_factor_status, 0b1, 0b0)                             \
  NATIVE(complex_lu_logdet_status, 0b0, 0b0)                                   \
  NATIVE(complex_lu_logdet_factor_status, 0b1, 0b0)                            \
  NATIVE(chol_factor_status, 0b0, 0b1)                                         \
  NATIVE(chol_solve_status, 0b0, 0b0)                                          \
  NATIVE(chol_solve_factor_status, 0b1, 0b0)                                   \
  NATIVE(chol_logdet_status, 0b0, 0b0)                                         \
  NATIVE(chol_logdet_factor_status, 0b1, 0b0)                                  \
  NATIVE(complex_chol_factor_status, 0b0, 0b1)                                 \
  NATIVE(complex_chol_solve_status, 0b0, 0b0)                                  \
  NATIVE(complex_chol_solve_factor_status, 0b1, 0b0)                           \
  NATIVE(complex_chol_logdet_status, 0b0, 0b0)                                 \
  NATIVE(complex_chol_logdet_factor_status, 0b1, 0b0)                          \
  NATIVE(chol_solve_batched, 0b0, 0b0)                                         \
  NATIVE(chol_logdet_batched, 0b0, 0b0)                                        \
  NATIVE(logdet_selinv_batched, 0b0, 0b0)                                      \
  NATIVE(complex_chol_logdet_selinv_batched, 0b0, 0b0)                         \
  NATIVE(lu_parallel_logdet_batched, 0b0, 0b0)                                 \
  NATIVE(chol_solve, 0b0, 0b0)                                                 \
  NATIVE(chol_logdet, 0b0, 0b0)                                                \
  NATIVE(lu_parallel_logdet, 0b0, 0b0)                                         \
  NATIVE(lu_parallel_factor, 0b0, 0b1)                                         \
  NATIVE(lu_parallel_solve_factor, 0b1, 0b0)                                   \
  NATIVE(lu_parallel_solve_factor_batched, 0b1, 0b0)                           \
  NATIVE(lu_parallel_logdet_factor, 0b1, 0b0)                                  \
  NATIVE(lu_parallel_logdet_factor_batched, 0b1, 0b0)                          \
  DIST(dist_solve, 0b0, 0b0)                                                   \
  DIST(dist_logdet, 0b0, 0b0)                                                  \
  DIST(dist_factor, 0b0, 0b10)                                                 \
  DIST(dist_solve_factor, 0b10, 0b0)                                           \
  DIST(complex_dist_solve, 0b0, 0b0)                                           \
  DIST(complex_dist_logdet, 0b0, 0b0)                                          \
  DIST(complex_dist_factor, 0b0, 0b10)                                         \
  DIST(complex_dist_solve_factor, 0b10, 0b0)                                   \
  DIST(dist_logdet_grad, 0b0, 0b0)                                             \
  DIST(complex_dist_logdet_grad, 0b0, 0b0)                                     \
  DIST(dist_gather, 0b0, 0b0)                                                  \
  DIST(dist_scatter, 0b0, 0b0)                                                 \
  DIST(complex_dist_gather, 0b0, 0b0)                                          \
  DIST(complex_dist_scatter, 0b0, 0b0)                                         \
  DIST(dist_logdet_factor, 0b10, 0b0)                                          \
  DIST(complex_dist_logdet_factor, 0b10, 0b0)

// Each row declares the handler's entry point and its narrow variant.
#define VELMORA_DECLARE_ENTRY(name, token_args, token_rets)                   \
  XLA_FFI_Error* velmora_##name(XLA_FFI_CallFrame* frame);                     \
  XLA_FFI_Error* velmora_##name##_f32(XLA_FFI_CallFrame* frame);

#define VELMORA_DECLARE_DIST_ENTRY(name, token_args, token_rets) \
  XLA_FFI_Error* velmora_##name(XLA_FFI_CallFrame* frame);

extern "C" {
VELMORA_HANDLER_TABLE(VELMORA_DECLARE_ENTRY, VELMORA_DECLARE_ENTRY, VELMORA_DECLARE_DIST_ENTRY)
}
