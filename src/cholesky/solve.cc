/*
 * Solves with a given CHOLMOD factor for real or complex right-hand sides: each overload takes its
 * value type's context from the pattern and hands the solve, with that context's X, Y and E
 * workspaces, to cholmod_dense_solve.
 */
#include "cholesky/context.h"
#include "cholesky/dense_solve.h"
#include "cholesky/pattern.h"

namespace velmora {

// The workspaces of the context's value type: real solves never touch the
// complex ones, nor the other way round.
template <typename T>
Error solve_in(const CholContext<T>& ctx, cholmod_factor* factor, int mode, const T* b, int64_t n,
               int64_t nrhs, T* x_out, std::vector<T>& scratch) {
  // ctx.numeric is dereferenced without a check, so the context must already hold numeric state of
  // this value type.
  CholNumeric<T>& numeric = *ctx.numeric;
  return cholmod_dense_solve(ctx.cm, factor, mode, b, n, nrhs, x_out, scratch, &numeric.X,
                             &numeric.Y, &numeric.E);
}

// Explicit instantiations for the two value types the overloads below call.
template Error solve_in(const CholContext<double>&, cholmod_factor*, int, const double*, int64_t,
                        int64_t, double*, std::vector<double>&);
template Error solve_in(const CholContext<complex128>&, cholmod_factor*, int, const complex128*,
                        int64_t, int64_t, complex128*, std::vector<complex128>&);

Error solve_with_factor(CholPattern* pattern, cholmod_factor* factor, int mode, const double* b,
                        int64_t n, int64_t nrhs, double* x_out, std::vector<double>& scratch) {
  // The factor passed in is used for the solve; the pattern supplies only the context's common
  // object and workspaces.
  return solve_in(pattern_context<double>(pattern), factor, mode, b, n, nrhs, x_out, scratch);
}

Error solve_with_factor(CholPattern* pattern, cholmod_factor* factor, int mode,
                        const complex128* b, int64_t n, int64_t nrhs, complex128* x_out,
                        std::vector<complex128>& scratch) {
  return solve_in(pattern_context<complex128>(pattern), factor, mode, b, n, nrhs, x_out, scratch);
}

}  // namespace velmora
