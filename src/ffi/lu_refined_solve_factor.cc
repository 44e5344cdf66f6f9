// Refined LU solves with held factors, for either value type:
// lu_refined_solve_factor(_batched) for tokens of either module's lu_factor
// and complex_lu_refined_solve_factor(_batched) for complex ones. The held
// factorization keeps the values it was computed from, which the residuals
// need. Each returns x and [backward error, refinement steps] per solve.
#include <memory>
#include <vector>

#include "ffi/handlers.h"
#include "ffi/lu_refine_checks.h"

namespace velmora {
namespace {

// One token and b of one matrix, or (batched) a shared token or one per
// entry; a shared token is resolved for every entry.
template <typename T, bool kBatched>
ffi::Error lu_refined_solve_factor_body(I64Buffer token, ValueBuffer<T> b, ValueResult<T> x,
                                        F64Result info, int64_t trans, int64_t max_steps) {
  RhsShape rhs;
  bool per_entry = false;
  if (ffi::Error e = check_token_solve_operands(kKluPrefix, token, b, x, kBatched, nullptr, rhs,
                                                per_entry);
      e.failure()) {
    return e;
  }
  if (ffi::Error e = check_refine_info(info, kBatched, rhs.batch); e.failure()) return e;
  if (ffi::Error e = check_refine_attrs<T>(trans, max_steps); e.failure()) return e;

  const std::vector<int64_t> words = token_words(token);
  const int64_t block = rhs.block();
  return for_each_held<T>(words, per_entry, rhs.batch, [&](int64_t i, KluHeldUse<T>& held) {
    if (ffi::Error e = check_factor_rows(*held.pattern, rhs.n); e.failure()) return e;
    RefineReport report;
    Error e = lu_refined_solve(*held.pattern, *held.numeric, lu_transpose<T>(trans),
                               b.typed_data() + i * block, rhs.n, rhs.nrhs, max_steps,
                               /*measure=*/true, x->typed_data() + i * block, report);
    if (!e.ok()) return to_ffi(std::move(e));
    write_refine_info(info->typed_data() + 2 * i, report);
    return ffi::Error::Success();
  });
}

}  // namespace
}  // namespace velmora

#define VELMORA_LU_REFINED_SOLVE_FACTOR_ENTRY(entry, T, kBatched)                            \
  VELMORA_FFI_ENTRY(entry, VELMORA_BIND_REFINED_TOKEN_RHS(::velmora::ValueBuffer<T>),        \
                    (velmora::lu_refined_solve_factor_body<T, kBatched>))

VELMORA_LU_REFINED_SOLVE_FACTOR_ENTRY(velmora_lu_refined_solve_factor, double, false)
VELMORA_LU_REFINED_SOLVE_FACTOR_ENTRY(velmora_lu_refined_solve_factor_batched, double, true)
VELMORA_LU_REFINED_SOLVE_FACTOR_ENTRY(velmora_complex_lu_refined_solve_factor, velmora::complex128,
                                      false)
VELMORA_LU_REFINED_SOLVE_FACTOR_ENTRY(velmora_complex_lu_refined_solve_factor_batched,
                                      velmora::complex128, true)
