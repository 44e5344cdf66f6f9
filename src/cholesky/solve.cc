#include "cholesky/dense_solve.h"
#include "cholesky/pattern.h"

namespace velmora {

namespace {

// The workspaces of the factor's value type: real solves never touch the
// complex ones, nor the other way round.
template <typename T>
Error solve(CholPattern* pattern, cholmod_factor* factor, int mode, const T* b, int64_t n,
            int64_t nrhs, T* x_out, std::vector<T>& scratch) {
  CholNumeric<T>& numeric = *numeric_of<T>(pattern);
  return cholmod_dense_solve(factor, mode, b, n, nrhs, x_out, scratch, &numeric.X, &numeric.Y,
                             &numeric.E);
}

}  // namespace

Error solve_with_factor(CholPattern* pattern, cholmod_factor* factor, int mode, const double* b,
                        int64_t n, int64_t nrhs, double* x_out, std::vector<double>& scratch) {
  return solve(pattern, factor, mode, b, n, nrhs, x_out, scratch);
}

Error solve_with_factor(CholPattern* pattern, cholmod_factor* factor, int mode,
                        const complex128* b, int64_t n, int64_t nrhs, complex128* x_out,
                        std::vector<complex128>& scratch) {
  return solve(pattern, factor, mode, b, n, nrhs, x_out, scratch);
}

}  // namespace velmora
