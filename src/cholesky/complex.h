// Complex Hermitian positive definite Cholesky through CHOLMOD's complex
// xtype (interleaved real and imaginary parts), simplicial or supernodal as
// the pattern's analysis chose. All functions require chol_mutex held and the
// workspace started.
//
// Convention: the real engine's upper triangle. An entry (i, j) with i <= j
// stands for A[i, j] and, off the diagonal, for A[j, i] = conj(A[i, j]);
// entries below the diagonal are accepted and ignored; duplicates are summed.
// The diagonal of a Hermitian matrix is real: the imaginary part of a
// (summed) diagonal entry is ignored, as in LAPACK's zpotrf.
//
// A complex matrix shares its CholPattern, and so the fill-reducing ordering
// and symbolic analysis, with the real engine, but none of its numeric
// objects: the record below holds a complex copy of the matrix, a factor
// object copied from the symbolic analysis, solve workspaces and held factors
// of its own, so complex work never touches what real calls have cached.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "cholesky/pattern.h"
#include "common/error.h"

namespace velmora {

using complex128 = std::complex<double>;

// A complex factorization kept alive for a factor token.
struct CholComplexHeld {
  uint64_t values_hash = 0;
  std::vector<complex128> values;
  cholmod_factor* factor_copy = nullptr;
  double logdet = 0.0;
  uint64_t serial = 0;  // creation order, for the held-factor limit
};

struct CholComplexRecord {
  cholmod_sparse* A = nullptr;  // complex upper triangle, the pattern's layout
  cholmod_factor* L = nullptr;  // complex factor, refactorized in place
  std::vector<complex128> last_values;
  bool has_values = false;
  double logdet = 0.0;
  cholmod_dense* X = nullptr;  // solve2 workspaces, kept between solves
  cholmod_dense* Y = nullptr;
  cholmod_dense* E = nullptr;
  std::vector<CholComplexHeld> held;
  // Slot of held[0]: tokens name slots, and the held-factor limit releases
  // the oldest entries from the front.
  int64_t held_base = 0;
};

// --- complex_factorize.cc ---------------------------------------------------

// Numeric factorization of the pattern's Hermitian matrix with values Ax (nnz
// of them, one per coordinate entry) into pattern->complex->L. Returns at once
// when Ax equals the values of the last successful complex factorization.
// The imaginary parts of the diagonal are ignored; a matrix that is not
// positive definite is an internal error. On failure the record holds no
// values.
Error complex_factorize(CholPattern* pattern, const complex128* Ax, int64_t nnz);

// log det of the Hermitian matrix a complex numeric factor represents (real:
// the pivots are real). NaN or -inf when a pivot is not positive.
double complex_logdet_from_factor(const cholmod_factor* factor);

// Successful complex factorizations since the process started (part of
// chol_factorization_total).
int64_t complex_factorization_total();

// Frees the pattern's complex record and everything it holds (part of
// release_pattern).
void release_complex_record(CholPattern* pattern);

// Trims the pattern's complex held list to at most k entries.
void trim_complex_held(CholPattern* pattern, uint64_t k);

// --- complex_solve.cc -------------------------------------------------------

// Solves with a complex `factor` in CHOLMOD mode 0..8 (not checked here) for
// an n x nrhs row-major b. For complex factors CHOLMOD's transposed modes
// (Lt, DLt) apply the conjugate transpose. x is untouched on failure.
Error complex_solve_with_factor(CholPattern* pattern, cholmod_factor* factor, int mode,
                                const complex128* b, int64_t n, int64_t nrhs, complex128* x_out,
                                std::vector<complex128>& scratch);

// --- complex_tokens.cc ------------------------------------------------------

// The held complex factor of `pattern` for these values, factorizing and
// copying the factor when no held entry has them yet. Null with `error` set.
CholComplexHeld* complex_hold_factor(CholPattern* pattern, const complex128* values, int64_t count,
                                     Error& error);

// Registers the pattern for token lookup and writes its token for `held`:
// (pattern id, -1 - slot). The negative second word keeps complex tokens out
// of the real lookup, which refuses it as an invalid token.
void complex_issue_token(CholPattern* pattern, const CholComplexHeld* held, int64_t token[2]);

// Resolves a complex token. Null with `error` set; valid while the caller
// holds chol_mutex.
CholComplexHeld* complex_find_held_factor(const int64_t token[2], CholPattern** pattern_out,
                                          std::string& error);

}  // namespace velmora
