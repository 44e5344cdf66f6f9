// Solves with a complex Hermitian factorization.
#include "cholesky/complex.h"
#include "cholesky/dense_solve.h"

namespace velmora {

Error complex_solve_with_factor(CholPattern* pattern, cholmod_factor* factor, int mode,
                                const complex128* b, int64_t n, int64_t nrhs, complex128* x_out,
                                std::vector<complex128>& scratch) {
  // The complex record's own workspaces: the real ones stay real.
  CholComplexRecord& r = *pattern->complex;
  return cholmod_dense_solve(factor, mode, b, n, nrhs, x_out, scratch, &r.X, &r.Y, &r.E);
}

}  // namespace velmora
