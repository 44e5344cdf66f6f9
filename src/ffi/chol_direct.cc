// Cholesky handlers that factorize from coordinates and answer in one call,
// for real symmetric and complex Hermitian values: solve, solve_batched
// (velmora_cpp's, serial), logdet, complex_chol_solve, complex_chol_logdet.
// The batches that run on the worker pool are in chol_batched.cc.
#include <vector>

#include "cholesky/pattern.h"
#include "cholesky/workspace.h"
#include "ffi/chol_steps.h"
#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"
#include "ffi/shape_checks.h"

namespace velmora {
namespace {

// solve (b of one matrix) and solve_batched (Ax and b of a batch over one
// pattern): the pattern is found once, each entry refactorizes and solves.
template <typename T, bool kBatched>
ffi::Error solve_body(I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax, ValueBuffer<T> b,
                      ValueResult<T> x, int64_t mode) {
  RhsShape rhs;
  int64_t nnz = 0;
  if (ffi::Error e = check_solve_operands(kCholPrefix, Ai, Aj, Ax, b, x, kBatched, &mode, rhs, nnz);
      e.failure()) {
    return e;
  }

  CholWorkspaceLock lock;
  CholPattern* pattern = nullptr;
  if (ffi::Error e = pattern_step(Ai, Aj, nnz, rhs.n, pattern); e.failure()) return e;
  std::vector<T> scratch;
  const int64_t block = rhs.block();
  for (int64_t k = 0; k < rhs.batch; ++k) {
    if (ffi::Error e = factorize_step(pattern, Ax.typed_data() + k * nnz, nnz); e.failure()) return e;
    Error e = solve_with_factor(pattern, numeric_of<T>(pattern)->L, static_cast<int>(mode),
                                b.typed_data() + k * block, rhs.n, rhs.nrhs,
                                x->typed_data() + k * block, scratch);
    if (!e.ok()) return to_ffi(std::move(e));
  }
  return ffi::Error::Success();
}

// logdet of one matrix.
template <typename T>
ffi::Error logdet_body(I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax, F64Result logdet,
                       int64_t n) {
  int64_t nnz = 0;
  if (ffi::Error e = check_coordinates(kCholPrefix, Ai, Aj, Ax, nnz); e.failure()) return e;
  if (ffi::Error e = check_logdet_result(kCholPrefix, logdet, false, 1); e.failure()) return e;

  CholWorkspaceLock lock;
  CholPattern* pattern = nullptr;
  if (ffi::Error e = factorized_pattern(Ai, Aj, Ax, n, pattern); e.failure()) return e;
  logdet->typed_data()[0] = numeric_of<T>(pattern)->logdet;
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

// The handlers of one value type: `prefix` names them ("" for velmora_cpp's
// real ones, complex_chol_ for the complex ones).
#define VELMORA_CHOL_DIRECT_HANDLERS(prefix, T)                                    \
  VELMORA_FFI_ENTRY(velmora_##prefix##solve,                                       \
                    VELMORA_BIND_VALUES_MATRIX_RHS(::velmora::ValueBuffer<T>, "mode"),\
                    (velmora::solve_body<T, false>))                               \
  VELMORA_FFI_ENTRY(velmora_##prefix##logdet,                                      \
                    VELMORA_BIND_VALUES_MATRIX_LOGDET(::velmora::ValueBuffer<T>, "n"),\
                    velmora::logdet_body<T>)

VELMORA_CHOL_DIRECT_HANDLERS(, double)
VELMORA_CHOL_DIRECT_HANDLERS(complex_chol_, velmora::complex128)
VELMORA_FFI_ENTRY(velmora_solve_batched,
                  VELMORA_BIND_VALUES_MATRIX_RHS(::velmora::ValueBuffer<double>, "mode"),
                  (velmora::solve_body<double, true>))
