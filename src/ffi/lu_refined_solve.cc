// Refined LU solves from coordinates, real and complex:
// lu_refined_solve(_batched) and complex_lu_refined_solve(_batched). Each
// returns x and an info array [backward error, refinement steps] per solve
// (with max_steps = 0 and measure = 0, KLU's answer unmeasured: the plain
// solves of the Python layer, which need no hashing of coordinates or values).
// New values of a pattern already seen take the refactorization fast path
// (lu/refactor.cc).
#include <mutex>
#include <string>

#include "ffi/handlers.h"
#include "ffi/refined_values.h"

namespace velmora {
namespace {

// The pattern step of ffi/lu_steps.h, through the thread's remembered pattern.
ffi::Error remembered_pattern_step(const I32Buffer& Ai, const I32Buffer& Aj, int64_t nnz,
                                   int64_t n, std::shared_ptr<KluPattern>& pattern) {
  std::string error;
  pattern = klu_find_pattern_remembered(Ai.typed_data(), Aj.typed_data(), nnz, n, error);
  return pattern ? ffi::Error::Success() : invalid(std::move(error));
}

// Requires klu_numeric_mutex. One refined solve of the matrix with values Ax.
template <typename T>
ffi::Error matrix_refined_solve(std::shared_ptr<KluPattern>& pattern, const T* Ax, int64_t nnz,
                                int64_t trans, const T* b, int64_t n, int64_t nrhs,
                                int64_t max_steps, bool measure, T* x, double* info) {
  RefineReport report;
  Error e = RefinedValues<T>::fast_solve(pattern, Ax, nnz, trans, b, n, nrhs, max_steps, measure,
                                         x, report);
  if (!e.ok()) return to_ffi(std::move(e));
  write_refine_info(info, report);
  return ffi::Error::Success();
}

template <typename T>
ffi::Error refined_solve_body(I32Buffer Ai, I32Buffer Aj, typename RefinedValues<T>::Buffer Ax,
                              typename RefinedValues<T>::Buffer b,
                              typename RefinedValues<T>::Result x, F64Result info, int64_t trans,
                              int64_t max_steps, int64_t measure) {
  using V = RefinedValues<T>;
  const int64_t rank = rank_of(b);
  if (rank != 1 && rank != 2) return invalid("velmora(klu): b must be 1D or 2D");
  const int64_t n = dim(b, 0), nrhs = rank == 2 ? dim(b, 1) : 1;
  const int64_t nnz = element_count(Ai);
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora(klu): Ai, Aj, Ax must have the same length");
  }
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }
  if (!holds(info, 2)) return invalid("velmora(klu): result info must hold two elements");
  if (ffi::Error e = check_refine_attrs<T>(trans, max_steps); e.failure()) return e;
  if (ffi::Error e = check_measure_attr(measure); e.failure()) return e;

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = remembered_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  return matrix_refined_solve(pattern, V::data(Ax), nnz, trans, V::data(b), n, nrhs, max_steps,
                              measure != 0, V::data(x), info->typed_data());
}

template <typename T>
ffi::Error refined_solve_batched_body(I32Buffer Ai, I32Buffer Aj,
                                      typename RefinedValues<T>::Buffer Ax,
                                      typename RefinedValues<T>::Buffer b,
                                      typename RefinedValues<T>::Result x, F64Result info,
                                      int64_t trans, int64_t max_steps, int64_t measure) {
  using V = RefinedValues<T>;
  const int64_t rank = rank_of(b);
  if (rank != 2 && rank != 3) return invalid("velmora(klu): batched b must be 2D or 3D");
  const int64_t batch = dim(b, 0), n = dim(b, 1), nrhs = rank == 3 ? dim(b, 2) : 1;
  const int64_t nnz = element_count(Ai);
  if (rank_of(Ax) != 2 || dim(Ax, 0) != batch || dim(Ax, 1) != nnz) {
    return invalid("velmora(klu): batched Ax must have shape (batch, nnz) matching b");
  }
  if (element_count(Aj) != nnz) return invalid("velmora(klu): Ai, Aj must have the same length");
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }
  if (!holds(info, 2 * batch)) return invalid("velmora(klu): result info must be (batch, 2)");
  if (ffi::Error e = check_refine_attrs<T>(trans, max_steps); e.failure()) return e;
  if (ffi::Error e = check_measure_attr(measure); e.failure()) return e;

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = remembered_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  const int64_t block = n * nrhs;
  for (int64_t i = 0; i < batch; ++i) {
    ffi::Error e = matrix_refined_solve(pattern, V::data(Ax) + i * nnz, nnz, trans,
                                        V::data(b) + i * block, n, nrhs, max_steps, measure != 0,
                                        V::data(x) + i * block, info->typed_data() + 2 * i);
    if (e.failure()) return e;
  }
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

#define VELMORA_BIND_REFINED_MATRIX_RHS(Values)                                  \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<::velmora::Values>() /*Ax*/                                           \
      .Arg<::velmora::Values>() /*b*/                                            \
      .Ret<::velmora::Values>() /*x*/                                            \
      .Ret<::velmora::F64Buffer>() /*info*/                                      \
      .Attr<int64_t>("trans")                                                    \
      .Attr<int64_t>("max_steps")                                                \
      .Attr<int64_t>("measure")

VELMORA_FFI_ENTRY(velmora_lu_refined_solve, VELMORA_BIND_REFINED_MATRIX_RHS(F64Buffer),
                  velmora::refined_solve_body<double>)
VELMORA_FFI_ENTRY(velmora_lu_refined_solve_batched, VELMORA_BIND_REFINED_MATRIX_RHS(F64Buffer),
                  velmora::refined_solve_batched_body<double>)
VELMORA_FFI_ENTRY(velmora_complex_lu_refined_solve, VELMORA_BIND_REFINED_MATRIX_RHS(C128Buffer),
                  velmora::refined_solve_body<velmora::complex128>)
VELMORA_FFI_ENTRY(velmora_complex_lu_refined_solve_batched,
                  VELMORA_BIND_REFINED_MATRIX_RHS(C128Buffer),
                  velmora::refined_solve_batched_body<velmora::complex128>)
