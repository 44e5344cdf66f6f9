#include <algorithm>
#include <cmath>
#include <cstring>

#include "cholesky/complex.h"
#include "cholesky/pattern.h"
#include "cholesky/workspace.h"

namespace velmora {

namespace {

int64_t chol_factorization_count = 0;

void invalidate(CholPattern* pattern) {
  pattern->has_values = false;
  pattern->last_values.clear();
}

}  // namespace

int64_t chol_factorization_total() {
  return chol_factorization_count + complex_factorization_total();
}

bool factorize_numeric(CholPattern* pattern, const double* Ax, int64_t nnz, std::string& error) {
  // A byte comparison: -0.0 differs from 0.0, and a NaN matches itself.
  if (pattern->has_values && static_cast<int64_t>(pattern->last_values.size()) == nnz &&
      (nnz == 0 ||
       std::memcmp(pattern->last_values.data(), Ax, static_cast<size_t>(nnz) * sizeof(double)) == 0)) {
    return true;
  }

  cholmod_sparse* A = pattern->A;
  double* x = static_cast<double*>(A->x);
  std::fill(x, x + A->nzmax, 0.0);
  const int64_t* slot = pattern->slot_of.data();
  for (int64_t k = 0; k < nnz; ++k) {
    if (slot[k] >= 0) x[slot[k]] += Ax[k];
  }

  cholmod_common* cm = chol_common();
  cm->status = CHOLMOD_OK;
  cholmod_factorize(A, pattern->L, cm);
  if (cm->status == CHOLMOD_NOT_POSDEF) {
    invalidate(pattern);
    error = "velmora: matrix is not positive definite (failure at column " +
            std::to_string(pattern->L->minor) + ")";
    return false;
  }
  if (cm->status < 0) {
    invalidate(pattern);
    error = "velmora: cholmod_factorize failed (status " + std::to_string(cm->status) + ")";
    return false;
  }
  // An LDL' factorization can report success with a zero or negative pivot;
  // a non-finite log-determinant is how that shows.
  double d = logdet_from_factor(pattern->L);
  if (!std::isfinite(d)) {
    invalidate(pattern);
    error = "velmora: matrix is not positive definite";
    return false;
  }

  pattern->last_values.assign(Ax, Ax + nnz);
  pattern->logdet = d;
  pattern->has_values = true;
  pattern->factor_count += 1;
  chol_factorization_count += 1;
  return true;
}

double logdet_from_factor(const cholmod_factor* factor) {
  double sum = 0.0;
  const double* x = static_cast<const double*>(factor->x);
  if (factor->is_super) {
    const int* super = static_cast<const int*>(factor->super);
    const int* pi = static_cast<const int*>(factor->pi);
    const int* px = static_cast<const int*>(factor->px);
    for (size_t s = 0; s < factor->nsuper; ++s) {
      int64_t ncols = super[s + 1] - super[s];
      int64_t nrows = pi[s + 1] - pi[s];
      int64_t base = px[s];
      for (int64_t j = 0; j < ncols; ++j) sum += 2.0 * std::log(x[base + j * (nrows + 1)]);
    }
  } else {
    const int* p = static_cast<const int*>(factor->p);
    double scale = factor->is_ll ? 2.0 : 1.0;
    for (size_t j = 0; j < factor->n; ++j) sum += scale * std::log(x[p[j]]);
  }
  return sum;
}

}  // namespace velmora
