// Cholesky factor-token handlers, for real symmetric and complex Hermitian
// values: factor, solve_factor(_batched), logdet_factor(_batched) and their
// complex_chol_ forms.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cholesky/pattern.h"
#include "cholesky/workspace.h"
#include "ffi/chol_steps.h"
#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"
#include "ffi/shape_checks.h"

namespace velmora {
namespace {

template <typename T>
ffi::Error factor_body(I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax, I64Result token,
                       int64_t n) {
  int64_t nnz = 0;
  if (ffi::Error e = check_coordinates(kCholPrefix, Ai, Aj, Ax, nnz); e.failure()) return e;
  if (ffi::Error e = check_token_result(kCholPrefix, token); e.failure()) return e;

  CholWorkspaceLock lock;
  CholPatternUse pattern;
  if (ffi::Error e = pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::string error;
  std::shared_ptr<CholHeld<T>> held = hold_factor(pattern, Ax.typed_data(), nnz, error);
  if (held == nullptr) return internal(error);
  issue_token(pattern, *held, token->typed_data());
  return ffi::Error::Success();
}

// solve_factor (one token, b of one matrix) and solve_factor_batched (a
// shared token or one per entry); a shared token is resolved for every entry.
template <typename T, bool kBatched>
ffi::Error solve_factor_body(I64Buffer token, ValueBuffer<T> b, ValueResult<T> x, int64_t mode) {
  RhsShape rhs;
  bool per_entry = false;
  if (ffi::Error e = check_token_solve_operands(kCholPrefix, token, b, x, kBatched, &mode, rhs,
                                                per_entry);
      e.failure()) {
    return e;
  }

  const std::vector<int64_t> words = token_words(token);
  CholWorkspaceLock lock;
  std::string error;
  std::vector<T> scratch;
  const int64_t block = rhs.block();
  for (int64_t i = 0; i < rhs.batch; ++i) {
    std::shared_ptr<CholPattern> record;
    std::shared_ptr<CholHeld<T>> held =
        find_held<T>(words.data() + (per_entry ? 2 * i : 0), &record, error);
    if (held == nullptr) return invalid(error);
    // The solve uses the pattern's solve workspaces.
    CholPatternUse pattern(std::move(record), chol_common());
    // velmora_cpp's handlers leave a b whose rows do not match the factor to
    // cholmod_solve2, whose refusal is their (internal) error; the complex
    // ones name the mismatch.
    if constexpr (is_complex_v<T>) {
      if (pattern->n != rhs.n) return factor_order_mismatch(rhs.n, pattern->n);
    }
    Error e = solve_with_factor(pattern, held->factor_copy, static_cast<int>(mode),
                                b.typed_data() + i * block, rhs.n, rhs.nrhs,
                                x->typed_data() + i * block, scratch);
    if (!e.ok()) return to_ffi(std::move(e));
  }
  return ffi::Error::Success();
}

template <typename T, bool kBatched>
ffi::Error logdet_factor_body(I64Buffer token, F64Result logdet) {
  int64_t batch = 1;
  if (ffi::Error e = check_logdet_token(kCholPrefix, token, kBatched, batch); e.failure()) return e;
  if (ffi::Error e = check_logdet_result(kCholPrefix, logdet, kBatched, batch); e.failure()) {
    return e;
  }

  const std::vector<int64_t> words = token_words(token);
  CholWorkspaceLock lock;
  std::string error;
  for (int64_t i = 0; i < batch; ++i) {
    std::shared_ptr<CholHeld<T>> held = find_held<T>(words.data() + 2 * i, nullptr, error);
    if (held == nullptr) return invalid(error);
    logdet->typed_data()[i] = held->logdet;
  }
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

// The handlers of one value type: `prefix` names them ("" for velmora_cpp's
// real ones, complex_chol_ for the complex ones).
#define VELMORA_CHOL_TOKEN_HANDLERS(prefix, T)                                     \
  VELMORA_FFI_ENTRY(velmora_##prefix##factor,                                      \
                    VELMORA_BIND_VALUES_MATRIX_TOKEN(::velmora::ValueBuffer<T>, "n"),\
                    velmora::factor_body<T>)                                       \
  VELMORA_FFI_ENTRY(velmora_##prefix##solve_factor,                                \
                    VELMORA_BIND_VALUES_TOKEN_RHS(::velmora::ValueBuffer<T>, "mode"),\
                    (velmora::solve_factor_body<T, false>))                        \
  VELMORA_FFI_ENTRY(velmora_##prefix##solve_factor_batched,                        \
                    VELMORA_BIND_VALUES_TOKEN_RHS(::velmora::ValueBuffer<T>, "mode"),\
                    (velmora::solve_factor_body<T, true>))                         \
  VELMORA_FFI_ENTRY(velmora_##prefix##logdet_factor, VELMORA_BIND_TOKEN_ONLY(),    \
                    (velmora::logdet_factor_body<T, false>))                       \
  VELMORA_FFI_ENTRY(velmora_##prefix##logdet_factor_batched, VELMORA_BIND_TOKEN_ONLY(),\
                    (velmora::logdet_factor_body<T, true>))

VELMORA_CHOL_TOKEN_HANDLERS(, double)
VELMORA_CHOL_TOKEN_HANDLERS(complex_chol_, velmora::complex128)
