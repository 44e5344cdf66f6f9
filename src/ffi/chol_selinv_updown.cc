// selinv and updown_solve handlers.
#include <mutex>
#include <vector>

#include "cholesky/pattern.h"
#include "cholesky/workspace.h"
#include "ffi/chol_steps.h"
#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"

namespace velmora {
namespace {

ffi::Error selinv_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Result Ainv, int64_t n) {
  const int64_t nnz = element_count(Ai);
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora: Ai, Aj, Ax must have the same length");
  }
  if (!holds(Ainv, nnz)) return invalid("velmora: result Ainv must hold nnz elements");

  std::lock_guard<std::mutex> lock(chol_mutex);
  start_workspace();
  CholPattern* pattern = nullptr;
  if (ffi::Error e = factorized_pattern(Ai, Aj, Ax, n, pattern); e.failure()) return e;
  return to_ffi(selected_inverse(pattern, nnz, Ainv->typed_data()));
}

ffi::Error updown_solve_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer C, F64Buffer b,
                             F64Result x, F64Result logdet, int64_t mode, int64_t downdate) {
  const int64_t rank = rank_of(b);
  if (rank != 1 && rank != 2) return invalid("velmora: b must be 1D or 2D");
  const int64_t n = dim(b, 0), nrhs = rank == 2 ? dim(b, 1) : 1;
  const int64_t nnz = element_count(Ai);
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora: Ai, Aj, Ax must have the same length");
  }
  if (rank_of(C) != 2 || dim(C, 0) != n) {
    return invalid("velmora: C must have shape (n, k) matching b's dimension n");
  }
  const int64_t k = dim(C, 1);
  if (!valid_solve_mode(mode)) return invalid("velmora: invalid solve mode");
  if (!holds(x, element_count(b))) return invalid("velmora: result x must have the shape of b");
  if (!holds(logdet, 1)) return invalid("velmora: result logdet must hold one element");

  std::lock_guard<std::mutex> lock(chol_mutex);
  start_workspace();
  CholPattern* pattern = nullptr;
  if (ffi::Error e = factorized_pattern(Ai, Aj, Ax, n, pattern); e.failure()) return e;
  double d = 0.0;
  Error e = apply_updown(pattern, C.typed_data(), n, k, downdate != 0, &d);
  if (!e.ok()) return to_ffi(std::move(e));
  logdet->typed_data()[0] = d;
  std::vector<double> scratch;
  return to_ffi(solve_with_factor(pattern, pattern->updown_factor, static_cast<int>(mode),
                                  b.typed_data(), n, nrhs, x->typed_data(), scratch));
}

}  // namespace
}  // namespace velmora

VELMORA_FFI_ENTRY(velmora_selinv, VELMORA_BIND_MATRIX_REAL("n"), velmora::selinv_body)
VELMORA_FFI_ENTRY(velmora_updown_solve, VELMORA_BIND_UPDATE(), velmora::updown_solve_body)
