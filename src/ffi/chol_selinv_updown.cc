// selinv and updown_solve handlers.
#include <vector>

#include "cholesky/pattern.h"
#include "cholesky/workspace.h"
#include "ffi/chol_steps.h"
#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"
#include "ffi/shape_checks.h"

namespace velmora {
namespace {

// Factorizes the matrix under the workspace lock and writes its selected inverse into Ainv, one
// value per stored coordinate, which is why Ainv must hold nnz elements.
ffi::Error selinv_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Result Ainv, int64_t n) {
  int64_t nnz = 0;
  if (ffi::Error e = check_coordinates(kCholPrefix, Ai, Aj, Ax, nnz); e.failure()) return e;
  if (!holds(Ainv, nnz)) return refuse(kCholPrefix, "result Ainv must hold nnz elements");

  CholWorkspaceLock lock;
  CholPatternUse pattern;
  if (ffi::Error e = factorized_pattern(Ai, Aj, Ax, n, pattern); e.failure()) return e;
  return to_ffi(selected_inverse(pattern, nnz, Ainv->typed_data()));
}

ffi::Error updown_solve_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, F64Buffer C, F64Buffer b,
                             F64Result x, F64Result logdet, int64_t mode, int64_t downdate) {
  RhsShape rhs;
  int64_t nnz = 0;
  // b is checked first because its dimension n sets the row count C must have and the order the
  // factorization uses.
  if (ffi::Error e = check_rhs(kCholPrefix, b, false, rhs); e.failure()) return e;
  if (ffi::Error e = check_coordinates(kCholPrefix, Ai, Aj, Ax, nnz); e.failure()) return e;
  if (rank_of(C) != 2 || dim(C, 0) != rhs.n) {
    return refuse(kCholPrefix, "C must have shape (n, k) matching b's dimension n");
  }
  const int64_t k = dim(C, 1);
  if (ffi::Error e = check_mode(kCholPrefix, &mode); e.failure()) return e;
  if (ffi::Error e = check_x(kCholPrefix, x, b); e.failure()) return e;
  if (ffi::Error e = check_logdet_result(kCholPrefix, logdet, false, 1); e.failure()) return e;

  CholWorkspaceLock lock;
  CholPatternUse pattern;
  if (ffi::Error e = factorized_pattern(Ai, Aj, Ax, rhs.n, pattern); e.failure()) return e;
  double d = 0.0;
  // Applies a rank-k change built from C's k columns to the fresh factor, as a downdate when
  // downdate is nonzero; on failure it returns before logdet or x is written.
  Error e = apply_updown(pattern, C.typed_data(), rhs.n, k, downdate != 0, &d);
  if (!e.ok()) return to_ffi(std::move(e));
  logdet->typed_data()[0] = d;
  std::vector<double> scratch;
  // Solves with updown_factor rather than L, so x answers the modified matrix.
  return to_ffi(solve_with_factor(pattern, pattern->updown_factor, static_cast<int>(mode),
                                  b.typed_data(), rhs.n, rhs.nrhs, x->typed_data(), scratch));
}

}  // namespace
}  // namespace velmora

VELMORA_FFI_ENTRY(velmora_selinv, VELMORA_BIND_MATRIX_REAL("n"), velmora::selinv_body)
VELMORA_FFI_ENTRY(velmora_updown_solve, VELMORA_BIND_UPDATE(), velmora::updown_solve_body)
