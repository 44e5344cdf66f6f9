// The KLU routines of each value type the LU engine computes in. Everything
// else in the engine is written once over T and reaches KLU only through
// this table (and klu_op_solve, the solve of each kind over it).
//
// KLU builds its complex routines (klu_z_*) from the same source as the real
// ones and takes complex values as interleaved (re, im) doubles, which is the
// layout of std::complex<double>: the values pass through as they are.
#pragma once

#include "common/value.h"
#include "klu.h"

namespace velmora {

// Solve kinds: A x = b, A.' x = b and A^H x = b. For real values the last two
// are the same solve.
enum class KluTranspose : int { kNone = 0, kTranspose = 1, kConjugate = 2 };

template <typename T>
struct KluCalls;

template <>
struct KluCalls<double> {
  static constexpr const char* kFactorName = "klu_factor";
  static constexpr const char* kSolveName = "klu_solve";

  static klu_numeric* factor(int* Ap, int* Ai, double* Ax, klu_symbolic* symbolic,
                             klu_common* common) {
    return klu_factor(Ap, Ai, Ax, symbolic, common);
  }
  static int refactor(int* Ap, int* Ai, double* Ax, klu_symbolic* symbolic, klu_numeric* numeric,
                      klu_common* common) {
    return klu_refactor(Ap, Ai, Ax, symbolic, numeric, common);
  }
  static int solve(klu_symbolic* symbolic, klu_numeric* numeric, int ldim, int nrhs, double* B,
                   klu_common* common) {
    return klu_solve(symbolic, numeric, ldim, nrhs, B, common);
  }
  // The transpose of a real matrix is its conjugate transpose too.
  static int tsolve(klu_symbolic* symbolic, klu_numeric* numeric, int ldim, int nrhs, double* B,
                    bool /*conjugate*/, klu_common* common) {
    return klu_tsolve(symbolic, numeric, ldim, nrhs, B, common);
  }
  static void free_numeric(klu_numeric** numeric, klu_common* common) {
    klu_free_numeric(numeric, common);
  }
};

template <>
struct KluCalls<complex128> {
  static constexpr const char* kFactorName = "klu_z_factor";
  static constexpr const char* kSolveName = "klu_z_solve";

  static double* raw(complex128* v) { return reinterpret_cast<double*>(v); }

  static klu_numeric* factor(int* Ap, int* Ai, complex128* Ax, klu_symbolic* symbolic,
                             klu_common* common) {
    return klu_z_factor(Ap, Ai, raw(Ax), symbolic, common);
  }
  static int refactor(int* Ap, int* Ai, complex128* Ax, klu_symbolic* symbolic,
                      klu_numeric* numeric, klu_common* common) {
    return klu_z_refactor(Ap, Ai, raw(Ax), symbolic, numeric, common);
  }
  static int solve(klu_symbolic* symbolic, klu_numeric* numeric, int ldim, int nrhs,
                   complex128* B, klu_common* common) {
    return klu_z_solve(symbolic, numeric, ldim, nrhs, raw(B), common);
  }
  static int tsolve(klu_symbolic* symbolic, klu_numeric* numeric, int ldim, int nrhs,
                    complex128* B, bool conjugate, klu_common* common) {
    return klu_z_tsolve(symbolic, numeric, ldim, nrhs, raw(B), conjugate ? 1 : 0, common);
  }
  static void free_numeric(klu_numeric** numeric, klu_common* common) {
    klu_z_free_numeric(numeric, common);
  }
};

// Solves op(A) X = B in place for the column-major B (leading dimension
// ldim): KLU's solve or transposed solve of value type T. Returns KLU's
// result (false on failure, with common->status set).
template <typename T>
int klu_op_solve(klu_symbolic* symbolic, klu_numeric* numeric, KluTranspose op, int ldim, int nrhs,
                 T* B, klu_common* common) {
  if (op == KluTranspose::kNone) return KluCalls<T>::solve(symbolic, numeric, ldim, nrhs, B, common);
  return KluCalls<T>::tsolve(symbolic, numeric, ldim, nrhs, B, op == KluTranspose::kConjugate,
                             common);
}

// The member of a real/complex pair that serves value type T.
template <typename T, typename Real, typename Complex>
auto& of_value_type(Real& real, Complex& complex) {
  if constexpr (is_complex_v<T>) {
    return complex;
  } else {
    return real;
  }
}

}  // namespace velmora
