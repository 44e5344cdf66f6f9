// Solves with a complex Hermitian factorization.
#include <cstring>

#include "cholesky/complex.h"
#include "cholesky/workspace.h"

namespace velmora {

Error complex_solve_with_factor(CholPattern* pattern, cholmod_factor* factor, int mode,
                                const complex128* b, int64_t n, int64_t nrhs, complex128* x_out,
                                std::vector<complex128>& scratch) {
  // As in the real solve: an empty right-hand side of the factor's order is
  // answered without CHOLMOD, which would refuse the empty buffer.
  if ((nrhs == 0 || n == 0) && static_cast<size_t>(n) == factor->n) return success();

  const complex128* column_major = b;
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
  B.x = const_cast<complex128*>(column_major);
  B.z = nullptr;
  B.xtype = CHOLMOD_COMPLEX;
  B.dtype = CHOLMOD_DOUBLE;

  // The complex record's own workspaces: the real ones stay real.
  CholComplexRecord& r = *pattern->complex;
  cholmod_common* cm = chol_common();
  int ok = cholmod_solve2(mode, factor, &B, nullptr, &r.X, nullptr, &r.Y, &r.E, cm);
  if (!ok || r.X == nullptr || cm->status < 0) {
    return internal_error("velmora: cholmod_solve failed (status " + std::to_string(cm->status) +
                          ")");
  }
  const complex128* X = static_cast<const complex128*>(r.X->x);
  if (nrhs == 1) {
    std::memcpy(x_out, X, static_cast<size_t>(n) * sizeof(complex128));
  } else {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < nrhs; ++j) x_out[i * nrhs + j] = X[i + j * n];
    }
  }
  return success();
}

}  // namespace velmora
