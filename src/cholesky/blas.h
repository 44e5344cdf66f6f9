// The Fortran BLAS routines the selected inversions call, from the same BLAS
// library CHOLMOD links: one table of them per value type (double,
// std::complex<double>) and wrappers written once over it, so that the
// recurrences are written once too. Every
// argument is passed by pointer; matrices are column-major. Complex values
// are interleaved (real, imaginary), the layout of std::complex<double>, of
// the Fortran COMPLEX*16 and of CHOLMOD_COMPLEX.
#pragma once

#include <complex>

#include "common/value.h"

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

// The routines of each value type, the one table the wrappers below read.
template <typename T>
struct Calls;

template <>
struct Calls<double> {
  static constexpr auto gemm = dgemm_;
  static constexpr auto trsm = dtrsm_;
  static constexpr auto trmm = dtrmm_;
  static constexpr auto adjoint_rank_k = dsyrk_;
  // The operation letter of the conjugate transpose: for real matrices
  // plain transposition.
  static constexpr const char* kAdjoint = "T";
  // Multiply-adds per scalar multiply-add.
  static constexpr double kFlopWeight = 1.0;
};

template <>
struct Calls<std::complex<double>> {
  static constexpr auto gemm = zgemm_;
  static constexpr auto trsm = ztrsm_;
  static constexpr auto trmm = ztrmm_;
  static constexpr auto adjoint_rank_k = zherk_;
  static constexpr const char* kAdjoint = "C";
  static constexpr double kFlopWeight = 4.0;  // a complex one costs four real ones
};

// The conjugate of a value of either type; for double the value itself (and
// a double, where std::conj would widen it to a complex number).
template <typename T>
T conj_of(T v) {
  return ValueTraits<T>::conj(v);
}

template <typename T>
constexpr const char* adjoint() {
  return Calls<T>::kAdjoint;
}

template <typename T>
constexpr double flop_weight() {
  return Calls<T>::kFlopWeight;
}

template <typename T>
void gemm(const char* ta, const char* tb, int m, int n, int k, T alpha, const T* a, int lda,
          const T* b, int ldb, T beta, T* c, int ldc) {
  Calls<T>::gemm(ta, tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
}

template <typename T>
void trsm(const char* side, const char* uplo, const char* ta, const char* diag, int m, int n,
          T alpha, const T* a, int lda, T* b, int ldb) {
  Calls<T>::trsm(side, uplo, ta, diag, &m, &n, &alpha, a, &lda, b, &ldb);
}

template <typename T>
void trmm(const char* side, const char* uplo, const char* ta, const char* diag, int m, int n,
          T alpha, const T* a, int lda, T* b, int ldb) {
  Calls<T>::trmm(side, uplo, ta, diag, &m, &n, &alpha, a, &lda, b, &ldb);
}

// C := alpha A^H A + beta C on the `uplo` triangle (dsyrk / zherk with
// trans = adjoint); alpha and beta are real for both types.
template <typename T>
void adjoint_rank_k(const char* uplo, int n, int k, double alpha, const T* a, int lda,
                    double beta, T* c, int ldc) {
  Calls<T>::adjoint_rank_k(uplo, adjoint<T>(), &n, &k, &alpha, a, &lda, &beta, c, &ldc);
}

}  // namespace blas
}  // namespace velmora
