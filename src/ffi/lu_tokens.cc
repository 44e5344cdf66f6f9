// LU factor-token handlers, for either value type: lu_factor,
// lu_solve_factor(_batched), lu_logdet_factor(_batched), and their complex
// forms complex_lu_factor, complex_lu_solve_factor(_batched),
// complex_lu_logdet_factor(_batched). velmora_cpp's real ones hold
// klu_numeric_mutex for their whole body; velmora._native's (the complex
// ones and the real lu_parallel_factor, lu_parallel_solve_factor(_batched)
// and lu_parallel_logdet_factor(_batched), whose tokens are the same
// registry's) lock only the pattern of the factor they use.
#include <memory>
#include <vector>

#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"
#include "ffi/lu_steps.h"
#include "ffi/shape_checks.h"
#include "lu/pattern.h"

namespace velmora {
namespace {

// The checks run before `call` is constructed, so a malformed operand is reported before any
// engine lock is taken. The order is coordinates first, then the token result, so an input with
// both faults reports the coordinates. check_coordinates also fills nnz, the shared element count
// of Ai, Aj and Ax.
template <typename T, bool kSerial>
ffi::Error lu_factor_body(I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax, I64Result token,
                          int64_t n) {
  int64_t nnz = 0;
  if (ffi::Error e = check_coordinates(kKluPrefix, Ai, Aj, Ax, nnz); e.failure()) return e;
  if (ffi::Error e = check_token_result(kKluPrefix, token); e.failure()) return e;

  // `call` lives until the function returns. The pattern step, the factorization and the token
  // issue therefore all happen inside its scope.
  LuCall<kSerial> call;
  KluPatternUse pattern;
  // Builds or finds the sparsity pattern of the n-by-n matrix from the nnz coordinate pairs. The
  // values are not used at this step.
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::shared_ptr<KluNumericHolder<T>> holder;
  // `holder` is filled only on success. A failed factorization returns before any token word is
  // written, so the result keeps whatever the caller gave it.
  if (ffi::Error e = lu_factorize_step(pattern, Ax.typed_data(), nnz, holder); e.failure()) {
    return e;
  }
  token->typed_data()[0] = klu_issue_token(pattern.record(), holder);
  token->typed_data()[1] = 0;
  return ffi::Error::Success();
}

// One token and b of one matrix, or (batched) a shared token or one per
// entry; a shared token is resolved for every entry.
template <typename T, bool kBatched, bool kSerial>
ffi::Error lu_solve_factor_body(I64Buffer token, ValueBuffer<T> b, ValueResult<T> x,
                                int64_t trans) {
  // `rhs` keeps batch at 1 for the unbatched form, so the one loop below serves both forms.
  // per_entry is set only by the token check.
  RhsShape rhs;
  bool per_entry = false;
  if (ffi::Error e = check_token_solve_operands(kKluPrefix, token, b, x, kBatched, nullptr, rhs,
                                                per_entry);
      e.failure()) {
    return e;
  }
  // The trans check follows the operand checks, so a call with both faults always reports the
  // operand fault.
  if (ffi::Error e = check_lu_trans<T>(trans); e.failure()) return e;

  // The words are copied before `call` exists. The buffer is then not read again while the lock is
  // held.
  const std::vector<int64_t> words = token_words(token);
  // Each batch entry owns one row-major (n, nrhs) block. For example, with n = 3 and nrhs = 2,
  // entry 2 of b and x starts at element 12.
  const int64_t block = rhs.block();
  LuCall<kSerial> call;
  return for_each_held<T>(words, per_entry, rhs.batch, [&](int64_t i, KluHeldUse<T>& held) {
    return to_ffi(lu_solve_with(*held.pattern, held.numeric->numeric, lu_transpose<T>(trans),
                                b.typed_data() + i * block, rhs.n, rhs.nrhs,
                                x->typed_data() + i * block));
  });
}

// One token (int64[2]) or (batched) one per entry (batch, 2).
template <typename T, bool kBatched, bool kSerial>
ffi::Error lu_logdet_factor_body(I64Buffer token, LuLogdetResults<T> out) {
  // batch stays 1 when unbatched. check_logdet_token sets it from the token's first dimension when
  // batched.
  int64_t batch = 1;
  if (ffi::Error e = check_logdet_token(kKluPrefix, token, kBatched, batch); e.failure()) return e;
  if (ffi::Error e = out.check(kBatched, batch); e.failure()) return e;

  const std::vector<int64_t> words = token_words(token);
  LuCall<kSerial> call;
  // per_entry is always true here. A batched logdet token is always (batch, 2), and an unbatched
  // one is a single token for batch 1.
  return for_each_held<T>(words, /*per_entry=*/true, batch,
                          [&](int64_t i, KluHeldUse<T>& held) {
                            return to_ffi(
                                lu_logdet_step(*held.pattern, held.numeric->numeric, out, i));
                          });
}

// The handlers' signatures: a real log-determinant has one result, a
// complex one its sign beside it.
template <bool kBatched, bool kSerial>
ffi::Error lu_logdet_factor_real(I64Buffer token, F64Result logdet) {
  // Only logdet is given to LuLogdetResults, so a real log-determinant has no sign result.
  return lu_logdet_factor_body<double, kBatched, kSerial>(token, {logdet});
}

// The complex form has no kSerial parameter: it always passes false, the lock on the factor's
// pattern only.
template <bool kBatched>
ffi::Error lu_logdet_factor_complex(I64Buffer token, F64Result logdet,
                                    ValueResult<complex128> sign) {
  return lu_logdet_factor_body<complex128, kBatched, false>(token, {logdet, sign});
}

}  // namespace
}  // namespace velmora

