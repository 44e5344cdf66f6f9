#include "cholesky/small_blas.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>

#include "cholesky/cholmod_imports.h"
#include "common/value.h"
#include "parallel/cores.h"
#include "parallel/pool.h"

namespace velmora {
namespace {

// The Fortran signatures, for both value types: a rank-k update's scales are
// real (dsyrk_, zherk_), the others' are of the value type.
template <typename T>
struct Calls {
  using RankK = void (*)(const char*, const char*, const int*, const int*, const double*, const T*,
                         const int*, const double*, T*, const int*);
  using Gemm = void (*)(const char*, const char*, const int*, const int*, const int*, const T*,
                        const T*, const int*, const T*, const int*, const T*, T*, const int*);
  using Trsm = void (*)(const char*, const char*, const char*, const char*, const int*, const int*,
                        const T*, const T*, const int*, T*, const int*);
  using Potrf = void (*)(const char*, const int*, T*, const int*, int*);
  using Trsv = void (*)(const char*, const char*, const char*, const int*, const T*, const int*, T*,
                        const int*);
  using Gemv = void (*)(const char*, const int*, const int*, const T*, const T*, const int*,
                        const T*, const int*, const T*, T*, const int*);
  // The BLAS and LAPACK definitions libcholmod was bound to.
  static inline RankK rank_k = nullptr;
  static inline Gemm gemm = nullptr;
  static inline Trsm trsm = nullptr;
  static inline Potrf potrf = nullptr;
  static inline Trsv trsv = nullptr;
  static inline Gemv gemv = nullptr;
};

bool flag_is(const char* flag, char c) { return (*flag | 0x20) == c; }

bool small(long a, long b, long c) { return a > 0 && b > 0 && c > 0 && a * b * c <= kSmallCallWork; }

double conj_of(double v) { return v; }
complex128 conj_of(complex128 v) { return std::conj(v); }
double real_of(double v) { return v; }
double real_of(complex128 v) { return v.real(); }
double abs2(double v) { return v * v; }
double abs2(complex128 v) { return v.real() * v.real() + v.imag() * v.imag(); }
// Products written out: std::complex's operator* goes through a library
// call for its infinity and NaN cases, which a kernel's inner loop cannot
// afford (and the BLAS does not make either).
double mul(double a, double b) { return a * b; }
complex128 mul(complex128 a, complex128 b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
// x / d as the kernels divide: real values exactly, complex ones by one
// reciprocal per column.
double inverse(double d) { return d; }
complex128 inverse(complex128 d) { return complex128(1.0) / d; }
double divide(double x, double d) { return x / d; }
complex128 divide(complex128 x, complex128 inverse_d) { return mul(x, inverse_d); }

// The kernels are plain column-major loops whose inner loop runs down a
// column, which the compiler vectorizes; on x86-64 a second copy for AVX2
// and FMA is chosen at load time by the CPU.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VELMORA_SMALL_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELMORA_SMALL_KERNEL
#endif

// C := A A^H on the lower triangle (n x n, A n x k); a Hermitian result's
// diagonal is real, as the BLAS leaves it.
template <typename T>
VELMORA_SMALL_KERNEL void lower_rank_k(int n, int k, const T* A, int lda, T* C, int ldc) {
  for (int j = 0; j < n; ++j) {
    T* c = C + static_cast<long>(j) * ldc;
    for (int i = j; i < n; ++i) c[i] = T(0);
    for (int l = 0; l < k; ++l) {
      const T* a = A + static_cast<long>(l) * lda;
      const T t = conj_of(a[j]);
      for (int i = j; i < n; ++i) c[i] += mul(t, a[i]);
    }
    c[j] = T(real_of(c[j]));
  }
}

// C := A B^H (m x n, A m x k, B n x k; B^T for real values).
template <typename T>
VELMORA_SMALL_KERNEL void product_adjoint(int m, int n, int k, const T* A, int lda, const T* B,
                                          int ldb, T* C, int ldc) {
  for (int j = 0; j < n; ++j) {
    T* c = C + static_cast<long>(j) * ldc;
    for (int i = 0; i < m; ++i) c[i] = T(0);
    for (int l = 0; l < k; ++l) {
      const T* a = A + static_cast<long>(l) * lda;
      const T t = conj_of(B[j + static_cast<long>(l) * ldb]);
      for (int i = 0; i < m; ++i) c[i] += mul(t, a[i]);
    }
  }
}

// B := B L^-H (B m x n, L n x n lower triangular, non-unit diagonal).
template <typename T>
VELMORA_SMALL_KERNEL void solve_right_lower_adjoint(int m, int n, const T* L, int ldl, T* B,
                                                    int ldb) {
  for (int j = 0; j < n; ++j) {
    T* b = B + static_cast<long>(j) * ldb;
    for (int l = 0; l < j; ++l) {
      const T t = conj_of(L[j + static_cast<long>(l) * ldl]);
      const T* bl = B + static_cast<long>(l) * ldb;
      for (int i = 0; i < m; ++i) b[i] -= mul(t, bl[i]);
    }
    const T d = inverse(conj_of(L[j + static_cast<long>(j) * ldl]));
    for (int i = 0; i < m; ++i) b[i] = divide(b[i], d);
  }
}

// The lower Cholesky factor of A in place, column by column; as LAPACK's
// potrf, returns the order of the first leading minor that is not
// positive definite (0 if none), with that column's pivot left in place.
template <typename T>
VELMORA_SMALL_KERNEL int lower_cholesky(int n, T* A, int lda) {
  for (int j = 0; j < n; ++j) {
    T* a = A + static_cast<long>(j) * lda;
    double d = real_of(a[j]);
    for (int l = 0; l < j; ++l) {
      const T t = A[j + static_cast<long>(l) * lda];
      d -= abs2(t);
    }
    if (!(d > 0.0)) {
      a[j] = T(d);
      return j + 1;
    }
    d = std::sqrt(d);
    a[j] = T(d);
    for (int l = 0; l < j; ++l) {
      const T t = conj_of(A[j + static_cast<long>(l) * lda]);
      const T* al = A + static_cast<long>(l) * lda;
      for (int i = j + 1; i < n; ++i) a[i] -= mul(t, al[i]);
    }
    for (int i = j + 1; i < n; ++i) a[i] /= d;
  }
  return 0;
}

// The level-2 kernels of the supernodal solve with one right-hand side.
// Their sums run in a fixed order: a dot product in four interleaved
// partial sums, added pairwise at the end.
template <typename T>
inline T adjoint_dot(int m, const T* a, const T* x) {
  T s0(0), s1(0), s2(0), s3(0);
  int i = 0;
  for (; i + 4 <= m; i += 4) {
    s0 += mul(conj_of(a[i]), x[i]);
    s1 += mul(conj_of(a[i + 1]), x[i + 1]);
    s2 += mul(conj_of(a[i + 2]), x[i + 2]);
    s3 += mul(conj_of(a[i + 3]), x[i + 3]);
  }
  for (; i < m; ++i) s0 += mul(conj_of(a[i]), x[i]);
  return (s0 + s1) + (s2 + s3);
}

// The complex form works on the parts as doubles, two values (four lanes)
// at a time: one lane sum per part product, so the compiler's vector code
// needs one shuffle of x per step instead of a complex product per value.
inline complex128 adjoint_dot(int m, const complex128* a, const complex128* x) {
  const double* ad = reinterpret_cast<const double*>(a);
  const double* xd = reinterpret_cast<const double*>(x);
  double r[4] = {0.0, 0.0, 0.0, 0.0};  // ar xr, ai xi per lane
  double q[4] = {0.0, 0.0, 0.0, 0.0};  // ar xi, ai xr per lane
  int i = 0;
  for (; i + 2 <= m; i += 2) {
    const double* pa = ad + 2 * i;
    const double* px = xd + 2 * i;
    for (int l = 0; l < 4; ++l) {
      r[l] += pa[l] * px[l];
      q[l] += pa[l] * px[l ^ 1];
    }
  }
  if (i < m) {
    const double* pa = ad + 2 * i;
    const double* px = xd + 2 * i;
    for (int l = 0; l < 2; ++l) {
      r[l] += pa[l] * px[l];
      q[l] += pa[l] * px[l ^ 1];
    }
  }
  return {(r[0] + r[1]) + (r[2] + r[3]), (q[0] - q[1]) + (q[2] - q[3])};
}

// x := L^-1 x (L n x n lower triangular, non-unit diagonal).
template <typename T>
VELMORA_SMALL_KERNEL void lower_solve(int n, const T* L, int ldl, T* x) {
  for (int j = 0; j < n; ++j) {
    const T* l = L + static_cast<long>(j) * ldl;
    const T t = divide(x[j], inverse(l[j]));
    x[j] = t;
    for (int i = j + 1; i < n; ++i) x[i] -= mul(t, l[i]);
  }
}

// x := L^-H x.
template <typename T>
VELMORA_SMALL_KERNEL void lower_adjoint_solve(int n, const T* L, int ldl, T* x) {
  for (int j = n - 1; j >= 0; --j) {
    const T* l = L + static_cast<long>(j) * ldl;
    const T s = x[j] - adjoint_dot(n - j - 1, l + j + 1, x + j + 1);
    x[j] = divide(s, inverse(conj_of(l[j])));
  }
}

// y := y - A x (A m x n), four columns at a time so that y goes through
// the registers once per four columns; each entry still subtracts the
// columns' terms one by one, in column order.
template <typename T>
VELMORA_SMALL_KERNEL void minus_product(int m, int n, const T* A, int lda, const T* x, T* y) {
  int l = 0;
  for (; l + 4 <= n; l += 4) {
    const T* a0 = A + static_cast<long>(l) * lda;
    const T* a1 = a0 + lda;
    const T* a2 = a1 + lda;
    const T* a3 = a2 + lda;
    const T t0 = x[l], t1 = x[l + 1], t2 = x[l + 2], t3 = x[l + 3];
    for (int i = 0; i < m; ++i) {
      T v = y[i];
      v -= mul(t0, a0[i]);
      v -= mul(t1, a1[i]);
      v -= mul(t2, a2[i]);
      v -= mul(t3, a3[i]);
      y[i] = v;
    }
  }
  for (; l < n; ++l) {
    const T* a = A + static_cast<long>(l) * lda;
    const T t = x[l];
    for (int i = 0; i < m; ++i) y[i] -= mul(t, a[i]);
  }
}

// y := y - A^H x (A m x n).
template <typename T>
VELMORA_SMALL_KERNEL void minus_adjoint_product(int m, int n, const T* A, int lda, const T* x, T* y) {
  for (int j = 0; j < n; ++j) y[j] -= adjoint_dot(m, A + static_cast<long>(j) * lda, x);
}

// A large product (the separators of a 3-D problem give blocks of a
// thousand columns and more) is cut into blocks of whole rows (y - A x) or
// whole columns (y - A^H x), which the worker pool shares out. Every entry
// of y is still one thread's sum in the kernel's order, and the cut depends
// on the shape alone (blocks of a multiple of any vector width, so each
// entry falls in a vector loop or its tail as it would uncut): the bits are
// the same however many threads take part.
constexpr long kSplitEntries = 1L << 18;
constexpr int kSplitBlock = 256;

template <typename Part>
void in_blocks(long entries, int extent, const Part& part) {
  if (entries < kSplitEntries || extent <= kSplitBlock) {
    part(0, extent);
    return;
  }
  const int64_t blocks = (extent + kSplitBlock - 1) / kSplitBlock;
  run_parallel(blocks, thread_budget(), [&](int, int64_t k) {
    const int lo = static_cast<int>(k) * kSplitBlock;
    part(lo, std::min(extent, lo + kSplitBlock));
  });
}

// What libcholmod calls. Only the forms its supernodal factorization uses
// (lower triangle, C overwritten, unit scale, the adjoint: "C", or "T" for
// real values) and small shapes are taken; anything else goes on to the
// BLAS unchanged.
template <typename T>
bool adjoint_flag(const char* flag) {
  return flag_is(flag, 'c') || (!is_complex_v<T> && flag_is(flag, 't'));
}

template <typename T>
void rank_k(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const T* A, const int* lda, const double* beta, T* C, const int* ldc) {
  if (flag_is(uplo, 'l') && flag_is(trans, 'n') && *alpha == 1.0 && *beta == 0.0 &&
      small(*n, *n, *k)) {
    lower_rank_k(*n, *k, A, *lda, C, *ldc);
    return;
  }
  Calls<T>::rank_k(uplo, trans, n, k, alpha, A, lda, beta, C, ldc);
}

template <typename T>
void gemm(const char* transa, const char* transb, const int* m, const int* n, const int* k,
          const T* alpha, const T* A, const int* lda, const T* B, const int* ldb, const T* beta,
          T* C, const int* ldc) {
  if (flag_is(transa, 'n') && adjoint_flag<T>(transb) && *alpha == T(1) && *beta == T(0) &&
      small(*m, *n, *k)) {
    product_adjoint(*m, *n, *k, A, *lda, B, *ldb, C, *ldc);
    return;
  }
  Calls<T>::gemm(transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

template <typename T>
void trsm(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
          const int* n, const T* alpha, const T* A, const int* lda, T* B, const int* ldb) {
  if (flag_is(side, 'r') && flag_is(uplo, 'l') && adjoint_flag<T>(transa) && flag_is(diag, 'n') &&
      *alpha == T(1) && small(*m, *n, *n)) {
    solve_right_lower_adjoint(*m, *n, A, *lda, B, *ldb);
    return;
  }
  Calls<T>::trsm(side, uplo, transa, diag, m, n, alpha, A, lda, B, ldb);
}

template <typename T>
void potrf(const char* uplo, const int* n, T* A, const int* lda, int* info) {
  if (flag_is(uplo, 'l') && small(*n, *n, *n)) {
    *info = lower_cholesky(*n, A, *lda);
    return;
  }
  Calls<T>::potrf(uplo, n, A, lda, info);
}

// The supernodal solve's calls with one right-hand side, whatever their size:
// the threaded BLAS splits a large matrix-vector product's sum across its
// threads, so its bits would follow the thread count of the moment, which
// a small factorization on another thread (or a parallel batch) lowers to
// one while it runs. Large products go to the pool in blocks (in_blocks),
// whose bits do not depend on the thread count. Its forms: L and L^H with
// non-unit diagonal, y - A x and y - A^H x, unit strides.
template <typename T>
void trsv(const char* uplo, const char* trans, const char* diag, const int* n, const T* A,
          const int* lda, T* x, const int* incx) {
  if (flag_is(uplo, 'l') && flag_is(diag, 'n') && *incx == 1 && *n >= 0) {
    if (flag_is(trans, 'n')) {
      lower_solve(*n, A, *lda, x);
      return;
    }
    if (adjoint_flag<T>(trans)) {
      lower_adjoint_solve(*n, A, *lda, x);
      return;
    }
  }
  Calls<T>::trsv(uplo, trans, diag, n, A, lda, x, incx);
}

template <typename T>
void gemv(const char* trans, const int* m, const int* n, const T* alpha, const T* A,
          const int* lda, const T* x, const int* incx, const T* beta, T* y, const int* incy) {
  if (*alpha == T(-1) && *beta == T(1) && *incx == 1 && *incy == 1 && *m >= 0 && *n >= 0) {
    const long entries = static_cast<long>(*m) * *n;
    const int ld = *lda;
    if (flag_is(trans, 'n')) {
      in_blocks(entries, *m, [&](int lo, int hi) { minus_product(hi - lo, *n, A + lo, ld, x, y + lo); });
      return;
    }
    if (adjoint_flag<T>(trans)) {
      in_blocks(entries, *n, [&](int lo, int hi) {
        minus_adjoint_product(*m, hi - lo, A + static_cast<long>(lo) * ld, ld, x, y + lo);
      });
      return;
    }
  }
  Calls<T>::gemv(trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

// The six calls of one value type: their forwarding pointers are set from
// the originals first, then the slots change. True when all six now come
// here.
template <typename T>
bool redirect_calls(const char* const names[6]) {
  CholmodImport imports[] = {
      {names[0], reinterpret_cast<void*>(&rank_k<T>)},
      {names[1], reinterpret_cast<void*>(&gemm<T>)},
      {names[2], reinterpret_cast<void*>(&trsm<T>)},
      {names[3], reinterpret_cast<void*>(&potrf<T>)},
      {names[4], reinterpret_cast<void*>(&trsv<T>)},
      {names[5], reinterpret_cast<void*>(&gemv<T>)},
  };
  for (CholmodImport& import : imports) {
    import.original = cholmod_dependency_symbol(import.name);
    if (!import.original) return false;
  }
  Calls<T>::rank_k = reinterpret_cast<typename Calls<T>::RankK>(imports[0].original);
  Calls<T>::gemm = reinterpret_cast<typename Calls<T>::Gemm>(imports[1].original);
  Calls<T>::trsm = reinterpret_cast<typename Calls<T>::Trsm>(imports[2].original);
  Calls<T>::potrf = reinterpret_cast<typename Calls<T>::Potrf>(imports[3].original);
  Calls<T>::trsv = reinterpret_cast<typename Calls<T>::Trsv>(imports[4].original);
  Calls<T>::gemv = reinterpret_cast<typename Calls<T>::Gemv>(imports[5].original);
  if (!redirect_cholmod_imports(imports, 6)) return false;
  for (const CholmodImport& import : imports) {
    if (!import.redirected) return false;
  }
  return true;
}

CholmodSmallBlas redirect_small_calls() {
  static const char* const real_names[6] = {"dsyrk_", "dgemm_", "dtrsm_",
                                            "dpotrf_", "dtrsv_", "dgemv_"};
  static const char* const complex_names[6] = {"zherk_", "zgemm_", "ztrsm_",
                                               "zpotrf_", "ztrsv_", "zgemv_"};
  const bool real = redirect_calls<double>(real_names);
  const bool complex = redirect_calls<complex128>(complex_names);
  return real && complex ? CholmodSmallBlas::kOwnKernels : CholmodSmallBlas::kBlas;
}

// Done while the engine library loads, before any thread can be inside
// CHOLMOD through it.
const CholmodSmallBlas small_blas_at_load = redirect_small_calls();

}  // namespace

CholmodSmallBlas cholmod_small_blas() { return small_blas_at_load; }

const char* cholmod_small_blas_text(CholmodSmallBlas state) {
  switch (state) {
    case CholmodSmallBlas::kOwnKernels:
      return "velmora's kernels for factorization calls up to 32^3 multiply-adds and one-column solves";
    case CholmodSmallBlas::kBlas: return "all to the BLAS";
  }
  return "unknown";
}

}  // namespace velmora
