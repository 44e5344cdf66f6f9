// Selected inversion by the Takahashi recurrence on a simplicial LDL' factor.
//
// For P A P' = L D L' and Z = (L D L')^-1 restricted to the pattern of L,
// column c with off-diagonal rows S satisfies
//   Z(S, c) = -Z(S, S) L(S, c)
//   Z(c, c) = 1 / D(c, c) - Z(S, c)' L(S, c).
// Columns are processed from last to first; every Z(r_s, r_k) read lies in
// column r_k of the pattern of L (by fill-in) and r_k > c, so it is known.
#include <algorithm>
#include <complex>
#include <vector>

#include "cholesky/blas.h"
#include "cholesky/calls.h"
#include "cholesky/context.h"
#include "cholesky/pattern.h"
#include "cholesky/workspace.h"

namespace velmora {

namespace {

// The recurrence for either value type. For a complex Hermitian factor,
// P A P' = L D L^H with D real, and the transposes become conjugate
// transposes: Z(S, c) = -Z(S, S) L(S, c), Z(c, c) = 1 / D(c, c) -
// Z(S, c)^H L(S, c), where Z(S, S) is stored by its lower triangle and its
// upper one is read as the conjugate.
template <typename T>
void inverse_columns(const cholmod_factor* F, T* Z) {
  const int64_t n = static_cast<int64_t>(F->n);
  const int* p = static_cast<const int*>(F->p);
  const int* ri = static_cast<const int*>(F->i);
  const T* x = static_cast<const T*>(F->x);
  std::vector<T> t;

  for (int64_t c = n - 1; c >= 0; --c) {
    const int64_t d = p[c];
    const int64_t m = p[c + 1] - p[c] - 1;
    const int* r = ri + d + 1;
    const T* l = x + d + 1;
    t.assign(static_cast<size_t>(m), T(0.0));
    for (int64_t k = 0; k < m; ++k) {
      // Z(r_s, r_k) for s >= k lies in column r_k. Both that column's rows and
      // r_k < r_{k+1} < ... ascend, so one forward walk finds every entry (an
      // entry absent from the pattern counts as zero), without scattering the
      // column into a dense vector.
      const int rk = r[k];
      int64_t q = p[rk] + 1;
      const int64_t q_end = p[rk + 1];
      for (int64_t s = k; s < m; ++s) {
        T v;
        if (s == k) {
          v = Z[p[rk]];
        } else {
          while (q < q_end && ri[q] < r[s]) ++q;
          v = (q < q_end && ri[q] == r[s]) ? Z[q] : T(0.0);
        }
        t[s] += v * l[k];
        if (s != k) t[k] += blas::conj_of(v) * l[s];
      }
    }
    T z = T(1.0) / x[d];
    for (int64_t s = 0; s < m; ++s) {
      Z[d + 1 + s] = -t[s];
      z -= blas::conj_of(-t[s]) * l[s];
    }
    Z[d] = z;
  }
}

template <typename T>
void entries_at(const cholmod_factor* F, const T* Z, const int32_t* Ai, const int32_t* Aj,
                int64_t count, T* out) {
  const int64_t n = static_cast<int64_t>(F->n);
  const int* p = static_cast<const int*>(F->p);
  const int* ri = static_cast<const int*>(F->i);
  const int* perm = static_cast<const int*>(F->Perm);
  std::vector<int> pinv(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) pinv[perm[k]] = static_cast<int>(k);

  for (int64_t e2 = 0; e2 < count; ++e2) {
    const int a = pinv[Ai[e2]], b = pinv[Aj[e2]];
    const int lo = std::min(a, b), hi = std::max(a, b);
    if (lo == hi) {
      // Real for a Hermitian matrix; drop the rounding in the imaginary part.
      out[e2] = T(std::real(Z[p[lo]]));
      continue;
    }
    T value(0.0);
    for (int64_t q = p[lo] + 1; q < p[lo + 1]; ++q) {
      if (ri[q] == hi) {
        // Column lo holds the lower triangle; above it is the conjugate.
        value = a < b ? blas::conj_of(Z[q]) : Z[q];
        break;
      }
    }
    out[e2] = value;
  }
}

// The value type's LDL' copy of its factor, made again only after a
// refactorization.
template <typename T>
Error simplicial_ldl(CholNumeric<T>& numeric, cholmod_common* cm) {
  if (numeric.ldl != nullptr && numeric.ldl_generation == numeric.factor_count) return success();
  if (numeric.ldl != nullptr) cholmod_free_factor(&numeric.ldl, cm);
  numeric.ldl = cholmod_copy_factor(numeric.L, cm);
  if (numeric.ldl == nullptr) return internal_error("velmora: cholmod_copy_factor failed");
  if (!cholmod_change_factor(CholCalls<T>::kXtype, false, false, true, true, numeric.ldl, cm)) {
    return internal_error("velmora: cholmod_change_factor failed");
  }
  numeric.ldl_generation = numeric.factor_count;
  return success();
}

}  // namespace

template <typename T>
Error selected_inverse_in(const CholPattern& pattern, const CholContext<T>& ctx, int64_t count,
                          T* out) {
  CholNumeric<T>& numeric = *ctx.numeric;
  Error e = simplicial_ldl(numeric, ctx.cm);
  if (!e.ok()) return e;
  const cholmod_factor* F = numeric.ldl;
  std::vector<T> Z(static_cast<size_t>(F->n > 0 ? static_cast<const int*>(F->p)[F->n] : 0), T(0.0));
  inverse_columns(F, Z.data());
  entries_at(F, Z.data(), pattern.Ai.data(), pattern.Aj.data(), count, out);
  return success();
}

template Error selected_inverse_in(const CholPattern&, const CholContext<double>&, int64_t,
                                   double*);
template Error selected_inverse_in(const CholPattern&, const CholContext<complex128>&, int64_t,
                                   complex128*);

Error to_simplicial_ldl(CholPattern* pattern) {
  return simplicial_ldl<double>(*pattern, chol_common());
}

Error selected_inverse(CholPattern* pattern, int64_t count, double* out) {
  return selected_inverse_in(*pattern, pattern_context<double>(pattern), count, out);
}

Error selected_inverse(CholPattern* pattern, int64_t count, complex128* out) {
  return selected_inverse_in(*pattern, pattern_context<complex128>(pattern), count, out);
}

}  // namespace velmora
