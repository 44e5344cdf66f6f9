// Complex LU factor-token handlers: complex_lu_factor,
// complex_lu_solve_factor(_batched), complex_lu_logdet_factor(_batched).
#include <mutex>
#include <vector>

#include "ffi/shape_checks.h"
#include "ffi/complex_lu_steps.h"
#include "ffi/handlers.h"

namespace velmora {
namespace {

// Validates the coordinate arrays and the token result before any lock, builds the pattern with
// lu_pattern_step outside the mutex, then factorizes under klu_numeric_mutex and writes a two-word
// token whose first word comes from klu_complex_issue_token.
ffi::Error complex_lu_factor_body(I32Buffer Ai, I32Buffer Aj, C128Buffer Ax, I64Result token,
                                  int64_t n) {
  const int64_t nnz = element_count(Ai);
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora(klu): Ai, Aj, Ax must have the same length");
  }
  // Both token words are written below, so the result must hold at least two int64 values; holds
  // compares element counts, so any shape with two or more elements passes.
  if (!holds(token, 2)) return invalid("velmora(klu): result token must hold two int64 values");

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  // Taken only after the pattern step and held to the return, covering the factorization and the
  // token issue, since complex_lu_factorize_step requires klu_numeric_mutex.
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  std::shared_ptr<KluNumericHolder> holder;
  if (ffi::Error e = complex_lu_factorize_step(pattern, values_of(Ax), nnz, holder); e.failure()) {
    return e;
  }
  token->typed_data()[0] = klu_complex_issue_token(pattern, holder);
  // The second token word is always written as 0 here; the solve and logdet bodies read only the
  // first word of each token.
  token->typed_data()[1] = 0;
  return ffi::Error::Success();
}

ffi::Error complex_lu_solve_factor_body(I64Buffer token, C128Buffer b, C128Result x,
                                        int64_t trans) {
  // A rank-1 b is one right-hand side of length n; a rank-2 b has n rows and nrhs columns, so
  // shape (5, 3) gives n = 5 and nrhs = 3.
  const int64_t rank = rank_of(b);
  if (rank != 1 && rank != 2) return invalid("velmora(klu): b must be 1D or 2D");
  const int64_t n = dim(b, 0), nrhs = rank == 2 ? dim(b, 1) : 1;
  // is_single_token accepts any rank of at least one with exactly two elements; only word 0 is
  // used.
  if (!is_single_token(token)) return invalid("velmora(klu): factor token must be int64[2]");
  if (!valid_complex_trans(trans)) return invalid_trans();
  // x is checked by element count only, at least that of b, not by its dimensions.
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }

  const int64_t id = token.typed_data()[0];
  // The lookup and the solve both run under the lock; an unknown id becomes an InvalidArgument
  // carrying the message klu_complex_find_held_factor filled in.
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  std::string error;
  std::shared_ptr<KluComplexHeldFactor> held = klu_complex_find_held_factor(id, error);
  if (!held) return invalid(error);
  // The right-hand side's row count must equal the factor's order before the solve reads n rows of
  // b and writes n rows of x.
  if (held->pattern->n != n) {
    return invalid("velmora(klu): b has " + std::to_string(n) + " rows; the factor is of order " +
                   std::to_string(held->pattern->n));
  }
  return to_ffi(klu_complex_solve_with(*held->pattern, held->numeric->numeric,
                                       static_cast<KluTranspose>(trans), values_of(b), n, nrhs,
                                       values_of(x)));
}

