// Selected inversion by the Takahashi recurrence on a simplicial LDL' factor.
//
// For P A P' = L D L' and Z = (L D L')^-1 restricted to the pattern of L,
// column c with off-diagonal rows S satisfies
//   Z(S, c) = -Z(S, S) L(S, c)
//   Z(c, c) = 1 / D(c, c) - L(S, c)' Z(S, c).
// Columns are processed from last to first; every Z(r_s, r_k) read lies in
// column r_k of the pattern of L (by fill-in) and r_k > c, so it is known.
#include <algorithm>

#include "cholesky/pattern.h"
#include "cholesky/workspace.h"

namespace velmora {

Error to_simplicial_ldl(CholPattern* pattern) {
  if (pattern->ldl != nullptr && pattern->ldl_generation == pattern->factor_count) return success();
  cholmod_common* cm = chol_common();
  if (pattern->ldl != nullptr) cholmod_free_factor(&pattern->ldl, cm);
  pattern->ldl = cholmod_copy_factor(pattern->L, cm);
  if (pattern->ldl == nullptr) return internal_error("velmora: cholmod_copy_factor failed");
  if (!cholmod_change_factor(CHOLMOD_REAL, false, false, true, true, pattern->ldl, cm)) {
    return internal_error("velmora: cholmod_change_factor failed");
  }
  pattern->ldl_generation = pattern->factor_count;
  return success();
}

Error selected_inverse(CholPattern* pattern, int64_t count, double* out) {
  Error e = to_simplicial_ldl(pattern);
  if (!e.ok()) return e;

  const cholmod_factor* F = pattern->ldl;
  const int64_t n = static_cast<int64_t>(F->n);
  const int* p = static_cast<const int*>(F->p);
  const int* ri = static_cast<const int*>(F->i);
  const double* x = static_cast<const double*>(F->x);
  const int* perm = static_cast<const int*>(F->Perm);

  std::vector<double> Z(static_cast<size_t>(n > 0 ? p[n] : 0), 0.0);
  std::vector<double> t;

  for (int64_t c = n - 1; c >= 0; --c) {
    const int64_t d = p[c];
    const int64_t m = p[c + 1] - p[c] - 1;
    const int* r = ri + d + 1;
    const double* l = x + d + 1;
    t.assign(static_cast<size_t>(m), 0.0);
    for (int64_t k = 0; k < m; ++k) {
      // Z(r_s, r_k) for s >= k lies in column r_k. Both that column's rows and
      // r_k < r_{k+1} < ... ascend, so one forward walk finds every entry (an
      // entry absent from the pattern counts as zero), without scattering the
      // column into a dense vector.
      const int rk = r[k];
      int64_t q = p[rk] + 1;
      const int64_t q_end = p[rk + 1];
      for (int64_t s = k; s < m; ++s) {
        double v;
        if (s == k) {
          v = Z[p[rk]];
        } else {
          while (q < q_end && ri[q] < r[s]) ++q;
          v = (q < q_end && ri[q] == r[s]) ? Z[q] : 0.0;
        }
        t[s] += v * l[k];
        if (s != k) t[k] += v * l[s];
      }
    }
    double z = 1.0 / x[d];
    for (int64_t s = 0; s < m; ++s) {
      Z[d + 1 + s] = -t[s];
      z -= (-t[s]) * l[s];
    }
    Z[d] = z;
  }

  std::vector<int> pinv(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) pinv[perm[k]] = static_cast<int>(k);

  const int32_t* Ai = pattern->Ai.data();
  const int32_t* Aj = pattern->Aj.data();
  for (int64_t e2 = 0; e2 < count; ++e2) {
    const int a = pinv[Ai[e2]], b = pinv[Aj[e2]];
    const int lo = std::min(a, b), hi = std::max(a, b);
    if (lo == hi) {
      out[e2] = Z[p[lo]];
      continue;
    }
    double value = 0.0;
    for (int64_t q = p[lo] + 1; q < p[lo + 1]; ++q) {
      if (ri[q] == hi) {
        value = Z[q];
        break;
      }
    }
    out[e2] = value;
  }
  return success();
}

}  // namespace velmora
