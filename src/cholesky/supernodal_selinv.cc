// Selected inversion on a supernodal LL' factor (block Takahashi recurrence).
//
// With P A P' = L L' and Z = A^-1 in that order, split L at supernode J into
// its dense diagonal block L_J (columns of J) and the rows S below it, L_SJ.
// From Z = L^-T L^-1:
//   B    = L_SJ L_J^-1
//   Z_SJ = -Z_SS B
//   Z_JJ = L_J^-T L_J^-1 - B' Z_SJ
// Every row pair of S lies in a later supernode's block (the row structure of
// a column contains, below it, the structure of every column it updates), so
// walking supernodes from last to first finds Z_SS complete. The work per
// supernode is dense BLAS-3 of the shapes of the factorization's own (the
// product with Z_SS matches its update of the rows S), so the whole costs a
// small multiple of factorizing.
#include "cholesky/supernodal_selinv.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "cholesky/blas.h"
#include "cholesky/blas_threads.h"
#include "cholesky/context.h"

namespace velmora {

namespace {

// Supernode of every (permuted) column.
std::vector<int> column_owners(const cholmod_factor* F) {
  const int* super = static_cast<const int*>(F->super);
  std::vector<int> owner(F->n);
  for (size_t k = 0; k < F->nsuper; ++k) {
    for (int c = super[k]; c < super[k + 1]; ++c) owner[static_cast<size_t>(c)] = static_cast<int>(k);
  }
  return owner;
}

// Up to this order the diagonal block is inverted by the plain loop below:
// a BLAS call costs more than the arithmetic on the many small supernodes.
constexpr int kSmallBlock = 32;

// Y := L^-1 for lower triangular L (nc x nc, leading dimension ldl); Y is
// nc x nc with leading dimension nc and holds the identity on entry.
template <typename T>
void small_inverse_lower(int nc, const T* L, int ldl, T* Y) {
  for (int j = 0; j < nc; ++j) {
    T* y = Y + static_cast<int64_t>(j) * nc;
    for (int k = j; k < nc; ++k) {
      const T* lk = L + static_cast<int64_t>(k) * ldl;
      y[k] /= lk[k];
      const T v = y[k];
      for (int i = k + 1; i < nc; ++i) y[i] -= lk[i] * v;
    }
  }
}

// The recurrence for either value type. For a complex factor, P A P' = L L^H
// and every transpose of the real recurrence becomes a conjugate transpose:
// Z_SJ = -Z_SS B, Z_JJ = Y^H Y - B^H Z_SJ, and Z_SS, stored by its lower
// triangle, is completed by conjugation.
template <typename T>
Error inverse_blocks(const cholmod_factor* F, T* z, bool blas_kept) {
  const int* super = static_cast<const int*>(F->super);
  const int* pi = static_cast<const int*>(F->pi);
  const int* px = static_cast<const int*>(F->px);
  const int* ls = static_cast<const int*>(F->s);
  const T* lx = static_cast<const T*>(F->x);
  const int64_t nsuper = static_cast<int64_t>(F->nsuper);
  const std::vector<int> owner = column_owners(F);
  const char* adj = blas::adjoint<T>();
  const double weight = blas::flop_weight<T>();

  int max_m = 0, max_nc = 0;
  for (int64_t J = 0; J < nsuper; ++J) {
    const int nc = super[J + 1] - super[J];
    max_nc = std::max(max_nc, nc);
    max_m = std::max(max_m, pi[J + 1] - pi[J] - nc);
  }
  std::vector<T> zss(static_cast<size_t>(max_m) * max_m);
  std::vector<T> b(static_cast<size_t>(max_m) * max_nc);
  std::vector<T> y(static_cast<size_t>(max_nc) * max_nc);
  std::vector<int> rel(static_cast<size_t>(max_m));

  const T one(1.0), minus_one(-1.0), zero(0.0);
  BlasThreadScope threads(selinv_single_threaded(F), blas_kept);
  for (int64_t J = nsuper - 1; J >= 0; --J) {
    const int nc = super[J + 1] - super[J];
    const int nr = pi[J + 1] - pi[J];
    const int m = nr - nc;
    const T* LJ = lx + px[J];
    T* ZJ = z + px[J];
    const int* S = ls + pi[J] + nc;

    if (m > 0) {
      // Gather Z_SS (both triangles, for gemm). Rows of S owned by one supernode K
      // are consecutive; one merge of S against K's sorted row list gives the
      // position in K's block of every row they meet.
      for (int b0 = 0; b0 < m;) {
        const int K = owner[static_cast<size_t>(S[b0])];
        int b1 = b0 + 1;
        while (b1 < m && S[b1] < super[K + 1]) ++b1;
        const int* RK = ls + pi[K];
        const int nrK = pi[K + 1] - pi[K];
        int q = S[b0] - super[K];
        for (int a = b0; a < m; ++a) {
          while (q < nrK && RK[q] < S[a]) ++q;
          if (q == nrK || RK[q] != S[a]) {
            return internal_error("velmora: supernodal factor structure is not closed under fill");
          }
          rel[static_cast<size_t>(a)] = q;
        }
        const T* ZK = z + px[K];
        for (int c = b0; c < b1; ++c) {
          const T* col = ZK + static_cast<int64_t>(S[c] - super[K]) * nrK;
          T* dst = zss.data() + static_cast<int64_t>(c) * m;
          for (int a = c; a < m; ++a) {
            const T v = col[rel[static_cast<size_t>(a)]];
            dst[a] = v;
            zss[static_cast<size_t>(a) * m + c] = blas::conj_of(v);
          }
        }
        b0 = b1;
      }

    }

    // Y = L_J^-1.
    std::fill(y.begin(), y.begin() + static_cast<int64_t>(nc) * nc, zero);
    for (int c = 0; c < nc; ++c) y[static_cast<size_t>(c) * nc + c] = one;
    if (nc <= kSmallBlock) {
      small_inverse_lower(nc, LJ, nr, y.data());
    } else {
      threads.before_call(weight * 0.5 * nc * nc * nc);
      blas::trsm("L", "L", "N", "N", nc, nc, one, LJ, nr, y.data(), nc);
    }
    // Small blocks use plain gemm only: OpenBLAS has small-matrix kernels
    // for it and none for the triangular and symmetric routines. Larger ones
    // skip the zero half of Y (trmm) and the upper half of Y^H Y (syrk/herk).
    const bool small = nc <= kSmallBlock;
    if (m > 0) {
      // B = L_SJ Y, then Z_SJ = -Z_SS B straight into J's block.
      if (small) {
        threads.before_call(weight * m * nc * nc);
        blas::gemm("N", "N", m, nc, nc, one, LJ + nc, nr, y.data(), nc, zero, b.data(), m);
      } else {
        for (int c = 0; c < nc; ++c) {
          const T* src = LJ + nc + static_cast<int64_t>(c) * nr;
          std::copy(src, src + m, b.data() + static_cast<int64_t>(c) * m);
        }
        threads.before_call(weight * 0.5 * m * nc * nc);
        blas::trmm("R", "L", "N", "N", m, nc, one, y.data(), nc, b.data(), m);
      }
      threads.before_call(weight * m * m * nc);
      blas::gemm("N", "N", m, nc, m, minus_one, zss.data(), m, b.data(), m, zero, ZJ + nc, nr);
    }
    // Z_JJ = Y^H Y - B^H Z_SJ (the lower triangle is what is kept).
    if (m > 0) {
      threads.before_call(weight * nc * nc * m);
      blas::gemm(adj, "N", nc, nc, m, minus_one, b.data(), m, ZJ + nc, nr, zero, ZJ, nr);
    }
    if (small) {
      threads.before_call(weight * nc * nc * nc);
      blas::gemm(adj, "N", nc, nc, nc, one, y.data(), nc, y.data(), nc, m > 0 ? one : zero, ZJ, nr);
    } else {
      if (m == 0) {
        // syrk/herk leave the upper half alone; give it defined values.
        for (int c = 1; c < nc; ++c) {
          T* col = ZJ + static_cast<int64_t>(c) * nr;
          std::fill(col, col + c, zero);
        }
      }
      threads.before_call(weight * 0.5 * nc * nc * nc);
      blas::adjoint_rank_k("L", nc, nc, 1.0, y.data(), nc, m > 0 ? 1.0 : 0.0, ZJ, nr);
    }
  }
  return success();
}

// out[k] = (A^-1)(Ai[k], Aj[k]) read from the blocks z of the factor F. The
// blocks hold the lower triangle of P A^-1 P'; an entry whose permuted
// position lies above the diagonal is the conjugate of its mirror.
template <typename T>
void entries_at(const cholmod_factor* F, const T* z, const int32_t* Ai, const int32_t* Aj,
                int64_t count, T* out) {
  const int64_t n = static_cast<int64_t>(F->n);
  const int* super = static_cast<const int*>(F->super);
  const int* pi = static_cast<const int*>(F->pi);
  const int* px = static_cast<const int*>(F->px);
  const int* ls = static_cast<const int*>(F->s);
  const int* perm = static_cast<const int*>(F->Perm);
  const std::vector<int> owner = column_owners(F);
  std::vector<int> pinv(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) pinv[static_cast<size_t>(perm[k])] = static_cast<int>(k);

  for (int64_t k = 0; k < count; ++k) {
    const int a = pinv[static_cast<size_t>(Ai[k])], c = pinv[static_cast<size_t>(Aj[k])];
    const int lo = std::min(a, c), hi = std::max(a, c);
    const int K = owner[static_cast<size_t>(lo)];
    const int col = lo - super[K];
    const int* first = ls + pi[K] + col;  // row lo itself; rows below ascend
    const int* last = ls + pi[K + 1];
    const int* it = std::lower_bound(first, last, hi);
    if (it == last || *it != hi) {
      out[k] = T(0.0);
      continue;
    }
    const T v = z[static_cast<size_t>(px[K]) + static_cast<size_t>(col) * (pi[K + 1] - pi[K]) +
                  static_cast<size_t>(it - (ls + pi[K]))];
    // The diagonal of a Hermitian inverse is real; drop the rounding in
    // the imaginary part.
    out[k] = a < c ? blas::conj_of(v) : a == c ? T(std::real(v)) : v;
  }
}

}  // namespace

bool selinv_single_threaded(const cholmod_factor* F) {
  if (!F->is_super) return true;
  const int* super = static_cast<const int*>(F->super);
  const int* pi = static_cast<const int*>(F->pi);
  const double weight = F->xtype == CHOLMOD_COMPLEX ? blas::flop_weight<complex128>()
                                                    : blas::flop_weight<double>();
  // The largest flop count inverse_blocks passes to before_call.
  for (size_t J = 0; J < F->nsuper; ++J) {
    const double nc = super[J + 1] - super[J];
    const double m = pi[J + 1] - pi[J] - nc;
    const double diagonal = nc <= kSmallBlock ? nc * nc * nc : 0.5 * nc * nc * nc;
    const double largest = weight * std::max({diagonal, m * nc * nc, m * m * nc});
    if (largest >= kThreadedCallFlops) return false;
  }
  return true;
}

template <typename T>
Error fast_selected_inverse_in(const CholPattern& pattern, const CholContext<T>& ctx,
                               int64_t count, T* out) {
  const CholNumeric<T>* numeric = ctx.numeric;
  const cholmod_factor* F = numeric != nullptr ? numeric->L : nullptr;
  if (F == nullptr || !numeric->has_values || F->minor < F->n) {
    return internal_error(ValueTraits<T>::kComplex
                              ? "velmora: the pattern holds no complex numeric factorization"
                              : "velmora: the pattern holds no numeric factorization");
  }
  if (!F->is_super) return selected_inverse_in(pattern, ctx, count, out);

  // Not zeroed: the recurrence writes every entry of every supernode's block.
  std::unique_ptr<T[]> z(new T[F->xsize]);
  Error e = inverse_blocks(F, z.get(), ctx.blas_kept);
  if (!e.ok()) return e;
  entries_at(F, z.get(), pattern.Ai.data(), pattern.Aj.data(), count, out);
  return success();
}

template Error fast_selected_inverse_in(const CholPattern&, const CholContext<double>&, int64_t,
                                        double*);
template Error fast_selected_inverse_in(const CholPattern&, const CholContext<complex128>&,
                                        int64_t, complex128*);

Error fast_selected_inverse(CholPattern* pattern, int64_t count, double* out) {
  return fast_selected_inverse_in(*pattern, pattern_context<double>(pattern), count, out);
}

Error fast_selected_inverse(CholPattern* pattern, int64_t count, complex128* out) {
  return fast_selected_inverse_in(*pattern, pattern_context<complex128>(pattern), count, out);
}

}  // namespace velmora
