// Numeric factorization of either value type over the pattern's symbolic
// analysis, with its one-entry value cache.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "cholesky/blas_threads.h"
#include "cholesky/calls.h"
#include "cholesky/context.h"
#include "cholesky/pattern.h"
#include "cholesky/workspace.h"

namespace velmora {

namespace {

// Each counts its value type; added to by calls on any thread.
std::atomic<int64_t> chol_factorization_count{0};
std::atomic<int64_t> complex_factorization_count{0};

template <typename T>
void invalidate(CholNumeric<T>& numeric) {
  numeric.has_values = false;
  numeric.last_values.clear();
}

// A's values from Ax through slot_of: duplicates summed in input order,
// entries below the diagonal skipped.
template <typename T>
void scatter(const CholPattern& pattern, const T* Ax, int64_t nnz, cholmod_sparse* A) {
  T* x = static_cast<T*>(A->x);
  std::fill(x, x + A->nzmax, T(0.0));
  const int64_t* slot = pattern.slot_of.data();
  for (int64_t k = 0; k < nnz; ++k) {
    if (slot[k] >= 0) x[slot[k]] += Ax[k];
  }
  if constexpr (ValueTraits<T>::kComplex) {
    // The diagonal of a Hermitian matrix is real, so its imaginary part is
    // taken as zero, as LAPACK's zpotrf does: a Hermitian matrix computed in
    // floating point (M M^H, D A D^H) carries rounding-level imaginary parts
    // there, which would otherwise fail the call or reach CHOLMOD, whose
    // Hermitian factorization takes the diagonal to be real. Applied to the
    // summed entries (duplicates add up first), so the matrix factorized is
    // the Hermitian one whose upper triangle the values give; the Python
    // layer reads the diagonal alike for derivatives.
    const int* p = static_cast<const int*>(A->p);
    const int* i = static_cast<const int*>(A->i);
    for (size_t j = 0; j < A->ncol; ++j) {
      for (int q = p[j]; q < p[j + 1]; ++q) {
        if (static_cast<size_t>(i[q]) == j) x[q].imag(0.0);
      }
    }
  }
}


// The pivots of a Hermitian factorization are real; for complex factors
// their imaginary parts are stored as zeros.
template <typename T>
double logdet_of(const cholmod_factor* factor) {
  double sum = 0.0;
  const T* x = static_cast<const T*>(factor->x);
  if (factor->is_super) {
    const int* super = static_cast<const int*>(factor->super);
    const int* pi = static_cast<const int*>(factor->pi);
    const int* px = static_cast<const int*>(factor->px);
    for (size_t s = 0; s < factor->nsuper; ++s) {
      int64_t ncols = super[s + 1] - super[s];
      int64_t nrows = pi[s + 1] - pi[s];
      int64_t base = px[s];
      for (int64_t j = 0; j < ncols; ++j) {
        sum += 2.0 * std::log(ValueTraits<T>::real(x[base + j * (nrows + 1)]));
      }
    }
  } else {
    const int* p = static_cast<const int*>(factor->p);
    double scale = factor->is_ll ? 2.0 : 1.0;
    for (size_t j = 0; j < factor->n; ++j) sum += scale * std::log(ValueTraits<T>::real(x[p[j]]));
  }
  return sum;
}

}  // namespace

cholmod_factor* symbolic_copy(const cholmod_factor* L, cholmod_common* cm) {
  cholmod_factor* copy = cholmod_copy_factor(const_cast<cholmod_factor*>(L), cm);
  if (copy != nullptr && copy->xtype != CHOLMOD_PATTERN &&
      !cholmod_change_factor(CHOLMOD_PATTERN, copy->is_ll, copy->is_super, /*to_packed=*/1,
                             /*to_monotonic=*/1, copy, cm)) {
    cholmod_free_factor(&copy, cm);
  }
  return copy;
}

// The numeric state for values of type T, created for complex values on
// first use: a complex copy of the pattern's matrix and a factor object
// copied from its symbolic analysis. When real work has already factorized
// the pattern, the factor carries real values; they are dropped so that only
// the analysis (ordering, column counts, supernodes) is kept.
template <typename T>
CholNumeric<T>* numeric_for(CholPattern* pattern, cholmod_common* cm, std::string& error) {
  if constexpr (ValueTraits<T>::kComplex) {
    if (!pattern->complex) {
      auto numeric = std::make_unique<CholNumeric<T>>();
      numeric->A = cholmod_copy_sparse(pattern->A, cm);
      bool ok = numeric->A != nullptr &&
                cholmod_sparse_xtype(CholCalls<T>::kXtype, numeric->A, cm);
      if (ok) numeric->L = symbolic_copy(pattern->L, cm);
      ok = ok && numeric->L != nullptr;
      if (!ok) {
        error = "velmora: could not set up the complex factor (status " +
                std::to_string(cm->status) + ")";
        release_numeric(*numeric, cm);
        return nullptr;
      }
      pattern->complex = std::move(numeric);
    }
  }
  return numeric_of<T>(pattern);
}

template <typename T>
CholContext<T> pattern_context(CholPattern* pattern) {
  return CholContext<T>{chol_common(), numeric_of<T>(pattern)};
}

template <typename T>
CholContext<T> use_context(const CholPatternUse& use) {
  return CholContext<T>{use.workspace(), numeric_of<T>(use.get())};
}

template <typename T>
bool factorize_in(const CholPattern& pattern, const CholContext<T>& ctx, const T* Ax, int64_t nnz,
                  std::string& error, bool may_reuse) {
  CholNumeric<T>* numeric = ctx.numeric;
  // A byte comparison: -0.0 differs from 0.0, and a NaN matches itself.
  if (may_reuse && numeric->has_values && static_cast<int64_t>(numeric->last_values.size()) == nnz &&
      same_values(numeric->last_values.data(), Ax, nnz)) {
    return true;
  }

  scatter(pattern, Ax, nnz, numeric->A);
  cholmod_common* cm = ctx.cm;
  cm->status = CHOLMOD_OK;
  {
    FactorBlasCount blas(factor_flops<T>(pattern), ctx.blas_kept);
    cholmod_factorize(numeric->A, numeric->L, cm);
  }
  if (cm->status == CHOLMOD_NOT_POSDEF) {
    invalidate(*numeric);
    error = "velmora: matrix is not positive definite (failure at column " +
            std::to_string(numeric->L->minor) + ")";
    return false;
  }
  if (cm->status < 0) {
    invalidate(*numeric);
    error = "velmora: cholmod_factorize failed (status " + std::to_string(cm->status) + ")";
    return false;
  }
  // An LDL' factorization can report success with a zero or negative pivot;
  // a non-finite log-determinant is how that shows.
  double d = logdet_from_factor(numeric->L);
  if (!std::isfinite(d)) {
    invalidate(*numeric);
    error = "velmora: matrix is not positive definite";
    return false;
  }

  numeric->last_values.assign(Ax, Ax + nnz);
  numeric->logdet = d;
  numeric->has_values = true;
  numeric->factor_count += 1;
  return true;
}

template <typename T>
bool factorize_numeric_in(CholPattern* pattern, cholmod_common* cm, const T* Ax, int64_t nnz,
                          std::string& error) {
  CholNumeric<T>* numeric = numeric_for<T>(pattern, cm, error);
  if (numeric == nullptr) return false;
  const int64_t before = numeric->factor_count;
  const bool ok = factorize_in(*pattern, CholContext<T>{cm, numeric}, Ax, nnz, error);
  add_factorizations<T>(numeric->factor_count - before);
  return ok;
}

template <typename T>
void add_factorizations(int64_t k) {
  (ValueTraits<T>::kComplex ? complex_factorization_count : chol_factorization_count)
      .fetch_add(k);
}

template CholNumeric<double>* numeric_for(CholPattern*, cholmod_common*, std::string&);
template CholNumeric<complex128>* numeric_for(CholPattern*, cholmod_common*, std::string&);
template CholContext<double> pattern_context(CholPattern*);
template CholContext<complex128> pattern_context(CholPattern*);
template CholContext<double> use_context(const CholPatternUse&);
template CholContext<complex128> use_context(const CholPatternUse&);
template bool factorize_in(const CholPattern&, const CholContext<double>&, const double*, int64_t,
                           std::string&, bool);
template bool factorize_in(const CholPattern&, const CholContext<complex128>&, const complex128*,
                           int64_t, std::string&, bool);
template bool factorize_numeric_in(CholPattern*, cholmod_common*, const double*, int64_t,
                                   std::string&);
template bool factorize_numeric_in(CholPattern*, cholmod_common*, const complex128*, int64_t,
                                   std::string&);
template void add_factorizations<double>(int64_t);
template void add_factorizations<complex128>(int64_t);

int64_t chol_factorization_total() {
  return chol_factorization_count.load() + complex_factorization_count.load();
}

bool factorize_numeric(CholPattern* pattern, const double* Ax, int64_t nnz, std::string& error) {
  return factorize_numeric_in(pattern, chol_common(), Ax, nnz, error);
}

bool factorize_numeric(CholPattern* pattern, const complex128* Ax, int64_t nnz,
                       std::string& error) {
  return factorize_numeric_in(pattern, chol_common(), Ax, nnz, error);
}

double logdet_from_factor(const cholmod_factor* factor) {
  return factor->xtype == CHOLMOD_COMPLEX ? logdet_of<complex128>(factor)
                                          : logdet_of<double>(factor);
}

}  // namespace velmora
