// Complex Hermitian Cholesky factor-token handlers: complex_chol_factor,
// complex_chol_solve_factor(_batched), complex_chol_logdet_factor(_batched).
#include <mutex>
#include <vector>

#include "cholesky/workspace.h"
#include "ffi/shape_checks.h"
#include "ffi/complex_chol_steps.h"
#include "ffi/handlers.h"

namespace velmora {
namespace {

// Finds or builds the pattern; complex_hold_factor then factorizes Ax into storage of its own, and
// complex_issue_token writes the two words that name it into token. A hold failure is passed on
// through to_ffi with its own kind.
ffi::Error complex_chol_factor_body(I32Buffer Ai, I32Buffer Aj, C128Buffer Ax, I64Result token,
                                    int64_t n) {
  const int64_t nnz = element_count(Ai);
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora: Ai, Aj, Ax must have the same length");
  }
  if (!holds(token, 2)) return invalid("velmora: result token must hold two int64 values");

  std::lock_guard<std::mutex> lock(chol_mutex);
  start_workspace();
  CholPattern* pattern = nullptr;
  if (ffi::Error e = pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  Error error;
  CholComplexHeld* held = complex_hold_factor(pattern, values_of(Ax), nnz, error);
  if (held == nullptr) return to_ffi(std::move(error));
  complex_issue_token(pattern, held, token->typed_data());
  return ffi::Error::Success();
}

ffi::Error complex_chol_solve_factor_body(I64Buffer token, C128Buffer b, C128Result x,
                                          int64_t mode) {
  const int64_t rank = rank_of(b);
  if (rank != 1 && rank != 2) return invalid("velmora: b must be 1D or 2D");
  const int64_t n = dim(b, 0), nrhs = rank == 2 ? dim(b, 1) : 1;
  if (!is_single_token(token)) return invalid("velmora: factor token must be int64[2]");
  if (!valid_solve_mode(mode)) return invalid("velmora: invalid solve mode");
  if (!holds(x, element_count(b))) return invalid("velmora: result x must have the shape of b");

  // Copied out of the token buffer before the lock is taken.
  const int64_t words[2] = {token.typed_data()[0], token.typed_data()[1]};
  std::lock_guard<std::mutex> lock(chol_mutex);
  start_workspace();
  std::string error;
  CholPattern* pattern = nullptr;
  // Also returns the pattern that the held factor belongs to; a token that names no held factor is
  // an invalid argument.
  CholComplexHeld* held = complex_find_held_factor(words, &pattern, error);
  if (held == nullptr) return invalid(error);
  // b's rows must match the factor's order: a factor of order 6 with b of shape (5,) is refused
  // with "b has 5 rows; the factor is of order 6".
  if (pattern->n != n) return factor_order_mismatch(n, pattern->n);
  std::vector<std::complex<double>> scratch;
  // Solves with held->factor_copy, not pattern->complex->L, which the one-call complex bodies
  // overwrite each time they factorize on this pattern.
  return to_ffi(complex_solve_with_factor(pattern, held->factor_copy, static_cast<int>(mode),
                                          values_of(b), n, nrhs, values_of(x), scratch));
}

ffi::Error complex_chol_solve_factor_batched_body(I64Buffer token, C128Buffer b, C128Result x,
                                                  int64_t mode) {
  const int64_t rank = rank_of(b);
  if (rank != 2 && rank != 3) return invalid("velmora: batched b must be 2D or 3D");
  const int64_t batch = dim(b, 0), n = dim(b, 1), nrhs = rank == 3 ? dim(b, 2) : 1;
  const int64_t trank = rank_of(token);
  // With batch = 3, a token of shape (3, 2) gives entry i the words 2i and 2i + 1, while a token
  // of shape (2,) gives every entry words 0 and 1; any other shape is refused.
  const bool per_entry = trank == 2 && dim(token, 0) == batch && dim(token, 1) == 2;
  const bool shared = trank == 1 && dim(token, 0) == 2;
  if (!per_entry && !shared) {
    return invalid("velmora: token must be int64[2] or (batch, 2) matching b");
  }
  if (!valid_solve_mode(mode)) return invalid("velmora: invalid solve mode");
  if (!holds(x, element_count(b))) return invalid("velmora: result x must have the shape of b");

  const std::vector<int64_t> words = token_words(token);
  std::lock_guard<std::mutex> lock(chol_mutex);
  start_workspace();
  std::string error;
  std::vector<std::complex<double>> scratch;
  const int64_t block = n * nrhs;
  for (int64_t i = 0; i < batch; ++i) {
    CholPattern* pattern = nullptr;
    // The lookup runs per entry even for a shared token, and the order check below runs against
    // each entry's own pattern.
    CholComplexHeld* held =
        complex_find_held_factor(words.data() + (per_entry ? 2 * i : 0), &pattern, error);
    if (held == nullptr) return invalid(error);
    if (pattern->n != n) return factor_order_mismatch(n, pattern->n);
    Error e = complex_solve_with_factor(pattern, held->factor_copy, static_cast<int>(mode),
                                        values_of(b) + i * block, n, nrhs,
                                        values_of(x) + i * block, scratch);
    // A failing entry stops the loop; x already holds the solutions of the entries before it.
    if (!e.ok()) return to_ffi(std::move(e));
  }
  return ffi::Error::Success();
}

// log det of one held factor (token int64[2]) or of each of a batch
// (token (batch, 2)).
template <bool kBatched>
ffi::Error complex_chol_logdet_factor_body(I64Buffer token, F64Result logdet) {
  // batch starts at 1 and is handed to both checks; the loop then reads one pair of words per
  // entry, starting at word 2i.
  int64_t batch = 1;
  if (ffi::Error e = check_logdet_token(kCholPrefix, token, kBatched, batch); e.failure()) return e;
  if (ffi::Error e = check_logdet_result(kCholPrefix, logdet, kBatched, batch); e.failure()) {
    return e;
  }

  const std::vector<int64_t> words = token_words(token);
  std::lock_guard<std::mutex> lock(chol_mutex);
  start_workspace();
  std::string error;
  for (int64_t i = 0; i < batch; ++i) {
    // Passes nullptr for the pattern, since only the held log det is read.
    CholComplexHeld* held = complex_find_held_factor(words.data() + 2 * i, nullptr, error);
    if (held == nullptr) return invalid(error);
    logdet->typed_data()[i] = held->logdet;
  }
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

// The two logdet handlers share VELMORA_BIND_TOKEN_ONLY and differ only in kBatched.
VELMORA_FFI_ENTRY(velmora_complex_chol_factor, VELMORA_BIND_COMPLEX_MATRIX_TOKEN(),
                  velmora::complex_chol_factor_body)
VELMORA_FFI_ENTRY(velmora_complex_chol_solve_factor, VELMORA_BIND_COMPLEX_TOKEN_RHS("mode"),
                  velmora::complex_chol_solve_factor_body)
VELMORA_FFI_ENTRY(velmora_complex_chol_solve_factor_batched,
                  VELMORA_BIND_COMPLEX_TOKEN_RHS("mode"),
                  velmora::complex_chol_solve_factor_batched_body)
VELMORA_FFI_ENTRY(velmora_complex_chol_logdet_factor, VELMORA_BIND_TOKEN_ONLY(),
                  velmora::complex_chol_logdet_factor_body<false>)
VELMORA_FFI_ENTRY(velmora_complex_chol_logdet_factor_batched, VELMORA_BIND_TOKEN_ONLY(),
                  velmora::complex_chol_logdet_factor_body<true>)
