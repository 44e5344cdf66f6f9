// One body for CHOLMOD solves of row-major right-hand sides, real or complex:
// the layout changes around cholmod_solve2 and its workspaces.
#pragma once

#include <cholmod.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cholesky/calls.h"
#include "common/error.h"

namespace velmora {

// Solves with `factor` for the n x nrhs row-major `b` into `x_out`, with the
// workspace `cm`, through the caller's persistent workspaces X, Y, E (of the
// value type T, allocated with cm) and `scratch` for the column-major copy
// of several right-hand sides.
template <typename T>
Error cholmod_dense_solve(cholmod_common* cm, cholmod_factor* factor, int mode, const T* b,
                          int64_t n, int64_t nrhs, T* x_out, std::vector<T>& scratch,
                          cholmod_dense** X, cholmod_dense** Y, cholmod_dense** E) {
  // No columns (or no rows: a 0 x 0 matrix) means nothing to compute;
  // CHOLMOD would refuse the empty buffer although the answer is well
  // defined. A row count that differs from the factor's is still refused.
  if ((nrhs == 0 || n == 0) && static_cast<size_t>(n) == factor->n) return success();

  const T* column_major = b;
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
  B.x = const_cast<T*>(column_major);
  B.z = nullptr;
  B.xtype = CholCalls<T>::kXtype;
  B.dtype = CHOLMOD_DOUBLE;

  int ok = cholmod_solve2(mode, factor, &B, nullptr, X, nullptr, Y, E, cm);
  if (!ok || *X == nullptr || cm->status < 0) {
    return internal_error("velmora: cholmod_solve failed (status " + std::to_string(cm->status) +
                          ")");
  }
  const T* x = static_cast<const T*>((*X)->x);
  if (nrhs == 1) {
    std::memcpy(x_out, x, static_cast<size_t>(n) * sizeof(T));
  } else {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < nrhs; ++j) x_out[i * nrhs + j] = x[i + j * n];
    }
  }
  return success();
}

}  // namespace velmora
