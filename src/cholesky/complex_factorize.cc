// Complex Hermitian factorization over the real engine's symbolic analysis.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "cholesky/complex.h"
#include "cholesky/workspace.h"

namespace velmora {

namespace {

int64_t complex_factorization_count = 0;

void free_record_objects(CholComplexRecord& r, cholmod_common* cm) {
  if (r.L) cholmod_free_factor(&r.L, cm);
  if (r.A) cholmod_free_sparse(&r.A, cm);
  if (r.X) cholmod_free_dense(&r.X, cm);
  if (r.Y) cholmod_free_dense(&r.Y, cm);
  if (r.E) cholmod_free_dense(&r.E, cm);
  for (CholComplexHeld& h : r.held) {
    if (h.factor_copy) cholmod_free_factor(&h.factor_copy, cm);
  }
  r.held.clear();
}

// The pattern's complex record, created on first use: a complex copy of the
// pattern's matrix and a factor object copied from its symbolic analysis.
// When real work has already factorized the pattern, the copy carries real
// values; they are dropped so that only the analysis (ordering, column
// counts, supernodes) is kept.
Error complex_record(CholPattern* pattern, CholComplexRecord*& out) {
  if (!pattern->complex) {
    cholmod_common* cm = chol_common();
    auto record = std::make_shared<CholComplexRecord>();
    record->A = cholmod_copy_sparse(pattern->A, cm);
    bool ok = record->A != nullptr && cholmod_sparse_xtype(CHOLMOD_COMPLEX, record->A, cm);
    if (ok) record->L = cholmod_copy_factor(pattern->L, cm);
    ok = ok && record->L != nullptr;
    if (ok && record->L->xtype != CHOLMOD_PATTERN) {
      ok = cholmod_change_factor(CHOLMOD_PATTERN, record->L->is_ll, record->L->is_super,
                                 /*to_packed=*/1, /*to_monotonic=*/1, record->L, cm);
    }
    if (!ok) {
      const int status = cm->status;
      free_record_objects(*record, cm);
      return internal_error("velmora: could not set up the complex factor (status " +
                            std::to_string(status) + ")");
    }
    pattern->complex = std::move(record);
  }
  out = pattern->complex.get();
  return success();
}

void invalidate(CholComplexRecord& r) {
  r.has_values = false;
  r.last_values.clear();
}

}  // namespace

Error complex_factorize(CholPattern* pattern, const complex128* Ax, int64_t nnz) {
  CholComplexRecord* r = nullptr;
  if (Error e = complex_record(pattern, r); !e.ok()) return e;
  // A byte comparison: -0.0 differs from 0.0, and a NaN matches itself.
  if (r->has_values && static_cast<int64_t>(r->last_values.size()) == nnz &&
      (nnz == 0 || std::memcmp(r->last_values.data(), Ax,
                               static_cast<size_t>(nnz) * sizeof(complex128)) == 0)) {
    return success();
  }

  cholmod_sparse* A = r->A;
  complex128* x = static_cast<complex128*>(A->x);
  std::fill(x, x + A->nzmax, complex128(0.0, 0.0));
  const int64_t* slot = pattern->slot_of.data();
  for (int64_t k = 0; k < nnz; ++k) {
    if (slot[k] >= 0) x[slot[k]] += Ax[k];
  }
  // The diagonal of a Hermitian matrix is real, so its imaginary part is
  // taken as zero, as LAPACK's zpotrf does: a Hermitian matrix computed in
  // floating point (M M^H, D A D^H) carries rounding-level imaginary parts
  // there, which would otherwise fail the call or reach CHOLMOD, whose
  // Hermitian factorization takes the diagonal to be real. Applied to the
  // summed entries (duplicates add up first), so the matrix factorized is
  // the Hermitian one whose upper triangle the values give; the Python layer
  // reads the diagonal alike for derivatives.
  const int* p = static_cast<const int*>(A->p);
  const int* i = static_cast<const int*>(A->i);
  for (size_t j = 0; j < A->ncol; ++j) {
    for (int q = p[j]; q < p[j + 1]; ++q) {
      if (static_cast<size_t>(i[q]) == j) x[q].imag(0.0);
    }
  }

  cholmod_common* cm = chol_common();
  cm->status = CHOLMOD_OK;
  cholmod_factorize(A, r->L, cm);
  if (cm->status == CHOLMOD_NOT_POSDEF) {
    invalidate(*r);
    return internal_error("velmora: matrix is not positive definite (failure at column " +
                          std::to_string(r->L->minor) + ")");
  }
  if (cm->status < 0) {
    invalidate(*r);
    return internal_error("velmora: cholmod_factorize failed (status " +
                          std::to_string(cm->status) + ")");
  }
  const double d = complex_logdet_from_factor(r->L);
  if (!std::isfinite(d)) {
    invalidate(*r);
    return internal_error("velmora: matrix is not positive definite");
  }
  r->last_values.assign(Ax, Ax + nnz);
  r->logdet = d;
  r->has_values = true;
  complex_factorization_count += 1;
  return success();
}

double complex_logdet_from_factor(const cholmod_factor* factor) {
  // The pivots of a Hermitian factorization are real; their imaginary parts
  // are stored as zeros.
  double sum = 0.0;
  const complex128* x = static_cast<const complex128*>(factor->x);
  if (factor->is_super) {
    const int* super = static_cast<const int*>(factor->super);
    const int* pi = static_cast<const int*>(factor->pi);
    const int* px = static_cast<const int*>(factor->px);
    for (size_t s = 0; s < factor->nsuper; ++s) {
      const int64_t ncols = super[s + 1] - super[s];
      const int64_t nrows = pi[s + 1] - pi[s];
      const int64_t base = px[s];
      for (int64_t j = 0; j < ncols; ++j) sum += 2.0 * std::log(x[base + j * (nrows + 1)].real());
    }
  } else {
    const int* p = static_cast<const int*>(factor->p);
    const double scale = factor->is_ll ? 2.0 : 1.0;
    for (size_t j = 0; j < factor->n; ++j) sum += scale * std::log(x[p[j]].real());
  }
  return sum;
}

int64_t complex_factorization_total() { return complex_factorization_count; }

void release_complex_record(CholPattern* pattern) {
  if (!pattern->complex) return;
  free_record_objects(*pattern->complex, chol_common());
  pattern->complex.reset();
}

void trim_complex_held(CholPattern* pattern, uint64_t k) {
  if (!pattern->complex) return;
  auto& held = pattern->complex->held;
  if (held.size() <= k) return;
  cholmod_common* cm = chol_common();
  for (size_t s = static_cast<size_t>(k); s < held.size(); ++s) {
    if (held[s].factor_copy) cholmod_free_factor(&held[s].factor_copy, cm);
  }
  held.resize(static_cast<size_t>(k));
}

}  // namespace velmora
