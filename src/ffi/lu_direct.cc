// LU handlers that factorize from coordinates and answer in one call:
// lu_solve, lu_solve_batched, lu_logdet, lu_logdet_batched.
#include <cmath>
#include <mutex>

#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"
#include "ffi/lu_steps.h"
#include "ffi/shape_checks.h"
#include "lu/pattern.h"

namespace velmora {
namespace {

// lu_solve (b of one matrix) and lu_solve_batched (Ax and b of a batch over
// one pattern): the pattern is found once, each entry factorizes and solves.
template <bool kBatched>
ffi::Error lu_solve_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer b, F64Result x,
                         int64_t trans) {
  RhsShape rhs;
  int64_t nnz = 0;
  if (ffi::Error e = check_solve_operands(kKluPrefix, Ai, Aj, Ax, b, x, kBatched, nullptr, rhs, nnz);
      e.failure()) {
    return e;
  }

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, rhs.n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  const int64_t block = rhs.block();
  for (int64_t i = 0; i < rhs.batch; ++i) {
    std::shared_ptr<KluNumericHolder> holder;
    if (ffi::Error e = lu_factorize_step(pattern, Ax.typed_data() + i * nnz, nnz, holder);
        e.failure()) {
      return e;
    }
    Error e = klu_solve_with(*pattern, holder->numeric, trans != 0, b.typed_data() + i * block,
                             rhs.n, rhs.nrhs, x->typed_data() + i * block);
    if (!e.ok()) return to_ffi(std::move(e));
  }
  return ffi::Error::Success();
}

// lu_logdet (one matrix) and lu_logdet_batched (Ax of shape (batch, nnz)).
template <bool kBatched>
ffi::Error lu_logdet_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Result logdet, int64_t n) {
  int64_t nnz = 0, batch = 1;
  const Batch values = kBatched ? Batch::kFromAx : Batch::kNone;
  if (ffi::Error e = check_matrix(kKluPrefix, Ai, Aj, Ax, values, nnz, batch); e.failure()) {
    return e;
  }
  if (ffi::Error e = check_logdet_result(kKluPrefix, logdet, kBatched, batch); e.failure()) {
    return e;
  }

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  for (int64_t i = 0; i < batch; ++i) {
    std::shared_ptr<KluNumericHolder> holder;
    if (ffi::Error e = lu_factorize_step(pattern, Ax.typed_data() + i * nnz, nnz, holder);
        e.failure()) {
      return e;
    }
    const double d = klu_logdet(holder->numeric, n);
    if (!std::isfinite(d)) return internal("velmora(klu): matrix is singular");
    logdet->typed_data()[i] = d;
  }
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

VELMORA_FFI_ENTRY(velmora_lu_solve, VELMORA_BIND_MATRIX_RHS("trans"),
                  velmora::lu_solve_body<false>)
VELMORA_FFI_ENTRY(velmora_lu_solve_batched, VELMORA_BIND_MATRIX_RHS("trans"),
                  velmora::lu_solve_body<true>)
VELMORA_FFI_ENTRY(velmora_lu_logdet, VELMORA_BIND_MATRIX_REAL("n"), velmora::lu_logdet_body<false>)
VELMORA_FFI_ENTRY(velmora_lu_logdet_batched, VELMORA_BIND_MATRIX_REAL("n"),
                  velmora::lu_logdet_body<true>)
