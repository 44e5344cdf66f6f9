// Refined LU solves from coordinates, for either value type:
// lu_refined_solve(_batched) and complex_lu_refined_solve(_batched). Each
// returns x and an info array [backward error, refinement steps] per solve
// (with max_steps = 0 and measure = 0, KLU's answer unmeasured: the plain
// solves of the Python layer, which need no hashing of coordinates or values).
// A single solve asked to reuse pivots (reuse_pivots = 1) takes the
// refactorization fast path (lu/refactor.cc) for new values of a pattern
// already seen; otherwise it, too, is solved with KLU's own factorization
// of its values, so its answer does not depend on what was solved before.
// A batch never reuses pivots: which
// pivots the fast path reuses for an element depends on the elements before
// it, so a batch's answers would depend on their order and on how they were
// split over threads. Each element of a batch is solved, and refined, with
// KLU's own factorization of its values (the pattern's ring cache or a new
// klu_factor), on the worker pool (lu/batch.h): the same bits with any
// number of threads, and the same bits as the single solve of the first
// values of a pattern.
#include <memory>
#include <string>

#include "ffi/handlers.h"
#include "ffi/lu_refine_checks.h"
#include "lu/batch.h"

namespace velmora {
namespace {

// The pattern step of ffi/lu_steps.h, through the thread's remembered
// pattern: the record found, then locked.
ffi::Error remembered_pattern_step(const I32Buffer& Ai, const I32Buffer& Aj, int64_t nnz,
                                   int64_t n, KluPatternUse& pattern) {
  std::string error;
  std::shared_ptr<KluPattern> record =
      klu_find_pattern_remembered(Ai.typed_data(), Aj.typed_data(), nnz, n, error);
  if (!record) return invalid(std::move(error));
  pattern = KluPatternUse(std::move(record));
  return ffi::Error::Success();
}

// One matrix and its b, or (batched) Ax and b of a batch over one pattern.
template <typename T, bool kBatched>
ffi::Error lu_refined_solve_body(I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax, ValueBuffer<T> b,
                                 ValueResult<T> x, F64Result info, int64_t trans,
                                 int64_t max_steps, int64_t measure, int64_t reuse_pivots) {
  RhsShape rhs;
  int64_t nnz = 0;
  if (ffi::Error e = check_solve_operands(kKluPrefix, Ai, Aj, Ax, b, x, kBatched, nullptr, rhs, nnz);
      e.failure()) {
    return e;
  }
  if (ffi::Error e = check_refine_info(info, kBatched, rhs.batch); e.failure()) return e;
  if (ffi::Error e = check_refine_attrs<T>(trans, max_steps); e.failure()) return e;
  if (ffi::Error e = check_flag_attr("measure", measure); e.failure()) return e;
  if (ffi::Error e = check_flag_attr("reuse_pivots", reuse_pivots); e.failure()) return e;

  // velmora._native's only: the pattern's lock is the body's only lock.
  KluPatternUse pattern;
  if (ffi::Error e = remembered_pattern_step(Ai, Aj, nnz, rhs.n, pattern); e.failure()) return e;
  const KluTranspose op = lu_transpose<T>(trans);
  if constexpr (!kBatched) {
    RefineReport report;
    Error e = lu_fast_solve(pattern.record(), Ax.typed_data(), nnz, op, b.typed_data(), rhs.n,
                            rhs.nrhs, max_steps, measure != 0, reuse_pivots != 0,
                            x->typed_data(), report);
    if (!e.ok()) return to_ffi(std::move(e));
    write_refine_info(info->typed_data(), report);
    return ffi::Error::Success();
  } else {
    const int64_t block = rhs.block();
    return to_ffi(lu_for_each_factorization<T>(
        pattern.record(), Ax.typed_data(), nnz, rhs.batch, lu_batch_workers(LuBatch::kParallel),
        [&](int64_t i, KluNumericHolder<T>& holder) {
          RefineReport report;
          Error e = lu_refined_solve(*pattern, holder, op, b.typed_data() + i * block, rhs.n,
                                     rhs.nrhs, max_steps, measure != 0,
                                     x->typed_data() + i * block, report);
          if (e.ok()) write_refine_info(info->typed_data() + 2 * i, report);
          return e;
        }));
  }
}

}  // namespace
}  // namespace velmora

#define VELMORA_LU_REFINED_SOLVE_ENTRY(entry, T, kBatched)                                   \
  VELMORA_FFI_ENTRY(entry, VELMORA_BIND_REFINED_MATRIX_RHS(::velmora::ValueBuffer<T>),       \
                    (velmora::lu_refined_solve_body<T, kBatched>))

VELMORA_LU_REFINED_SOLVE_ENTRY(velmora_lu_refined_solve, double, false)
VELMORA_LU_REFINED_SOLVE_ENTRY(velmora_lu_refined_solve_batched, double, true)
VELMORA_LU_REFINED_SOLVE_ENTRY(velmora_complex_lu_refined_solve, velmora::complex128, false)
VELMORA_LU_REFINED_SOLVE_ENTRY(velmora_complex_lu_refined_solve_batched, velmora::complex128, true)
