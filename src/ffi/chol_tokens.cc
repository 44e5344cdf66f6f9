// Cholesky factor-token handlers: factor, solve_factor(_batched),
// logdet_factor(_batched).
#include <string>
#include <vector>

#include "cholesky/pattern.h"
#include "cholesky/workspace.h"
#include "ffi/chol_steps.h"
#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"
#include "ffi/shape_checks.h"

namespace velmora {
namespace {

ffi::Error factor_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, I64Result token, int64_t n) {
  int64_t nnz = 0;
  if (ffi::Error e = check_coordinates(kCholPrefix, Ai, Aj, Ax, nnz); e.failure()) return e;
  if (ffi::Error e = check_token_result(kCholPrefix, token); e.failure()) return e;

  CholWorkspaceLock lock;
  CholPattern* pattern = nullptr;
  if (ffi::Error e = pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::string error;
  CholHeldFactor* held = hold_factor(pattern, Ax.typed_data(), nnz, error);
  if (held == nullptr) return internal(error);
  issue_token(pattern, held, token->typed_data());
  return ffi::Error::Success();
}

// solve_factor (one token, b of one matrix) and solve_factor_batched (a
// shared token or one per entry); a shared token is resolved for every entry.
template <bool kBatched>
ffi::Error solve_factor_body(I64Buffer token, F64Buffer b, F64Result x, int64_t mode) {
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
  std::vector<double> scratch;
  const int64_t block = rhs.block();
  for (int64_t i = 0; i < rhs.batch; ++i) {
    CholPattern* pattern = nullptr;
    CholHeldFactor* held = find_held_factor(words.data() + (per_entry ? 2 * i : 0), &pattern, error);
    if (held == nullptr) return invalid(error);
    Error e = solve_with_factor(pattern, held->factor_copy, static_cast<int>(mode),
                                b.typed_data() + i * block, rhs.n, rhs.nrhs,
                                x->typed_data() + i * block, scratch);
    if (!e.ok()) return to_ffi(std::move(e));
  }
  return ffi::Error::Success();
}

template <bool kBatched>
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
    CholHeldFactor* held = find_held_factor(words.data() + 2 * i, nullptr, error);
    if (held == nullptr) return invalid(error);
    logdet->typed_data()[i] = held->logdet;
  }
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

VELMORA_FFI_ENTRY(velmora_factor, VELMORA_BIND_MATRIX_TOKEN("n"), velmora::factor_body)
VELMORA_FFI_ENTRY(velmora_solve_factor, VELMORA_BIND_TOKEN_RHS("mode"),
                  velmora::solve_factor_body<false>)
VELMORA_FFI_ENTRY(velmora_solve_factor_batched, VELMORA_BIND_TOKEN_RHS("mode"),
                  velmora::solve_factor_body<true>)
VELMORA_FFI_ENTRY(velmora_logdet_factor, VELMORA_BIND_TOKEN_ONLY(),
                  velmora::logdet_factor_body<false>)
VELMORA_FFI_ENTRY(velmora_logdet_factor_batched, VELMORA_BIND_TOKEN_ONLY(),
                  velmora::logdet_factor_body<true>)
