// Cholesky handlers over a batch of matrices of one pattern whose elements
// run on the worker pool (cholesky/batch.h), for real symmetric and complex
// Hermitian values: chol_solve_batched, chol_logdet_batched,
// logdet_selinv_batched and their complex_chol_ forms. Each element gives
// the bits the serial loop gives it, and a failing batch reports the error of
// its first failing element, as the serial loop does. Like the single
// native calls they lock only their pattern, in the calling thread's
// workspace. velmora_cpp's batched handlers stay serial.
#include <string>
#include <vector>

#include "cholesky/batch.h"
#include "cholesky/context.h"
#include "cholesky/pattern.h"
#include "cholesky/supernodal_selinv.h"
#include "cholesky/workspace.h"
#include "ffi/chol_steps.h"
#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"
#include "ffi/shape_checks.h"

namespace velmora {
namespace {

// The pattern's numeric state of T, made before the workers start; a
// failure is the one factorize_step reports for it.
template <typename T>
ffi::Error numeric_step(const CholPatternUse& pattern) {
  std::string error;
  return numeric_for<T>(pattern.get(), pattern.workspace(), error) != nullptr
             ? ffi::Error::Success()
             : internal(std::move(error));
}

template <typename T>
ffi::Error solve_batched_body(I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax, ValueBuffer<T> b,
                              ValueResult<T> x, int64_t mode) {
  RhsShape rhs;
  int64_t nnz = 0;
  if (ffi::Error e = check_solve_operands(kCholPrefix, Ai, Aj, Ax, b, x, true, &mode, rhs, nnz);
      e.failure()) {
    return e;
  }

  CholCall<false> call;
  CholPatternUse pattern;
  if (ffi::Error e = pattern_step(Ai, Aj, nnz, rhs.n, call.workspace(), pattern); e.failure()) {
    return e;
  }
  if (ffi::Error e = numeric_step<T>(pattern); e.failure()) return e;
  const T* values = Ax.typed_data();
  const T* in = b.typed_data();
  T* out = x->typed_data();
  const int64_t block = rhs.block();
  return to_ffi(run_chol_batch<T>(
      pattern, use_context<T>(pattern), values, nnz, rhs.batch,
      [&](const CholContext<T>& ctx, std::vector<T>& scratch, int64_t k) {
        return solve_in(ctx, ctx.numeric->L, static_cast<int>(mode), in + k * block, rhs.n,
                        rhs.nrhs, out + k * block, scratch);
      }));
}

template <typename T>
ffi::Error logdet_batched_body(I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax, F64Result logdet,
                               int64_t n) {
  int64_t nnz = 0, batch = 1;
  if (ffi::Error e = check_matrix(kCholPrefix, Ai, Aj, Ax, Batch::kFromAx, nnz, batch);
      e.failure()) {
    return e;
  }
  if (ffi::Error e = check_logdet_result(kCholPrefix, logdet, true, batch); e.failure()) return e;

  CholCall<false> call;
  CholPatternUse pattern;
  if (ffi::Error e = pattern_step(Ai, Aj, nnz, n, call.workspace(), pattern); e.failure()) {
    return e;
  }
  if (ffi::Error e = numeric_step<T>(pattern); e.failure()) return e;
  const T* values = Ax.typed_data();
  double* out = logdet->typed_data();
  return to_ffi(run_chol_batch<T>(
      pattern, use_context<T>(pattern), values, nnz, batch, [&](const CholContext<T>& ctx, std::vector<T>&, int64_t k) {
        out[k] = ctx.numeric->logdet;
        return success();
      }));
}

// logdet_selinv for each matrix of a batch: Ainv of shape (batch, nnz).
template <typename T>
ffi::Error logdet_selinv_batched_body(I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax,
                                      F64Result logdet, ValueResult<T> Ainv, int64_t n) {
  int64_t nnz = 0, batch = 1;
  if (ffi::Error e = check_matrix(kCholPrefix, Ai, Aj, Ax, Batch::kFromAx, nnz, batch);
      e.failure()) {
    return e;
  }
  if (ffi::Error e = check_logdet_result(kCholPrefix, logdet, true, batch); e.failure()) return e;
  if (!holds(Ainv, batch * nnz)) {
    return refuse(kCholPrefix, "result Ainv must hold batch * nnz elements");
  }

  CholCall<false> call;
  CholPatternUse pattern;
  if (ffi::Error e = pattern_step(Ai, Aj, nnz, n, call.workspace(), pattern); e.failure()) {
    return e;
  }
  if (ffi::Error e = numeric_step<T>(pattern); e.failure()) return e;
  const T* values = Ax.typed_data();
  double* out = logdet->typed_data();
  T* inverse = Ainv->typed_data();
  return to_ffi(run_chol_batch<T>(
      pattern, use_context<T>(pattern), values, nnz, batch,
      [&](const CholContext<T>& ctx, std::vector<T>&, int64_t k) {
        out[k] = ctx.numeric->logdet;
        return success();
      },
      [&](const CholContext<T>& ctx, std::vector<T>&, int64_t k) {
        return fast_selected_inverse_in(*pattern.get(), ctx, nnz, inverse + k * nnz);
      }));
}

}  // namespace
}  // namespace velmora

// The handlers of one value type: `solve_logdet` and `selinv` name them
// (velmora_cpp owns the plain real names, so the real solve and log
// determinant take chol_).
#define VELMORA_CHOL_BATCHED_HANDLERS(solve_logdet, selinv, T)                     \
  VELMORA_FFI_ENTRY(velmora_##solve_logdet##solve_batched,                         \
                    VELMORA_BIND_VALUES_MATRIX_RHS(::velmora::ValueBuffer<T>, "mode"),\
                    velmora::solve_batched_body<T>)                                \
  VELMORA_FFI_ENTRY(velmora_##solve_logdet##logdet_batched,                        \
                    VELMORA_BIND_VALUES_MATRIX_LOGDET(::velmora::ValueBuffer<T>, "n"),\
                    velmora::logdet_batched_body<T>)                               \
  VELMORA_FFI_ENTRY(velmora_##selinv##logdet_selinv_batched,                       \
                    VELMORA_BIND_VALUES_LOGDET_SELINV(::velmora::ValueBuffer<T>),  \
                    velmora::logdet_selinv_batched_body<T>)

VELMORA_CHOL_BATCHED_HANDLERS(chol_, , double)
VELMORA_CHOL_BATCHED_HANDLERS(complex_chol_, complex_chol_, velmora::complex128)
