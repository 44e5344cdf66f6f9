#include <cstring>

#include "cholesky/pattern.h"
#include "cholesky/workspace.h"

namespace velmora {

Error solve_with_factor(CholPattern* pattern, cholmod_factor* factor, int mode, const double* b,
                        int64_t n, int64_t nrhs, double* x_out, std::vector<double>& scratch) {
  // No columns (or no rows: a 0 x 0 matrix) means nothing to compute;
  // CHOLMOD would refuse the empty buffer although the answer is well
  // defined. A row count that differs from the factor's is still refused.
  if ((nrhs == 0 || n == 0) && static_cast<size_t>(n) == factor->n) return success();

  const double* column_major = b;
  if (nrhs > 1) {
    scratch.resize(static_cast<size_t>(n * nrhs));
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < nrhs; ++j) scratch[i + j * n] = b[i * nrhs + j];
    }
    column_major = scratch.data();
  }

  // A header over caller memory; CHOLMOD reads it and never frees it.
  cholmod_dense B;
  std::memset(&B, 0, sizeof(B));
  B.nrow = static_cast<size_t>(n);
  B.ncol = static_cast<size_t>(nrhs);
  B.nzmax = static_cast<size_t>(n * nrhs);
  B.d = static_cast<size_t>(n);
  B.x = const_cast<double*>(column_major);
  B.z = nullptr;
  B.xtype = CHOLMOD_REAL;
  B.dtype = CHOLMOD_DOUBLE;

  cholmod_common* cm = chol_common();
  int ok = cholmod_solve2(mode, factor, &B, nullptr, &pattern->X, nullptr, &pattern->Y,
                          &pattern->E, cm);
  if (!ok || pattern->X == nullptr || cm->status < 0) {
    return internal_error("velmora: cholmod_solve failed (status " + std::to_string(cm->status) +
                          ")");
  }
  const double* X = static_cast<const double*>(pattern->X->x);
  if (nrhs == 1) {
    std::memcpy(x_out, X, static_cast<size_t>(n) * sizeof(double));
  } else {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < nrhs; ++j) x_out[i * nrhs + j] = X[i + j * n];
    }
  }
  return success();
}

}  // namespace velmora
