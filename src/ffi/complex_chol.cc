// Complex Hermitian Cholesky handlers that factorize from coordinates and
// answer in one call: complex_chol_solve, complex_chol_solve_batched,
// complex_chol_logdet, complex_chol_logdet_batched.
#include <mutex>
#include <vector>

#include "cholesky/workspace.h"
#include "ffi/complex_chol_steps.h"
#include "ffi/handlers.h"

namespace velmora {
namespace {

// b sets both the matrix order and the right-hand sides: b of shape (5, 3) gives n = 5 and nrhs =
// 3, so the pattern is found or built for order 5 and x must hold 15 elements; a 1D b gives nrhs =
// 1.
ffi::Error complex_chol_solve_body(I32Buffer Ai, I32Buffer Aj, C128Buffer Ax, C128Buffer b,
                                   C128Result x, int64_t mode) {
  const int64_t rank = rank_of(b);
  if (rank != 1 && rank != 2) return invalid("velmora: b must be 1D or 2D");
  const int64_t n = dim(b, 0), nrhs = rank == 2 ? dim(b, 1) : 1;
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora: Ai, Aj, Ax must have the same length");
  }
  if (!valid_solve_mode(mode)) return invalid("velmora: invalid solve mode");
  if (!holds(x, element_count(b))) return invalid("velmora: result x must have the shape of b");

