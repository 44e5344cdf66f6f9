// Cholesky handlers that factorize from coordinates and answer in one call,
// for real symmetric and complex Hermitian values: velmora_cpp's solve,
// solve_batched and logdet (serial: chol_mutex for the whole call), and
// velmora._native's chol_solve, chol_logdet, complex_chol_solve and
// complex_chol_logdet, which lock only their pattern and so run beside
// calls on other patterns, with the same bits. The batches that run on the
// worker pool are in chol_batched.cc.
#include <vector>

#include "cholesky/context.h"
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
template <typename T, bool kBatched, bool kSerial>
ffi::Error solve_body(I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax, ValueBuffer<T> b,
                      ValueResult<T> x, int64_t mode) {
  RhsShape rhs;
  int64_t nnz = 0;
  if (ffi::Error e = check_solve_operands(kCholPrefix, Ai, Aj, Ax, b, x, kBatched, &mode, rhs, nnz);
      e.failure()) {
    return e;
  }

  CholCall<kSerial> call;
  CholPatternUse pattern;
  if (ffi::Error e = pattern_step(Ai, Aj, nnz, rhs.n, call.workspace(), pattern); e.failure()) {
    return e;
  }
  std::vector<T> scratch;
  const int64_t block = rhs.block();
  for (int64_t k = 0; k < rhs.batch; ++k) {
    if (ffi::Error e = factorize_step(pattern, Ax.typed_data() + k * nnz, nnz); e.failure()) return e;
    const CholContext<T> ctx = use_context<T>(pattern);
    Error e = solve_in(ctx, ctx.numeric->L, static_cast<int>(mode), b.typed_data() + k * block,
                       rhs.n, rhs.nrhs, x->typed_data() + k * block, scratch);
    if (!e.ok()) return to_ffi(std::move(e));
  }
  return ffi::Error::Success();
}

// logdet of one matrix.
template <typename T, bool kSerial>
ffi::Error logdet_body(I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax, F64Result logdet,
                       int64_t n) {
  int64_t nnz = 0;
  if (ffi::Error e = check_coordinates(kCholPrefix, Ai, Aj, Ax, nnz); e.failure()) return e;
  if (ffi::Error e = check_logdet_result(kCholPrefix, logdet, false, 1); e.failure()) return e;

  CholCall<kSerial> call;
  CholPatternUse pattern;
  if (ffi::Error e = factorized_pattern(Ai, Aj, Ax, n, call.workspace(), pattern); e.failure()) {
    return e;
  }
  logdet->typed_data()[0] = numeric_of<T>(pattern)->logdet;
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

// The handlers of one value type and locking: `prefix` names them ("" for
// velmora_cpp's serial real ones, chol_ for the native real ones,
// complex_chol_ for the complex ones).
#define VELMORA_CHOL_DIRECT_HANDLERS(prefix, T, serial)                            \
  VELMORA_FFI_ENTRY(velmora_##prefix##solve,                                       \
                    VELMORA_BIND_VALUES_MATRIX_RHS(::velmora::ValueBuffer<T>, "mode"),\
                    (velmora::solve_body<T, false, serial>))                       \
  VELMORA_FFI_ENTRY(velmora_##prefix##logdet,                                      \
                    VELMORA_BIND_VALUES_MATRIX_LOGDET(::velmora::ValueBuffer<T>, "n"),\
                    (velmora::logdet_body<T, serial>))

VELMORA_CHOL_DIRECT_HANDLERS(, double, true)
VELMORA_CHOL_DIRECT_HANDLERS(chol_, double, false)
VELMORA_CHOL_DIRECT_HANDLERS(complex_chol_, velmora::complex128, false)
VELMORA_FFI_ENTRY(velmora_solve_batched,
                  VELMORA_BIND_VALUES_MATRIX_RHS(::velmora::ValueBuffer<double>, "mode"),
                  (velmora::solve_body<double, true, true>))