// `serial`: velmora_cpp's locking (LuCall<true>).
#define VELMORA_LU_FACTOR_ENTRY(entry, T, serial)                                           \
  VELMORA_FFI_ENTRY(entry, VELMORA_BIND_VALUES_MATRIX_TOKEN(::velmora::ValueBuffer<T>, "n"), \
                    (velmora::lu_factor_body<T, serial>))

// kBatched selects the (batch, n[, nrhs]) form of b and x. `serial` selects LuCall<true>, as in
// the factor macro.
#define VELMORA_LU_SOLVE_FACTOR_ENTRY(entry, T, kBatched, serial)                              \
  VELMORA_FFI_ENTRY(entry, VELMORA_BIND_VALUES_TOKEN_RHS(::velmora::ValueBuffer<T>, "trans"), \
                    (velmora::lu_solve_factor_body<T, kBatched, serial>))

// Only the entries named without "parallel" or "complex" pass serial = true. The parallel and
// complex entries share the token registry but take the pattern-only lock.
VELMORA_LU_FACTOR_ENTRY(velmora_lu_factor, double, true)
VELMORA_LU_FACTOR_ENTRY(velmora_lu_parallel_factor, double, false)
VELMORA_LU_FACTOR_ENTRY(velmora_complex_lu_factor, velmora::complex128, false)
VELMORA_LU_SOLVE_FACTOR_ENTRY(velmora_lu_solve_factor, double, false, true)
VELMORA_LU_SOLVE_FACTOR_ENTRY(velmora_lu_solve_factor_batched, double, true, true)
VELMORA_LU_SOLVE_FACTOR_ENTRY(velmora_lu_parallel_solve_factor, double, false, false)
VELMORA_LU_SOLVE_FACTOR_ENTRY(velmora_lu_parallel_solve_factor_batched, double, true, false)
VELMORA_LU_SOLVE_FACTOR_ENTRY(velmora_complex_lu_solve_factor, velmora::complex128, false, false)
VELMORA_LU_SOLVE_FACTOR_ENTRY(velmora_complex_lu_solve_factor_batched, velmora::complex128, true,
                              false)
VELMORA_FFI_ENTRY(velmora_lu_logdet_factor, VELMORA_BIND_TOKEN_ONLY(),
                  (velmora::lu_logdet_factor_real<false, true>))
VELMORA_FFI_ENTRY(velmora_lu_logdet_factor_batched, VELMORA_BIND_TOKEN_ONLY(),
                  (velmora::lu_logdet_factor_real<true, true>))
VELMORA_FFI_ENTRY(velmora_lu_parallel_logdet_factor, VELMORA_BIND_TOKEN_ONLY(),
                  (velmora::lu_logdet_factor_real<false, false>))
VELMORA_FFI_ENTRY(velmora_lu_parallel_logdet_factor_batched, VELMORA_BIND_TOKEN_ONLY(),
                  (velmora::lu_logdet_factor_real<true, false>))
VELMORA_FFI_ENTRY(velmora_complex_lu_logdet_factor,
                  VELMORA_BIND_TOKEN_LOGDET_SIGN(::velmora::ValueBuffer<velmora::complex128>),
                  velmora::lu_logdet_factor_complex<false>)
VELMORA_FFI_ENTRY(velmora_complex_lu_logdet_factor_batched,
                  VELMORA_BIND_TOKEN_LOGDET_SIGN(::velmora::ValueBuffer<velmora::complex128>),
                  velmora::lu_logdet_factor_complex<true>)
