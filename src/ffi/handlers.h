// Every XLA FFI handler of the extension modules, one row each. The rows
// generate the C entry points' declarations (below), the modules'
// registrations (module/module.cc registers the CPP rows as
// "<name>_f64_capsule" in this order, native/module.cc the NATIVE rows as
// "<name>_capsule", and the optional distributed module,
// distributed/module/module.cc, the DIST rows as "<name>_capsule") and the
// table the Python package reads to know which handlers exist
// (velmora._native.HANDLERS). The DIST rows' bodies are compiled only into
// the distributed module, built when MPI and MUMPS are found. Adding a handler is one row here
// and its body, defined with VELMORA_FFI_ENTRY(velmora_<name>, ...).
//
// velmora_cpp's rows are fixed: exactly these 21, in this order.
#pragma once

#include "xla/ffi/api/c_api.h"

#define VELMORA_HANDLER_TABLE(CPP, NATIVE, DIST) \
  CPP(solve)                                                                   \
  CPP(solve_batched)                                                           \
  CPP(logdet)                                                                  \
  CPP(selinv)                                                                  \
  CPP(updown_solve)                                                            \
  CPP(factor_solve)                                                            \
  CPP(factor_solve_batched)                                                    \
  CPP(factor)                                                                  \
  CPP(solve_factor)                                                            \
  CPP(solve_factor_batched)                                                    \
  CPP(logdet_factor)                                                           \
  CPP(logdet_factor_batched)                                                   \
  CPP(lu_solve)                                                                \
  CPP(lu_solve_batched)                                                        \
  CPP(lu_factor)                                                               \
  CPP(lu_solve_factor)                                                         \
  CPP(lu_solve_factor_batched)                                                 \
  CPP(lu_logdet)                                                               \
  CPP(lu_logdet_batched)                                                       \
  CPP(lu_logdet_factor)                                                        \
  CPP(lu_logdet_factor_batched)                                                \
  NATIVE(logdet_selinv)                                                        \
  NATIVE(lu_refined_solve)                                                     \
  NATIVE(lu_refined_solve_batched)                                             \
  NATIVE(lu_refined_solve_factor)                                              \
  NATIVE(lu_refined_solve_factor_batched)                                      \
  NATIVE(lu_rcond)                                                             \
  NATIVE(lu_rcond_factor)                                                      \
  NATIVE(complex_lu_solve)                                                     \
  NATIVE(complex_lu_solve_batched)                                             \
  NATIVE(complex_lu_logdet)                                                    \
  NATIVE(complex_lu_logdet_batched)                                            \
  NATIVE(complex_lu_factor)                                                    \
  NATIVE(complex_lu_solve_factor)                                              \
  NATIVE(complex_lu_solve_factor_batched)                                      \
  NATIVE(complex_lu_logdet_factor)                                             \
  NATIVE(complex_lu_logdet_factor_batched)                                     \
  NATIVE(complex_lu_refined_solve)                                             \
  NATIVE(complex_lu_refined_solve_batched)                                     \
  NATIVE(complex_lu_refined_solve_factor)                                      \
  NATIVE(complex_lu_refined_solve_factor_batched)                              \
  NATIVE(complex_chol_solve)                                                   \
  NATIVE(complex_chol_solve_batched)                                           \
  NATIVE(complex_chol_logdet)                                                  \
  NATIVE(complex_chol_logdet_batched)                                          \
  NATIVE(complex_chol_logdet_selinv)                                           \
  NATIVE(complex_chol_factor)                                                  \
  NATIVE(complex_chol_solve_factor)                                            \
  NATIVE(complex_chol_solve_factor_batched)                                    \
  NATIVE(complex_chol_logdet_factor)                                           \
  NATIVE(complex_chol_logdet_factor_batched)                                   \
  NATIVE(lu_factor_status)                                                     \
  NATIVE(lu_solve_status)                                                      \
  NATIVE(lu_solve_factor_status)                                               \
  NATIVE(lu_logdet_status)                                                     \
  NATIVE(lu_logdet_factor_status)                                              \
  NATIVE(complex_lu_factor_status)                                             \
  NATIVE(complex_lu_solve_status)                                              \
  NATIVE(complex_lu_solve_factor_status)                                       \
  NATIVE(complex_lu_logdet_status)                                             \
  NATIVE(complex_lu_logdet_factor_status)                                      \
  NATIVE(chol_factor_status)                                                   \
  NATIVE(chol_solve_status)                                                    \
  NATIVE(chol_solve_factor_status)                                             \
  NATIVE(chol_logdet_status)                                                   \
  NATIVE(chol_logdet_factor_status)                                            \
  NATIVE(complex_chol_factor_status)                                           \
  NATIVE(complex_chol_solve_status)                                            \
  NATIVE(complex_chol_solve_factor_status)                                     \
  NATIVE(complex_chol_logdet_status)                                           \
  NATIVE(complex_chol_logdet_factor_status)                                    \
  DIST(dist_solve)                                                             \
  DIST(dist_logdet)                                                            \
  DIST(dist_factor)                                                            \
  DIST(dist_solve_factor)                                                      \
  DIST(complex_dist_solve)                                                     \
  DIST(complex_dist_logdet)                                                    \
  DIST(complex_dist_factor)                                                    \
  DIST(complex_dist_solve_factor)                                              \
  DIST(dist_gather)                                                            \
  DIST(dist_scatter)                                                           \
  DIST(complex_dist_gather)                                                    \
  DIST(complex_dist_scatter)

#define VELMORA_DECLARE_ENTRY(name) XLA_FFI_Error* velmora_##name(XLA_FFI_CallFrame* frame);

extern "C" {
VELMORA_HANDLER_TABLE(VELMORA_DECLARE_ENTRY, VELMORA_DECLARE_ENTRY, VELMORA_DECLARE_ENTRY)
}
