// Complex LU handlers that factorize from coordinates and answer in one call:
// complex_lu_solve, complex_lu_solve_batched, complex_lu_logdet,
// complex_lu_logdet_batched.
#include <mutex>

#include "ffi/complex_lu_steps.h"
#include "ffi/handlers.h"

namespace velmora {
namespace {

// As in the Cholesky solve, n and nrhs come from b; trans is checked by valid_complex_trans before
// it is cast to KluTranspose.
ffi::Error complex_lu_solve_body(I32Buffer Ai, I32Buffer Aj, C128Buffer Ax, C128Buffer b,
                                 C128Result x, int64_t trans) {
  const int64_t rank = rank_of(b);
  if (rank != 1 && rank != 2) return invalid("velmora(klu): b must be 1D or 2D");
  const int64_t n = dim(b, 0), nrhs = rank == 2 ? dim(b, 1) : 1;
  const int64_t nnz = element_count(Ai);
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora(klu): Ai, Aj, Ax must have the same length");
  }
  if (!valid_complex_trans(trans)) return invalid_trans();
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }

  std::shared_ptr<KluPattern> pattern;
  // The pattern step runs before klu_numeric_mutex is taken, so only the numeric factorization and
  // the solve are serialized; the pattern is held by shared_ptr for the rest of the body.
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  std::shared_ptr<KluNumericHolder> holder;
  // Factorizes this Ax into a fresh holder, whose numeric factor the solve below uses.
  if (ffi::Error e = complex_lu_factorize_step(pattern, values_of(Ax), nnz, holder); e.failure()) {
    return e;
  }
  return to_ffi(klu_complex_solve_with(*pattern, holder->numeric, static_cast<KluTranspose>(trans),
                                       values_of(b), n, nrhs, values_of(x)));
}

// Ax holds one value set per entry, of shape (batch, nnz): with batch = 2, n = 4 and nrhs = 3,
// block is 12, and entry 1 reads Ax from nnz and b from 12, and writes x from 12.
ffi::Error complex_lu_solve_batched_body(I32Buffer Ai, I32Buffer Aj, C128Buffer Ax, C128Buffer b,
                                         C128Result x, int64_t trans) {
  const int64_t rank = rank_of(b);
  if (rank != 2 && rank != 3) return invalid("velmora(klu): batched b must be 2D or 3D");
  const int64_t batch = dim(b, 0), n = dim(b, 1), nrhs = rank == 3 ? dim(b, 2) : 1;
  const int64_t nnz = element_count(Ai);
  if (rank_of(Ax) != 2 || dim(Ax, 0) != batch || dim(Ax, 1) != nnz) {
    return invalid("velmora(klu): batched Ax must have shape (batch, nnz) matching b");
  }
  if (element_count(Aj) != nnz) return invalid("velmora(klu): Ai, Aj must have the same length");
  if (!valid_complex_trans(trans)) return invalid_trans();
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  const int64_t block = n * nrhs;
  for (int64_t i = 0; i < batch; ++i) {
    // A new holder for each entry, released when the iteration ends; the pattern stays shared by
    // all entries.
    std::shared_ptr<KluNumericHolder> holder;
    ffi::Error f = complex_lu_factorize_step(pattern, values_of(Ax) + i * nnz, nnz, holder);
    if (f.failure()) return f;
    Error e = klu_complex_solve_with(*pattern, holder->numeric, static_cast<KluTranspose>(trans),
                                     values_of(b) + i * block, n, nrhs, values_of(x) + i * block);
    // A failing entry stops the loop with the entries before it already solved in x.
    if (!e.ok()) return to_ffi(std::move(e));
  }
  return ffi::Error::Success();
}

// Returns the determinant as log_abs and a complex sign; the order n comes from the attribute,
// since no b is passed.
ffi::Error complex_lu_logdet_body(I32Buffer Ai, I32Buffer Aj, C128Buffer Ax, F64Result log_abs,
                                  C128Result sign, int64_t n) {
  const int64_t nnz = element_count(Ai);
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora(klu): Ai, Aj, Ax must have the same length");
  }
  if (!holds(log_abs, 1) || !holds(sign, 1)) {
    return invalid("velmora(klu): results logdet and sign must hold one element each");
  }

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  std::shared_ptr<KluNumericHolder> holder;
  if (ffi::Error e = complex_lu_factorize_step(pattern, values_of(Ax), nnz, holder); e.failure()) {
    return e;
  }
  // complex_lu_logdet_step writes both results from the numeric factor and returns its own error,
  // if any.
  return complex_lu_logdet_step(*pattern, holder->numeric, log_abs->typed_data(), values_of(sign));
}

ffi::Error complex_lu_logdet_batched_body(I32Buffer Ai, I32Buffer Aj, C128Buffer Ax,
                                          F64Result log_abs, C128Result sign, int64_t n) {
  const int64_t nnz = element_count(Ai);
  if (rank_of(Ax) != 2 || dim(Ax, 1) != nnz) {
    return invalid("velmora(klu): batched Ax must have shape (batch, nnz)");
  }
  // batch is read from Ax, and both results must hold that many elements.
  const int64_t batch = dim(Ax, 0);
  if (element_count(Aj) != nnz) return invalid("velmora(klu): Ai, Aj must have the same length");
  if (!holds(log_abs, batch) || !holds(sign, batch)) {
    return invalid("velmora(klu): results logdet and sign must hold batch elements each");
  }

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  for (int64_t i = 0; i < batch; ++i) {
    std::shared_ptr<KluNumericHolder> holder;
    ffi::Error f = complex_lu_factorize_step(pattern, values_of(Ax) + i * nnz, nnz, holder);
    if (f.failure()) return f;
    // Writes entry i's log_abs and sign at offset i of each result, so entry 2 lands in log_abs[2]
    // and sign[2].
    f = complex_lu_logdet_step(*pattern, holder->numeric, log_abs->typed_data() + i,
                               values_of(sign) + i);
    if (f.failure()) return f;
  }
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

// The solve handlers share VELMORA_BIND_COMPLEX_MATRIX_RHS with "trans", and the logdet handlers
// share VELMORA_BIND_COMPLEX_LOGDET, so the batched shapes are checked only in the bodies.
VELMORA_FFI_ENTRY(velmora_complex_lu_solve, VELMORA_BIND_COMPLEX_MATRIX_RHS("trans"),
                  velmora::complex_lu_solve_body)
VELMORA_FFI_ENTRY(velmora_complex_lu_solve_batched, VELMORA_BIND_COMPLEX_MATRIX_RHS("trans"),
                  velmora::complex_lu_solve_batched_body)
VELMORA_FFI_ENTRY(velmora_complex_lu_logdet, VELMORA_BIND_COMPLEX_LOGDET(),
                  velmora::complex_lu_logdet_body)
VELMORA_FFI_ENTRY(velmora_complex_lu_logdet_batched, VELMORA_BIND_COMPLEX_LOGDET(),
                  velmora::complex_lu_logdet_batched_body)
