// LU factor-token handlers: lu_factor, lu_solve_factor(_batched),
// lu_logdet_factor(_batched).
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"
#include "ffi/lu_steps.h"
#include "ffi/shape_checks.h"
#include "lu/pattern.h"

namespace velmora {
namespace {

ffi::Error lu_factor_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, I64Result token, int64_t n) {
  int64_t nnz = 0;
  if (ffi::Error e = check_coordinates(kKluPrefix, Ai, Aj, Ax, nnz); e.failure()) return e;
  if (ffi::Error e = check_token_result(kKluPrefix, token); e.failure()) return e;

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  std::shared_ptr<KluNumericHolder> holder;
  if (ffi::Error e = lu_factorize_step(pattern, Ax.typed_data(), nnz, holder); e.failure()) return e;
  token->typed_data()[0] = klu_issue_token(pattern, holder);
  token->typed_data()[1] = 0;
  return ffi::Error::Success();
}

// Word 0 of each token, copied before the lock: `count` rows of two words.
std::vector<int64_t> token_ids(const I64Buffer& token, int64_t count) {
  std::vector<int64_t> ids(static_cast<size_t>(count));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = token.typed_data()[2 * i];
  return ids;
}

// lu_solve_factor (one token, b of one matrix) and lu_solve_factor_batched (a
// shared token or one per entry); a shared token is resolved for every entry.
template <bool kBatched>
ffi::Error lu_solve_factor_body(I64Buffer token, F64Buffer b, F64Result x, int64_t trans) {
  RhsShape rhs;
  bool per_entry = false;
  if (ffi::Error e = check_token_solve_operands(kKluPrefix, token, b, x, kBatched, nullptr, rhs,
                                                per_entry);
      e.failure()) {
    return e;
  }

  const std::vector<int64_t> ids = token_ids(token, per_entry ? rhs.batch : 1);
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  std::string error;
  const int64_t block = rhs.block();
  for (int64_t i = 0; i < rhs.batch; ++i) {
    std::shared_ptr<KluHeldFactor> held =
        klu_find_held_factor(ids[per_entry ? static_cast<size_t>(i) : 0], error);
    if (!held) return invalid(error);
    Error e = klu_solve_with(*held->pattern, held->numeric->numeric, trans != 0,
                             b.typed_data() + i * block, rhs.n, rhs.nrhs,
                             x->typed_data() + i * block);
    if (!e.ok()) return to_ffi(std::move(e));
  }
  return ffi::Error::Success();
}

// log|det A| of the held factor named by `id`, or the failure to report.
ffi::Error held_logdet(int64_t id, double& out) {
  std::string error;
  std::shared_ptr<KluHeldFactor> held = klu_find_held_factor(id, error);
  if (!held) return invalid(error);
  const double d = klu_logdet(held->numeric->numeric, held->pattern->n);
  if (!std::isfinite(d)) return internal("velmora(klu): matrix is singular");
  out = d;
  return ffi::Error::Success();
}

template <bool kBatched>
ffi::Error lu_logdet_factor_body(I64Buffer token, F64Result logdet) {
  int64_t batch = 1;
  if (ffi::Error e = check_logdet_token(kKluPrefix, token, kBatched, batch); e.failure()) return e;
  if (ffi::Error e = check_logdet_result(kKluPrefix, logdet, kBatched, batch); e.failure()) {
    return e;
  }

  const std::vector<int64_t> ids = token_ids(token, batch);
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ffi::Error e = held_logdet(ids[i], logdet->typed_data()[i]); e.failure()) return e;
  }
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

VELMORA_FFI_ENTRY(velmora_lu_factor, VELMORA_BIND_MATRIX_TOKEN("n"), velmora::lu_factor_body)
VELMORA_FFI_ENTRY(velmora_lu_solve_factor, VELMORA_BIND_TOKEN_RHS("trans"),
                  velmora::lu_solve_factor_body<false>)
VELMORA_FFI_ENTRY(velmora_lu_solve_factor_batched, VELMORA_BIND_TOKEN_RHS("trans"),
                  velmora::lu_solve_factor_body<true>)
VELMORA_FFI_ENTRY(velmora_lu_logdet_factor, VELMORA_BIND_TOKEN_ONLY(),
                  velmora::lu_logdet_factor_body<false>)
VELMORA_FFI_ENTRY(velmora_lu_logdet_factor_batched, VELMORA_BIND_TOKEN_ONLY(),
                  velmora::lu_logdet_factor_body<true>)