// Batched solve: b is (batch, n) or (batch, n, nrhs), and the token is either one int64[2] shared
// by every entry or a (batch, 2) array with one token per entry.
ffi::Error complex_lu_solve_factor_batched_body(I64Buffer token, C128Buffer b, C128Result x,
                                                int64_t trans) {
  const int64_t rank = rank_of(b);
  if (rank != 2 && rank != 3) return invalid("velmora(klu): batched b must be 2D or 3D");
  const int64_t batch = dim(b, 0), n = dim(b, 1), nrhs = rank == 3 ? dim(b, 2) : 1;
  const int64_t trank = rank_of(token);
  // For b of shape (4, 6, 2): batch 4, n 6, nrhs 2; a token of shape (4, 2) is per entry, one of
  // shape (2) is shared, and (3, 2) is refused.
  const bool per_entry = trank == 2 && dim(token, 0) == batch && dim(token, 1) == 2;
  const bool shared = trank == 1 && dim(token, 0) == 2;
  if (!per_entry && !shared) {
    return invalid("velmora(klu): token must be int64[2] or (batch, 2) matching b");
  }
  if (!valid_complex_trans(trans)) return invalid_trans();
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }

  const int64_t* t = token.typed_data();
  std::vector<int64_t> ids(per_entry ? static_cast<size_t>(batch) : 1);
  // Word 0 of each token row sits at stride 2; the shared case keeps a single id.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = t[2 * i];
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  std::string error;
  // Each batch entry is a contiguous block of n * nrhs values; with n 6 and nrhs 2, entry 3 starts
  // at element 36 of both b and x.
  const int64_t block = n * nrhs;
  // Each entry looks its factor up again; the first failure returns at once, leaving earlier
  // blocks of x written and later ones untouched.
  for (int64_t i = 0; i < batch; ++i) {
    std::shared_ptr<KluComplexHeldFactor> held =
        klu_complex_find_held_factor(ids[per_entry ? static_cast<size_t>(i) : 0], error);
    if (!held) return invalid(error);
    if (held->pattern->n != n) {
      return invalid("velmora(klu): b has " + std::to_string(n) +
                     " rows; the factor is of order " + std::to_string(held->pattern->n));
    }
    Error e = klu_complex_solve_with(*held->pattern, held->numeric->numeric,
                                     static_cast<KluTranspose>(trans), values_of(b) + i * block,
                                     n, nrhs, values_of(x) + i * block);
    if (!e.ok()) return to_ffi(std::move(e));
  }
  return ffi::Error::Success();
}

// log|det| and sign of one held factor (token int64[2]) or of each of a
// batch (token (batch, 2)).
template <bool kBatched>
ffi::Error complex_lu_logdet_factor_body(I64Buffer token, F64Result log_abs, C128Result sign) {
  // batch stays 1 for the single form; check_logdet_token takes it by reference for the batched
  // form.
  int64_t batch = 1;
  if (ffi::Error e = check_logdet_token(kKluPrefix, token, kBatched, batch); e.failure()) return e;
  if (!holds(log_abs, batch) || !holds(sign, batch)) {
    return invalid(kBatched ? "velmora(klu): results logdet and sign must hold batch elements each"
                            : "velmora(klu): results logdet and sign must hold one element each");
  }

  // Token i's id is word 2 * i of this copy, taken before locking.
  const std::vector<int64_t> words = token_words(token);
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  std::string error;
  for (int64_t i = 0; i < batch; ++i) {
    std::shared_ptr<KluComplexHeldFactor> held = klu_complex_find_held_factor(words[2 * i], error);
    if (!held) return invalid(error);
    // Entry i writes log|det| to log_abs[i] and det/|det| to sign[i]; a singular factor ends the
    // loop with an Internal error.
    ffi::Error e = complex_lu_logdet_step(*held->pattern, held->numeric->numeric,
                                          log_abs->typed_data() + i, values_of(sign) + i);
    if (e.failure()) return e;
  }
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

VELMORA_FFI_ENTRY(velmora_complex_lu_factor, VELMORA_BIND_COMPLEX_MATRIX_TOKEN(),
                  velmora::complex_lu_factor_body)
VELMORA_FFI_ENTRY(velmora_complex_lu_solve_factor, VELMORA_BIND_COMPLEX_TOKEN_RHS("trans"),
                  velmora::complex_lu_solve_factor_body)
VELMORA_FFI_ENTRY(velmora_complex_lu_solve_factor_batched,
                  VELMORA_BIND_COMPLEX_TOKEN_RHS("trans"),
                  velmora::complex_lu_solve_factor_batched_body)
#define VELMORA_BIND_COMPLEX_TOKEN_LOGDET()                                       \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I64Buffer>() /*token*/                                     \
      .Ret<::velmora::F64Buffer>() /*logdet: log|det A|*/                        \
      .Ret<::velmora::C128Buffer>() /*sign: det A / |det A|*/

VELMORA_FFI_ENTRY(velmora_complex_lu_logdet_factor, VELMORA_BIND_COMPLEX_TOKEN_LOGDET(),
                  velmora::complex_lu_logdet_factor_body<false>)
VELMORA_FFI_ENTRY(velmora_complex_lu_logdet_factor_batched, VELMORA_BIND_COMPLEX_TOKEN_LOGDET(),
                  velmora::complex_lu_logdet_factor_body<true>)
