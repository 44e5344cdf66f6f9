// LU handlers that factorize from coordinates and answer in one call, for
// either value type: lu_solve(_batched) and lu_logdet(_batched), and their
// complex forms complex_lu_solve(_batched) and complex_lu_logdet(_batched),
// and velmora._native's lu_parallel_logdet and lu_parallel_logdet_batched,
// the real log-determinants beside velmora_cpp's. velmora_cpp's handlers
// hold klu_numeric_mutex for their whole body and run their batches'
// elements in order on the calling thread; velmora._native's lock only
// their pattern (so they run beside calls on other patterns) and spread a
// batch over the pool (lu/batch.h), with the same answers and errors bit
// for bit.
#include <memory>

#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"
#include "ffi/lu_steps.h"
#include "ffi/shape_checks.h"
#include "lu/batch.h"
#include "lu/pattern.h"

namespace velmora {
namespace {

// One matrix and its b, or (batched) Ax and b of a batch over one pattern:
// the pattern is found once, each entry factorizes and solves.
template <typename T, LuBatch kMode, bool kSerial>
ffi::Error lu_solve_body(I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax, ValueBuffer<T> b,
                         ValueResult<T> x, int64_t trans) {
  constexpr bool kBatched = kMode != LuBatch::kNone;
  RhsShape rhs;
  int64_t nnz = 0;
  if (ffi::Error e = check_solve_operands(kKluPrefix, Ai, Aj, Ax, b, x, kBatched, nullptr, rhs, nnz);
      e.failure()) {
    return e;
  }
  if (ffi::Error e = check_lu_trans<T>(trans); e.failure()) return e;

  LuCall<kSerial> call;
  KluPatternUse pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, rhs.n, pattern); e.failure()) return e;
  const int64_t block = rhs.block();
  const KluTranspose op = lu_transpose<T>(trans);
  return to_ffi(lu_for_each_factorization<T>(
      pattern.record(), Ax.typed_data(), nnz, rhs.batch, lu_batch_workers(kMode),
      [&](int64_t i, KluNumericHolder<T>& holder) {
        return lu_solve_with(*pattern, holder.numeric, op, b.typed_data() + i * block, rhs.n,
                             rhs.nrhs, x->typed_data() + i * block);
      }));
}

// One matrix, or (batched) Ax of shape (batch, nnz) over one pattern.
template <typename T, LuBatch kMode, bool kSerial>
ffi::Error lu_logdet_body(I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax, LuLogdetResults<T> out,
                          int64_t n) {
  constexpr bool kBatched = kMode != LuBatch::kNone;
  int64_t nnz = 0, batch = 1;
  const Batch values = kBatched ? Batch::kFromAx : Batch::kNone;
  if (ffi::Error e = check_matrix(kKluPrefix, Ai, Aj, Ax, values, nnz, batch); e.failure()) {
    return e;
  }
  if (ffi::Error e = out.check(kBatched, batch); e.failure()) return e;

  LuCall<kSerial> call;
  KluPatternUse pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  return to_ffi(lu_for_each_factorization<T>(
      pattern.record(), Ax.typed_data(), nnz, batch, lu_batch_workers(kMode),
      [&](int64_t i, KluNumericHolder<T>& holder) {
        return lu_logdet_step(*pattern, holder.numeric, out, i);
      }));
}

// The handlers' signatures: a real log-determinant has one result, a
// complex one its sign beside it.
template <LuBatch kMode, bool kSerial>
ffi::Error lu_logdet_real(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Result logdet, int64_t n) {
  return lu_logdet_body<double, kMode, kSerial>(Ai, Aj, Ax, {logdet}, n);
}

template <LuBatch kMode>
ffi::Error lu_logdet_complex(I32Buffer Ai, I32Buffer Aj, ValueBuffer<complex128> Ax,
                             F64Result logdet, ValueResult<complex128> sign, int64_t n) {
  return lu_logdet_body<complex128, kMode, false>(Ai, Aj, Ax, {logdet, sign}, n);
}

}  // namespace
}  // namespace velmora

// `serial`: velmora_cpp's locking (LuCall<true>).
#define VELMORA_LU_SOLVE_ENTRY(entry, T, kMode, serial)                                        \
  VELMORA_FFI_ENTRY(entry, VELMORA_BIND_VALUES_MATRIX_RHS(::velmora::ValueBuffer<T>, "trans"), \
                    (velmora::lu_solve_body<T, velmora::LuBatch::kMode, serial>))

VELMORA_LU_SOLVE_ENTRY(velmora_lu_solve, double, kNone, true)
VELMORA_LU_SOLVE_ENTRY(velmora_lu_solve_batched, double, kSerial, true)
VELMORA_LU_SOLVE_ENTRY(velmora_complex_lu_solve, velmora::complex128, kNone, false)
VELMORA_LU_SOLVE_ENTRY(velmora_complex_lu_solve_batched, velmora::complex128, kParallel, false)
VELMORA_FFI_ENTRY(velmora_lu_logdet, VELMORA_BIND_MATRIX_REAL("n"),
                  (velmora::lu_logdet_real<velmora::LuBatch::kNone, true>))
VELMORA_FFI_ENTRY(velmora_lu_logdet_batched, VELMORA_BIND_MATRIX_REAL("n"),
                  (velmora::lu_logdet_real<velmora::LuBatch::kSerial, true>))
VELMORA_FFI_ENTRY(velmora_lu_parallel_logdet, VELMORA_BIND_MATRIX_REAL("n"),
                  (velmora::lu_logdet_real<velmora::LuBatch::kNone, false>))
VELMORA_FFI_ENTRY(velmora_lu_parallel_logdet_batched, VELMORA_BIND_MATRIX_REAL("n"),
                  (velmora::lu_logdet_real<velmora::LuBatch::kParallel, false>))
VELMORA_FFI_ENTRY(velmora_complex_lu_logdet,
                  VELMORA_BIND_MATRIX_LOGDET_SIGN(::velmora::ValueBuffer<velmora::complex128>),
                  velmora::lu_logdet_complex<velmora::LuBatch::kNone>)
VELMORA_FFI_ENTRY(velmora_complex_lu_logdet_batched,
                  VELMORA_BIND_MATRIX_LOGDET_SIGN(::velmora::ValueBuffer<velmora::complex128>),
                  velmora::lu_logdet_complex<velmora::LuBatch::kParallel>)
