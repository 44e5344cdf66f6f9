// LU handlers that factorize from coordinates and answer in one call:
// lu_solve, lu_solve_batched, lu_logdet, lu_logdet_batched.
#include <cmath>
#include <mutex>

#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"
#include "ffi/lu_steps.h"
#include "lu/pattern.h"

namespace velmora {
namespace {

ffi::Error lu_solve_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer b, F64Result x,
                         int64_t trans) {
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

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  std::shared_ptr<KluNumericHolder> holder;
  if (ffi::Error e = lu_factorize_step(pattern, Ax.typed_data(), nnz, holder); e.failure()) return e;
  return to_ffi(klu_solve_with(*pattern, holder->numeric, trans != 0, b.typed_data(), n, nrhs,
                               x->typed_data()));
}

ffi::Error lu_solve_batched_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer b,
                                 F64Result x, int64_t trans) {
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

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  const int64_t block = n * nrhs;
  for (int64_t i = 0; i < batch; ++i) {
    std::shared_ptr<KluNumericHolder> holder;
    if (ffi::Error e = lu_factorize_step(pattern, Ax.typed_data() + i * nnz, nnz, holder); e.failure()) return e;
    Error e = klu_solve_with(*pattern, holder->numeric, trans != 0, b.typed_data() + i * block, n,
                             nrhs, x->typed_data() + i * block);
    if (!e.ok()) return to_ffi(std::move(e));
  }
  return ffi::Error::Success();
}

ffi::Error lu_logdet_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Result logdet, int64_t n) {
  const int64_t nnz = element_count(Ai);
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora(klu): Ai, Aj, Ax must have the same length");
  }
  if (!holds(logdet, 1)) return invalid("velmora(klu): result logdet must hold one element");

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  std::shared_ptr<KluNumericHolder> holder;
  if (ffi::Error e = lu_factorize_step(pattern, Ax.typed_data(), nnz, holder); e.failure()) return e;
  const double d = klu_logdet(holder->numeric, n);
  if (!std::isfinite(d)) return internal("velmora(klu): matrix is singular");
  logdet->typed_data()[0] = d;
  return ffi::Error::Success();
}

ffi::Error lu_logdet_batched_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Result logdet,
                                  int64_t n) {
  const int64_t nnz = element_count(Ai);
  if (rank_of(Ax) != 2 || dim(Ax, 1) != nnz) {
    return invalid("velmora(klu): batched Ax must have shape (batch, nnz)");
  }
  const int64_t batch = dim(Ax, 0);
  if (element_count(Aj) != nnz) return invalid("velmora(klu): Ai, Aj must have the same length");
  if (!holds(logdet, batch)) {
    return invalid("velmora(klu): result logdet must hold batch elements");
  }

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  for (int64_t i = 0; i < batch; ++i) {
    std::shared_ptr<KluNumericHolder> holder;
    if (ffi::Error e = lu_factorize_step(pattern, Ax.typed_data() + i * nnz, nnz, holder); e.failure()) return e;
    const double d = klu_logdet(holder->numeric, n);
    if (!std::isfinite(d)) return internal("velmora(klu): matrix is singular");
    logdet->typed_data()[i] = d;
  }
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

VELMORA_FFI_ENTRY(velmora_lu_solve, VELMORA_BIND_MATRIX_RHS("trans"), velmora::lu_solve_body)
VELMORA_FFI_ENTRY(velmora_lu_solve_batched, VELMORA_BIND_MATRIX_RHS("trans"),
                  velmora::lu_solve_batched_body)
VELMORA_FFI_ENTRY(velmora_lu_logdet, VELMORA_BIND_MATRIX_REAL("n"), velmora::lu_logdet_body)
VELMORA_FFI_ENTRY(velmora_lu_logdet_batched, VELMORA_BIND_MATRIX_REAL("n"),
                  velmora::lu_logdet_batched_body)
