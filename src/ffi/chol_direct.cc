// Cholesky handlers that factorize from coordinates and answer in one call:
// solve, solve_batched, logdet.
#include <mutex>
#include <vector>

#include "cholesky/pattern.h"
#include "cholesky/workspace.h"
#include "ffi/chol_steps.h"
#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"

namespace velmora {
namespace {

ffi::Error solve_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer b, F64Result x,
                      int64_t mode) {
  const int64_t rank = rank_of(b);
  if (rank != 1 && rank != 2) return invalid("velmora: b must be 1D or 2D");
  const int64_t n = dim(b, 0);
  const int64_t nrhs = rank == 2 ? dim(b, 1) : 1;
  const int64_t nnz = element_count(Ai);
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora: Ai, Aj, Ax must have the same length");
  }
  if (!valid_solve_mode(mode)) return invalid("velmora: invalid solve mode");
  if (!holds(x, element_count(b))) return invalid("velmora: result x must have the shape of b");

  std::lock_guard<std::mutex> lock(chol_mutex);
  start_workspace();
  CholPattern* pattern = nullptr;
  if (ffi::Error e = factorized_pattern(Ai, Aj, Ax, n, pattern); e.failure()) return e;
  std::vector<double> scratch;
  return to_ffi(solve_with_factor(pattern, pattern->L, static_cast<int>(mode), b.typed_data(), n,
                                  nrhs, x->typed_data(), scratch));
}

ffi::Error solve_batched_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer b, F64Result x,
                              int64_t mode) {
  const int64_t rank = rank_of(b);
  if (rank != 2 && rank != 3) return invalid("velmora: batched b must be 2D or 3D");
  const int64_t batch = dim(b, 0), n = dim(b, 1), nrhs = rank == 3 ? dim(b, 2) : 1;
  const int64_t nnz = element_count(Ai);
  if (rank_of(Ax) != 2 || dim(Ax, 0) != batch || dim(Ax, 1) != nnz) {
    return invalid("velmora: batched Ax must have shape (batch, nnz) matching b");
  }
  if (element_count(Aj) != nnz) return invalid("velmora: Ai, Aj must have the same length");
  if (!valid_solve_mode(mode)) return invalid("velmora: invalid solve mode");
  if (!holds(x, element_count(b))) return invalid("velmora: result x must have the shape of b");

  std::lock_guard<std::mutex> lock(chol_mutex);
  start_workspace();
  CholPattern* pattern = nullptr;
  if (ffi::Error e = pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::vector<double> scratch;
  const int64_t block = n * nrhs;
  for (int64_t k = 0; k < batch; ++k) {
    if (ffi::Error e = factorize_step(pattern, Ax.typed_data() + k * nnz, nnz); e.failure()) return e;
    Error e = solve_with_factor(pattern, pattern->L, static_cast<int>(mode),
                                b.typed_data() + k * block, n, nrhs,
                                x->typed_data() + k * block, scratch);
    if (!e.ok()) return to_ffi(std::move(e));
  }
  return ffi::Error::Success();
}

ffi::Error logdet_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Result logdet, int64_t n) {
  const int64_t nnz = element_count(Ai);
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora: Ai, Aj, Ax must have the same length");
  }
  if (!holds(logdet, 1)) return invalid("velmora: result logdet must hold one element");

  std::lock_guard<std::mutex> lock(chol_mutex);
  start_workspace();
  CholPattern* pattern = nullptr;
  if (ffi::Error e = factorized_pattern(Ai, Aj, Ax, n, pattern); e.failure()) return e;
  logdet->typed_data()[0] = pattern->logdet;
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

VELMORA_FFI_ENTRY(velmora_solve, VELMORA_BIND_MATRIX_RHS("mode"), velmora::solve_body)
VELMORA_FFI_ENTRY(velmora_solve_batched, VELMORA_BIND_MATRIX_RHS("mode"),
                  velmora::solve_batched_body)
VELMORA_FFI_ENTRY(velmora_logdet, VELMORA_BIND_MATRIX_REAL("n"), velmora::logdet_body)
