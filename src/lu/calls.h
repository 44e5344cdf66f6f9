// The KLU routines of each value type the LU engine computes in. Everything
// else in the engine is written once over T and reaches KLU only through
// this table.
//
// KLU builds its complex routines (klu_z_*) from the same source as the real
// ones and takes complex values as interleaved (re, im) doubles, which is the
// layout of std::complex<double>: the values pass through as they are.
#pragma once

#include "common/value.h"
#include "klu.h"

namespace velmora {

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

}  // namespace velmora