  // The lock spans the factorization and the solve because both go through the pattern's one
  // complex factor, which another body's factorization would overwrite.
  std::lock_guard<std::mutex> lock(chol_mutex);
  start_workspace();
  CholPattern* pattern = nullptr;
  if (ffi::Error e = complex_factorized_pattern(Ai, Aj, Ax, n, pattern); e.failure()) return e;
  std::vector<std::complex<double>> scratch;
  // Solves with pattern->complex->L, the factor just written by complex_factorized_pattern from
  // this Ax.
  return to_ffi(complex_solve_with_factor(pattern, pattern->complex->L, static_cast<int>(mode),
                                          values_of(b), n, nrhs, values_of(x), scratch));
}

// Every entry shares Ai and Aj and brings its own row of Ax: with batch = 4, n = 10 and nrhs = 2,
// block is 20, so entry k reads Ax from k * nnz and b from k * 20, and writes x from k * 20.
ffi::Error complex_chol_solve_batched_body(I32Buffer Ai, I32Buffer Aj, C128Buffer Ax,
                                           C128Buffer b, C128Result x, int64_t mode) {
  const int64_t rank = rank_of(b);
  if (rank != 2 && rank != 3) return invalid("velmora: batched b must be 2D or 3D");
  const int64_t batch = dim(b, 0), n = dim(b, 1), nrhs = rank == 3 ? dim(b, 2) : 1;
  const int64_t nnz = element_count(Ai);
  if (rank_of(Ax) != 2 || dim(Ax, 0) != batch || dim(Ax, 1) != nnz) {
    return invalid("velmora: batched Ax must have shape (batch, nnz) matching b");
  }
  if (element_count(Aj) != nnz) return invalid("velmora: Ai, Aj must have the same length");
  if (!valid_solve_mode(mode)) return invalid("velmora: invalid solve mode");
  if (!holds(x, element_count(b))) return invalid("velmora: result x must have the shape of b");

  std::lock_guard<std::mutex> lock(chol_mutex);
  start_workspace();
  CholPattern* pattern = nullptr;
  // The pattern is found or built once, for n taken from b; only the values are factorized per
  // entry.
  if (ffi::Error e = pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::vector<std::complex<double>> scratch;
  const int64_t block = n * nrhs;
  for (int64_t k = 0; k < batch; ++k) {
    // Each entry refactorizes into the same complex factor and replaces the last entry's, so its
    // solve must run before the next iteration; on a failure the entries before it are already
    // written to x.
    ffi::Error f = complex_factorize_step(pattern, values_of(Ax) + k * nnz, nnz);
    if (f.failure()) return f;
    Error e = complex_solve_with_factor(pattern, pattern->complex->L, static_cast<int>(mode),
                                        values_of(b) + k * block, n, nrhs,
                                        values_of(x) + k * block, scratch);
    if (!e.ok()) return to_ffi(std::move(e));
  }
  return ffi::Error::Success();
}

// Unlike the solve bodies, the order n comes from the attribute, as no b is passed.
ffi::Error complex_chol_logdet_body(I32Buffer Ai, I32Buffer Aj, C128Buffer Ax, F64Result logdet,
                                    int64_t n) {
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora: Ai, Aj, Ax must have the same length");
  }
  if (!holds(logdet, 1)) return invalid("velmora: result logdet must hold one element");

  std::lock_guard<std::mutex> lock(chol_mutex);
  start_workspace();
  CholPattern* pattern = nullptr;
  if (ffi::Error e = complex_factorized_pattern(Ai, Aj, Ax, n, pattern); e.failure()) return e;
  // Copies the log det that the factorization left in the pattern's complex factor.
  logdet->typed_data()[0] = pattern->complex->logdet;
  return ffi::Error::Success();
}

// log det of each of a batch of value sets of one pattern (Ax of shape
// (batch, nnz)), factorized in turn through the pattern's complex factor.
ffi::Error complex_chol_logdet_batched_body(I32Buffer Ai, I32Buffer Aj, C128Buffer Ax,
                                            F64Result logdet, int64_t n) {
  // batch is whatever Ax's first dimension holds; with batch 0 the pattern is still found or built
  // and the loop writes nothing.
  const int64_t nnz = element_count(Ai);
  if (rank_of(Ax) != 2 || dim(Ax, 1) != nnz) {
    return invalid("velmora: batched Ax must have shape (batch, nnz)");
  }
  const int64_t batch = dim(Ax, 0);
  if (element_count(Aj) != nnz) return invalid("velmora: Ai, Aj must have the same length");
  if (!holds(logdet, batch)) return invalid("velmora: result logdet must hold batch elements");

  std::lock_guard<std::mutex> lock(chol_mutex);
  start_workspace();
  CholPattern* pattern = nullptr;
  if (ffi::Error e = pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  for (int64_t k = 0; k < batch; ++k) {
    ffi::Error f = complex_factorize_step(pattern, values_of(Ax) + k * nnz, nnz);
    if (f.failure()) return f;
    // Read now, since the next entry's factorization replaces this value.
    logdet->typed_data()[k] = pattern->complex->logdet;
  }
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

// The solve handlers share one binding, so the batched shapes of Ax and b are checked only in the
// body; the logdet bindings return a real log det and no sign.
VELMORA_FFI_ENTRY(velmora_complex_chol_solve, VELMORA_BIND_COMPLEX_MATRIX_RHS("mode"),
                  velmora::complex_chol_solve_body)
VELMORA_FFI_ENTRY(velmora_complex_chol_solve_batched, VELMORA_BIND_COMPLEX_MATRIX_RHS("mode"),
                  velmora::complex_chol_solve_batched_body)
VELMORA_FFI_ENTRY(velmora_complex_chol_logdet,
                  ::xla::ffi::Ffi::Bind()
                      .Arg<::velmora::I32Buffer>() /*Ai*/
                      .Arg<::velmora::I32Buffer>() /*Aj*/
                      .Arg<::velmora::C128Buffer>() /*Ax*/
                      .Ret<::velmora::F64Buffer>() /*logdet*/
                      .Attr<int64_t>("n"),
                  velmora::complex_chol_logdet_body)
VELMORA_FFI_ENTRY(velmora_complex_chol_logdet_batched,
                  ::xla::ffi::Ffi::Bind()
                      .Arg<::velmora::I32Buffer>() /*Ai*/
                      .Arg<::velmora::I32Buffer>() /*Aj*/
                      .Arg<::velmora::C128Buffer>() /*Ax: (batch, nnz)*/
                      .Ret<::velmora::F64Buffer>() /*logdet: (batch,)*/
                      .Attr<int64_t>("n"),
                  velmora::complex_chol_logdet_batched_body)
