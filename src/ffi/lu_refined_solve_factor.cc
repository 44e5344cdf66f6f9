// Refined LU solves with held factors, real and complex:
// lu_refined_solve_factor(_batched) for tokens of either module's lu_factor
// and complex_lu_refined_solve_factor(_batched) for complex ones. The held
// factorization keeps the values it was computed from, which the residuals
// need. Each returns x and [backward error, refinement steps] per solve.
#include <mutex>
#include <string>

#include "ffi/handlers.h"
#include "ffi/refined_values.h"

namespace velmora {
namespace {

// Requires klu_numeric_mutex. Solves with the held factor named by `id`;
// the report goes to info[0..1].
template <typename T>
ffi::Error held_refined_solve(int64_t id, int64_t trans, const T* b, int64_t n, int64_t nrhs,
                              int64_t max_steps, T* x, double* info) {
  using V = RefinedValues<T>;
  std::string error;
  auto held = V::find_held(id, error);
  if (!held) return invalid(error);
  if (n != held->pattern->n) return invalid(V::rows_mismatch(n, held->pattern->n));
  RefineReport report;
  Error e = klu_refined_solve(*held->pattern, *held->numeric, V::transpose(trans), b, n, nrhs,
                              max_steps, /*measure=*/true, x, report);
  if (!e.ok()) return to_ffi(std::move(e));
  write_refine_info(info, report);
  return ffi::Error::Success();
}

template <typename T>
ffi::Error refined_solve_factor_body(I64Buffer token, typename RefinedValues<T>::Buffer b,
                                     typename RefinedValues<T>::Result x, F64Result info,
                                     int64_t trans, int64_t max_steps) {
  using V = RefinedValues<T>;
  const int64_t rank = rank_of(b);
  if (rank != 1 && rank != 2) return invalid("velmora(klu): b must be 1D or 2D");
  const int64_t n = dim(b, 0), nrhs = rank == 2 ? dim(b, 1) : 1;
  if (!is_single_token(token)) return invalid("velmora(klu): factor token must be int64[2]");
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }
  if (!holds(info, 2)) return invalid("velmora(klu): result info must hold two elements");
  if (ffi::Error e = check_refine_attrs<T>(trans, max_steps); e.failure()) return e;

  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  return held_refined_solve(token.typed_data()[0], trans, V::data(b), n, nrhs, max_steps,
                            V::data(x), info->typed_data());
}

template <typename T>
ffi::Error refined_solve_factor_batched_body(I64Buffer token, typename RefinedValues<T>::Buffer b,
                                             typename RefinedValues<T>::Result x, F64Result info,
                                             int64_t trans, int64_t max_steps) {
  using V = RefinedValues<T>;
  const int64_t rank = rank_of(b);
  if (rank != 2 && rank != 3) return invalid("velmora(klu): batched b must be 2D or 3D");
  const int64_t batch = dim(b, 0), n = dim(b, 1), nrhs = rank == 3 ? dim(b, 2) : 1;
  const int64_t trank = rank_of(token);
  const bool per_entry = trank == 2 && dim(token, 0) == batch && dim(token, 1) == 2;
  const bool shared = trank == 1 && dim(token, 0) == 2;
  if (!per_entry && !shared) {
    return invalid("velmora(klu): token must be int64[2] or (batch, 2) matching b");
  }
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }
  if (!holds(info, 2 * batch)) return invalid("velmora(klu): result info must be (batch, 2)");
  if (ffi::Error e = check_refine_attrs<T>(trans, max_steps); e.failure()) return e;

  const int64_t* t = token.typed_data();
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  const int64_t block = n * nrhs;
  for (int64_t i = 0; i < batch; ++i) {
    ffi::Error e = held_refined_solve(t[per_entry ? 2 * i : 0], trans, V::data(b) + i * block, n,
                                      nrhs, max_steps, V::data(x) + i * block,
                                      info->typed_data() + 2 * i);
    if (e.failure()) return e;
  }
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

#define VELMORA_BIND_REFINED_TOKEN_RHS(Values)                                   \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I64Buffer>() /*token*/                                     \
      .Arg<::velmora::Values>() /*b*/                                            \
      .Ret<::velmora::Values>() /*x*/                                            \
      .Ret<::velmora::F64Buffer>() /*info*/                                      \
      .Attr<int64_t>("trans")                                                    \
      .Attr<int64_t>("max_steps")

VELMORA_FFI_ENTRY(velmora_lu_refined_solve_factor, VELMORA_BIND_REFINED_TOKEN_RHS(F64Buffer),
                  velmora::refined_solve_factor_body<double>)
VELMORA_FFI_ENTRY(velmora_lu_refined_solve_factor_batched,
                  VELMORA_BIND_REFINED_TOKEN_RHS(F64Buffer),
                  velmora::refined_solve_factor_batched_body<double>)
VELMORA_FFI_ENTRY(velmora_complex_lu_refined_solve_factor,
                  VELMORA_BIND_REFINED_TOKEN_RHS(C128Buffer),
                  velmora::refined_solve_factor_body<velmora::complex128>)
VELMORA_FFI_ENTRY(velmora_complex_lu_refined_solve_factor_batched,
                  VELMORA_BIND_REFINED_TOKEN_RHS(C128Buffer),
                  velmora::refined_solve_factor_batched_body<velmora::complex128>)
