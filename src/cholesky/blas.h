// The Fortran BLAS routines the selected inversions call, from the same BLAS
// library CHOLMOD links, and one overload set over the value type (double,
// std::complex<double>) so that the recurrences are written once. Every
// argument is passed by pointer; matrices are column-major. Complex values
// are interleaved (real, imaginary), the layout of std::complex<double>, of
// the Fortran COMPLEX*16 and of CHOLMOD_COMPLEX.
#pragma once

#include <complex>

extern "C" {
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb);
void dtrmm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc);

void zgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const std::complex<double>* alpha, const std::complex<double>* a, const int* lda,
            const std::complex<double>* b, const int* ldb, const std::complex<double>* beta,
            std::complex<double>* c, const int* ldc);
void ztrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const std::complex<double>* alpha, const std::complex<double>* a,
            const int* lda, std::complex<double>* b, const int* ldb);
void ztrmm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const std::complex<double>* alpha, const std::complex<double>* a,
            const int* lda, std::complex<double>* b, const int* ldb);
// alpha and beta are real: the result C = alpha A^H A + beta C is Hermitian.
void zherk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const std::complex<double>* a, const int* lda, const double* beta,
            std::complex<double>* c, const int* ldc);
}

namespace velmora {
namespace blas {

// The conjugate of a value of either type; for double the value itself (and
// a double, where std::conj would widen it to a complex number).
inline double conj_of(double v) { return v; }
inline std::complex<double> conj_of(std::complex<double> v) { return std::conj(v); }

// The operation letter of the conjugate transpose: for real matrices plain
// transposition.
template <typename T>
constexpr const char* adjoint();
template <>
constexpr const char* adjoint<double>() { return "T"; }
template <>
constexpr const char* adjoint<std::complex<double>>() { return "C"; }

// Multiply-adds per scalar multiply-add: a complex one costs four real ones.
template <typename T>
constexpr double flop_weight() { return 1.0; }
template <>
constexpr double flop_weight<std::complex<double>>() { return 4.0; }

inline void gemm(const char* ta, const char* tb, int m, int n, int k, double alpha, const double* a,
                 int lda, const double* b, int ldb, double beta, double* c, int ldc) {
  dgemm_(ta, tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
}
inline void gemm(const char* ta, const char* tb, int m, int n, int k, std::complex<double> alpha,
                 const std::complex<double>* a, int lda, const std::complex<double>* b, int ldb,
                 std::complex<double> beta, std::complex<double>* c, int ldc) {
  zgemm_(ta, tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
}

inline void trsm(const char* side, const char* uplo, const char* ta, const char* diag, int m, int n,
                 double alpha, const double* a, int lda, double* b, int ldb) {
  dtrsm_(side, uplo, ta, diag, &m, &n, &alpha, a, &lda, b, &ldb);
}
inline void trsm(const char* side, const char* uplo, const char* ta, const char* diag, int m, int n,
                 std::complex<double> alpha, const std::complex<double>* a, int lda,
                 std::complex<double>* b, int ldb) {
  ztrsm_(side, uplo, ta, diag, &m, &n, &alpha, a, &lda, b, &ldb);
}

inline void trmm(const char* side, const char* uplo, const char* ta, const char* diag, int m, int n,
                 double alpha, const double* a, int lda, double* b, int ldb) {
  dtrmm_(side, uplo, ta, diag, &m, &n, &alpha, a, &lda, b, &ldb);
}
inline void trmm(const char* side, const char* uplo, const char* ta, const char* diag, int m, int n,
                 std::complex<double> alpha, const std::complex<double>* a, int lda,
                 std::complex<double>* b, int ldb) {
  ztrmm_(side, uplo, ta, diag, &m, &n, &alpha, a, &lda, b, &ldb);
}

// C := alpha A^H A + beta C on the `uplo` triangle (dsyrk / zherk with
// trans = adjoint); alpha and beta are real for both types.
inline void adjoint_rank_k(const char* uplo, int n, int k, double alpha, const double* a, int lda,
                           double beta, double* c, int ldc) {
  dsyrk_(uplo, "T", &n, &k, &alpha, a, &lda, &beta, c, &ldc);
}
inline void adjoint_rank_k(const char* uplo, int n, int k, double alpha,
                           const std::complex<double>* a, int lda, double beta,
                           std::complex<double>* c, int ldc) {
  zherk_(uplo, "C", &n, &k, &alpha, a, &lda, &beta, c, &ldc);
}

}  // namespace blas
}  // namespace velmora
