#include <algorithm>
#include <cmath>

#include "cholesky/pattern.h"
#include "cholesky/workspace.h"

namespace velmora {

Error apply_updown(CholPattern* pattern, const double* C, int64_t n, int64_t k, bool downdate,
                   double* logdet) {
  Error e = to_simplicial_ldl(pattern);
  if (!e.ok()) return e;

  cholmod_common* cm = chol_common();
  if (pattern->updown_factor != nullptr) cholmod_free_factor(&pattern->updown_factor, cm);
  // Every call starts again from the LDL' copy; ldl itself is never modified.
  pattern->updown_factor = cholmod_copy_factor(pattern->ldl, cm);
  if (pattern->updown_factor == nullptr) return internal_error("velmora: cholmod_copy_factor failed");

  // cholmod_updown expects C in the factor's permuted row order.
  const int* perm = static_cast<const int*>(pattern->updown_factor->Perm);
  // At least one element, so that the header's data pointer is never null:
  // CHOLMOD refuses a dense matrix without values even when it has no
  // columns, and a rank-0 update is a valid (empty) modification.
  std::vector<double> permuted(static_cast<size_t>(std::max<int64_t>(n * k, 1)));
  for (int64_t r = 0; r < n; ++r) {
    for (int64_t j = 0; j < k; ++j) permuted[r + j * n] = C[perm[r] * k + j];
  }
  cholmod_dense header{};
  header.nrow = static_cast<size_t>(n);
  header.ncol = static_cast<size_t>(k);
  header.nzmax = static_cast<size_t>(n * k);
  header.d = static_cast<size_t>(n);
  header.x = permuted.data();
  header.z = nullptr;
  header.xtype = CHOLMOD_REAL;
  header.dtype = CHOLMOD_DOUBLE;

  cholmod_sparse* Cs = cholmod_dense_to_sparse(&header, true, cm);
  if (Cs == nullptr) return internal_error("velmora: cholmod_dense_to_sparse failed");
  int ok = cholmod_updown(!downdate, Cs, pattern->updown_factor, cm);
  cholmod_free_sparse(&Cs, cm);
  if (!ok || cm->status < 0) {
    return internal_error("velmora: cholmod_updown failed (status " + std::to_string(cm->status) +
                          ")");
  }
  double d = logdet_from_factor(pattern->updown_factor);
  if (!std::isfinite(d)) {
    return internal_error("velmora: updated matrix A \xC2\xB1 C C' is not positive definite");
  }
  *logdet = d;
  return success();
}

}  // namespace velmora
