#include "cholesky/dense_solve.h"
#include "cholesky/pattern.h"

namespace velmora {

Error solve_with_factor(CholPattern* pattern, cholmod_factor* factor, int mode, const double* b,
                        int64_t n, int64_t nrhs, double* x_out, std::vector<double>& scratch) {
  return cholmod_dense_solve(factor, mode, b, n, nrhs, x_out, scratch, &pattern->X, &pattern->Y,
                             &pattern->E);
}

}  // namespace velmora
