// LU handlers that factorize from coordinates and answer in one call, for
// either value type: lu_solve(_batched) and lu_logdet(_batched), and their
// complex forms complex_lu_solve(_batched) and complex_lu_logdet(_batched).
#include <memory>

#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"
#include "ffi/lu_steps.h"
#include "ffi/shape_checks.h"
#include "lu/pattern.h"

namespace velmora {
namespace {

// One matrix and its b, or (batched) Ax and b of a batch over one pattern:
// the pattern is found once, each entry factorizes and solves.
template <typename T, bool kBatched>
ffi::Error lu_solve_body(I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax, ValueBuffer<T> b,
                         ValueResult<T> x, int64_t trans) {
  RhsShape rhs;
  int64_t nnz = 0;
  if (ffi::Error e = check_solve_operands(kKluPrefix, Ai, Aj, Ax, b, x, kBatched, nullptr, rhs, nnz);
      e.failure()) {
    return e;
  }
  if (ffi::Error e = check_lu_trans<T>(trans); e.failure()) return e;

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, rhs.n, pattern); e.failure()) return e;
  KluNumericLock lock;
  const int64_t block = rhs.block();
  for (int64_t i = 0; i < rhs.batch; ++i) {
    std::shared_ptr<KluNumericHolder<T>> holder;
    if (ffi::Error e = lu_factorize_step(pattern, Ax.typed_data() + i * nnz, nnz, holder);
        e.failure()) {
      return e;
    }
    Error e = lu_solve_with(*pattern, holder->numeric, lu_transpose<T>(trans),
                            b.typed_data() + i * block, rhs.n, rhs.nrhs,
                            x->typed_data() + i * block);
    if (!e.ok()) return to_ffi(std::move(e));
  }
  return ffi::Error::Success();
}

// One matrix, or (batched) Ax of shape (batch, nnz) over one pattern.
template <typename T, bool kBatched>
ffi::Error lu_logdet_body(I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax, LuLogdetResults<T> out,
                          int64_t n) {
  int64_t nnz = 0, batch = 1;
  const Batch values = kBatched ? Batch::kFromAx : Batch::kNone;
  if (ffi::Error e = check_matrix(kKluPrefix, Ai, Aj, Ax, values, nnz, batch); e.failure()) {
    return e;
  }
  if (ffi::Error e = out.check(kBatched, batch); e.failure()) return e;

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  KluNumericLock lock;
  for (int64_t i = 0; i < batch; ++i) {
    std::shared_ptr<KluNumericHolder<T>> holder;
    if (ffi::Error e = lu_factorize_step(pattern, Ax.typed_data() + i * nnz, nnz, holder);
        e.failure()) {
      return e;
    }
    if (ffi::Error e = lu_logdet_step(*pattern, holder->numeric, out, i); e.failure()) return e;
  }
  return ffi::Error::Success();
}

// The handlers' signatures: a real log-determinant has one result, a
// complex one its sign beside it.
template <bool kBatched>
ffi::Error lu_logdet_real(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Result logdet, int64_t n) {
  return lu_logdet_body<double, kBatched>(Ai, Aj, Ax, {logdet}, n);
}

template <bool kBatched>
ffi::Error lu_logdet_complex(I32Buffer Ai, I32Buffer Aj, ValueBuffer<complex128> Ax,
                             F64Result logdet, ValueResult<complex128> sign, int64_t n) {
  return lu_logdet_body<complex128, kBatched>(Ai, Aj, Ax, {logdet, sign}, n);
}

}  // namespace
}  // namespace velmora

#define VELMORA_LU_SOLVE_ENTRY(entry, T, kBatched)                                             \
  VELMORA_FFI_ENTRY(entry, VELMORA_BIND_VALUES_MATRIX_RHS(::velmora::ValueBuffer<T>, "trans"), \
                    (velmora::lu_solve_body<T, kBatched>))

VELMORA_LU_SOLVE_ENTRY(velmora_lu_solve, double, false)
VELMORA_LU_SOLVE_ENTRY(velmora_lu_solve_batched, double, true)
VELMORA_LU_SOLVE_ENTRY(velmora_complex_lu_solve, velmora::complex128, false)
VELMORA_LU_SOLVE_ENTRY(velmora_complex_lu_solve_batched, velmora::complex128, true)
VELMORA_FFI_ENTRY(velmora_lu_logdet, VELMORA_BIND_MATRIX_REAL("n"), velmora::lu_logdet_real<false>)
VELMORA_FFI_ENTRY(velmora_lu_logdet_batched, VELMORA_BIND_MATRIX_REAL("n"),
                  velmora::lu_logdet_real<true>)
VELMORA_FFI_ENTRY(velmora_complex_lu_logdet,
                  VELMORA_BIND_MATRIX_LOGDET_SIGN(::velmora::ValueBuffer<velmora::complex128>),
                  velmora::lu_logdet_complex<false>)
VELMORA_FFI_ENTRY(velmora_complex_lu_logdet_batched,
                  VELMORA_BIND_MATRIX_LOGDET_SIGN(::velmora::ValueBuffer<velmora::complex128>),
                  velmora::lu_logdet_complex<true>)
