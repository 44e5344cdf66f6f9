// Refined LU solves from coordinates: lu_refined_solve and its batched form.
// Each returns x and an info array [backward error, refinement steps] per
// solve. New values of a pattern already seen take the refactorization fast
// path (lu/refactor.cc).
#include <mutex>
#include <string>

#include "ffi/ffi_helpers.h"
#include "lu/refine.h"
#include "native/handlers.h"

namespace velmora {
namespace {

// The pattern step of ffi/lu_steps.h, through the thread's remembered pattern.
ffi::Error remembered_pattern_step(const I32Buffer& Ai, const I32Buffer& Aj, int64_t nnz,
                                   int64_t n, std::shared_ptr<KluPattern>& pattern) {
  // Refills the pattern pointer from the coordinates. A null result turns the text that
  // klu_find_pattern_remembered wrote into an invalid-argument error.
  std::string error;
  pattern = klu_find_pattern_remembered(Ai.typed_data(), Aj.typed_data(), nnz, n, error);
  return pattern ? ffi::Error::Success() : invalid(std::move(error));
}

// Same layout as the complex handlers: the backward error first, then the step count as a double.
inline void write_info(double* info, const RefineReport& r) {
  info[0] = r.backward_error;
  info[1] = static_cast<double>(r.steps);
}

ffi::Error lu_refined_solve_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer b,
                                 F64Result x, F64Result info, int64_t trans, int64_t max_steps) {
  const int64_t rank = rank_of(b);
  if (rank != 1 && rank != 2) return invalid("velmora(klu): b must be 1D or 2D");
  // n comes from b, not from the coordinates. A 2D b of shape (n, nrhs) solves nrhs columns at
  // once.
  const int64_t n = dim(b, 0), nrhs = rank == 2 ? dim(b, 1) : 1;
  const int64_t nnz = element_count(Ai);
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora(klu): Ai, Aj, Ax must have the same length");
  }
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }
  if (!holds(info, 2)) return invalid("velmora(klu): result info must hold two elements");
  // Zero steps is allowed; only negative values are refused.
  if (max_steps < 0) return invalid("velmora(klu): max_steps must be >= 0");

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = remembered_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  // Taken only after the lookup succeeds, and held through the fast solve, which may refactor the
  // pattern with the new values.
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  RefineReport report;
  // Any nonzero trans selects the transposed solve because it is passed on as a bool; unlike the
  // complex handlers, no value of trans is refused.
  Error e = klu_fast_solve(pattern, Ax.typed_data(), nnz, trans != 0, b.typed_data(), n, nrhs,
                           max_steps, x->typed_data(), report);
  if (!e.ok()) return to_ffi(std::move(e));
  // info is written only after the solve has succeeded.
  write_info(info->typed_data(), report);
  return ffi::Error::Success();
}

ffi::Error lu_refined_solve_batched_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer b,
                                         F64Result x, F64Result info, int64_t trans,
                                         int64_t max_steps) {
  const int64_t rank = rank_of(b);
  if (rank != 2 && rank != 3) return invalid("velmora(klu): batched b must be 2D or 3D");
  const int64_t batch = dim(b, 0), n = dim(b, 1), nrhs = rank == 3 ? dim(b, 2) : 1;
  const int64_t nnz = element_count(Ai);
  // All entries share Ai and Aj, so Ax must be (batch, nnz). With batch 2 and nnz 7, entry 1's
  // values start at Ax + 7.
  if (rank_of(Ax) != 2 || dim(Ax, 0) != batch || dim(Ax, 1) != nnz) {
    return invalid("velmora(klu): batched Ax must have shape (batch, nnz) matching b");
  }
  if (element_count(Aj) != nnz) return invalid("velmora(klu): Ai, Aj must have the same length");
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }
  if (!holds(info, 2 * batch)) return invalid("velmora(klu): result info must be (batch, 2)");
  if (max_steps < 0) return invalid("velmora(klu): max_steps must be >= 0");

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = remembered_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  // The offset of each entry in b and x; for example n = 3 and nrhs = 1 give a block of 3.
  const int64_t block = n * nrhs;
  // Entries run one after another under the same lock, each with its own report and its own values
  // on the one pattern. The first failure returns at once and leaves the later entries unwritten.
  for (int64_t i = 0; i < batch; ++i) {
    RefineReport report;
    Error e = klu_fast_solve(pattern, Ax.typed_data() + i * nnz, nnz, trans != 0,
                             b.typed_data() + i * block, n, nrhs, max_steps,
                             x->typed_data() + i * block, report);
    if (!e.ok()) return to_ffi(std::move(e));
    write_info(info->typed_data() + 2 * i, report);
  }
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

// Decoded in the listed order, which matches both bodies' parameters; trans and max_steps are
// named attributes.
#define VELMORA_BIND_REFINED_MATRIX_RHS()                                        \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<::velmora::F64Buffer>() /*Ax*/                                        \
      .Arg<::velmora::F64Buffer>() /*b*/                                         \
      .Ret<::velmora::F64Buffer>() /*x*/                                         \
      .Ret<::velmora::F64Buffer>() /*info*/                                      \
      .Attr<int64_t>("trans")                                                    \
      .Attr<int64_t>("max_steps")

// Both entries share one binding, so only the body's shape checks tell a plain call from a batched
// one.
VELMORA_FFI_ENTRY(velmora_lu_refined_solve, VELMORA_BIND_REFINED_MATRIX_RHS(),
                  velmora::lu_refined_solve_body)
VELMORA_FFI_ENTRY(velmora_lu_refined_solve_batched, VELMORA_BIND_REFINED_MATRIX_RHS(),
                  velmora::lu_refined_solve_batched_body)
