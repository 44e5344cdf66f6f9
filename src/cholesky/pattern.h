// CholPattern: everything the Cholesky engine keeps for one sparsity pattern,
// and the engine operations over it. All functions here require chol_mutex
// held and the workspace started, unless they say otherwise.
//
// Coordinate convention: Ai rows, Aj columns, Ax values, zero-based, every
// index in 0..n-1 (checked for every entry). Only entries with Ai <= Aj (the
// upper triangle) enter the matrix; entries below the diagonal are accepted
// and ignored. Duplicate coordinates are summed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/value.h"
#include "cholmod.h"

namespace velmora {

// A numeric factorization kept alive for a factor token. factor_copy is a
// private copy; later refactorizations of the pattern never touch it.
template <typename T>
struct CholHeld {
  uint64_t values_hash = 0;
  std::vector<T> values;
  cholmod_factor* factor_copy = nullptr;
  double logdet = 0.0;
  // Creation order across all patterns, for the held-factor limit.
  uint64_t serial = 0;
};

using CholHeldFactor = CholHeld<double>;

// The numeric side of a pattern for one value type: its matrix with values
// of type T, the factor refactorized in place, the one-entry value cache,
// solve workspaces, the LDL' copy selected inversion reads and the held
// factors. Real and complex work on one pattern share the ordering and
// symbolic analysis but nothing here, so neither ever touches what the
// other has cached.
template <typename T>
struct CholNumeric {
  cholmod_sparse* A = nullptr;  // upper triangle, sorted, packed, stype 1
  cholmod_factor* L = nullptr;  // refactorized in place
  std::vector<T> last_values;
  double logdet = 0.0;
  bool has_values = false;
  cholmod_dense* X = nullptr;  // solve2 workspaces, kept between solves
  cholmod_dense* Y = nullptr;
  cholmod_dense* E = nullptr;
  cholmod_factor* ldl = nullptr;  // simplicial LDL' copy of L
  int64_t factor_count = 0;       // successful factorizations of L
  int64_t ldl_generation = -1;    // factor_count when ldl was made
  std::vector<CholHeld<T>> held;
  // Slot number of held[0]. It stays 0 unless a held-factor limit has
  // released the oldest entries (state/cache_limits.h); tokens name slots,
  // so the remaining entries keep theirs.
  int64_t held_base = 0;
};

// The record of one sparsity pattern. It is the real numeric state itself
// (A and L come from the analysis, so real values always have a place);
// complex values get theirs on first use.
struct CholPattern : CholNumeric<double> {
  int64_t n = 0;
  std::vector<int32_t> Ai;
  std::vector<int32_t> Aj;
  // For entry k: position of its value in A's value array, or -1 when the
  // entry lies below the diagonal. Duplicates share a position.
  std::vector<int64_t> slot_of;
  cholmod_factor* updown_factor = nullptr;  // last updated/downdated copy (real)
  // Recency for a pattern limit (see cholesky/limits.h).
  uint64_t last_use = 0;
  // Floating-point operations of one real factorization, as the analysis
  // counts them (cholmod_common::fl): how a batch decides between spreading
  // its elements over threads and threading the BLAS (cholesky/batch.h).
  double flops = 0.0;
  // Identity handed out in factor tokens: nonzero and never reused within
  // the process, so a token that outlives clear_cache can never resolve to a
  // record that happens to be allocated at the same address later.
  int64_t id = 0;
  // Complex Hermitian work on this pattern, created on first complex use:
  // a complex copy of A in the same layout (so slot_of serves it) and a
  // factor object copied from the symbolic analysis.
  //
  // Convention for complex values: an entry (i, j) with i <= j stands for
  // A[i, j] and, off the diagonal, for A[j, i] = conj(A[i, j]). The diagonal
  // of a Hermitian matrix is real: the imaginary part of a (summed) diagonal
  // entry is ignored, as in LAPACK's zpotrf.
  std::unique_ptr<CholNumeric<complex128>> complex;
};

// Flops of one numeric factorization of the pattern with values of type T:
// the analysis's count, four times over for complex values (a complex
// multiply-add is four real ones).
template <typename T>
double factor_flops(const CholPattern& pattern) {
  return pattern.flops * (ValueTraits<T>::kComplex ? 4.0 : 1.0);
}

// The pattern's numeric state for values of type T; null for complex values
// until the first complex factorization has made it.
template <typename T>
CholNumeric<T>* numeric_of(CholPattern* pattern) {
  if constexpr (ValueTraits<T>::kComplex) {
    return pattern->complex.get();
  } else {
    return pattern;
  }
}

// True when the pattern holds factors for tokens, of either value type.
inline bool holds_factors(const CholPattern& pattern) {
  return !pattern.held.empty() || (pattern.complex && !pattern.complex->held.empty());
}

// Process-wide containers, defined together (in construction order) with the
// LU engine's in src/state/containers.cc.
//
// pattern_cache maps a pattern hash to the records built under it (several
// only when hashes collide). At process exit it deletes the records without
// releasing their CHOLMOD objects: the workspace is never finished, so the
// process reclaims that memory.
using CholPatternCache = std::unordered_map<uint64_t, std::vector<std::unique_ptr<CholPattern>>>;
extern CholPatternCache pattern_cache;

// Token registry: pattern id -> record. Guarded by chol_token_mutex.
using CholTokenRegistry = std::unordered_map<int64_t, CholPattern*>;
extern CholTokenRegistry held_factors;

// --- pattern.cc -------------------------------------------------------------

// Validates, converts the upper triangle to compressed-column form, runs
// cholmod_analyze and inserts the record into the pattern cache. Returns the
// record or null with `error` set; on failure nothing is kept.
CholPattern* build_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n,
                           std::string& error);

// Frees the record's CHOLMOD objects and held factors (not the record itself).
void release_pattern(CholPattern* pattern);

// Frees the CHOLMOD objects and held factors of one value type's state.
template <typename T>
void release_numeric(CholNumeric<T>& numeric);

// Frees the held factors of one value type's state from position k on.
template <typename T>
void trim_held(CholNumeric<T>& numeric, uint64_t k);

// --- pattern_cache.cc -------------------------------------------------------

// The record for these coordinates: the last one used if identical, else a
// cached one, else a newly built one. Null with `error` set on failure.
CholPattern* find_or_build_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n,
                                   std::string& error);

// Inserts a freshly built record (used by build_pattern).
void insert_pattern(uint64_t key, CholPattern* pattern);

// Drops every record (and with them every held factor). Requires chol_mutex;
// does not need the workspace to have been started.
void clear_patterns();

// Number of cached records. Requires chol_mutex.
uint64_t pattern_count();

// Trims every pattern's held list to at most k entries. Requires chol_mutex.
void trim_held_factors(uint64_t k);

// --- factorize.cc -----------------------------------------------------------
//
// The engine's operations come in two overloads, for real (double) and
// complex Hermitian (complex128) values, both the one body over T; the real
// ones are velmora_cpp's. A complex operation works on pattern->complex,
// which its first factorization creates.

// Numeric factorization of the pattern's matrix with values Ax (nnz of them,
// one per coordinate entry). Returns at once when Ax equals the values of the
// last successful factorization of the value type (byte comparison). On
// failure the value type's state is left symbolic and `error` says why.
bool factorize_numeric(CholPattern* pattern, const double* Ax, int64_t nnz, std::string& error);
bool factorize_numeric(CholPattern* pattern, const complex128* Ax, int64_t nnz,
                       std::string& error);

// log det of the (Hermitian) matrix a numeric factor represents, real or
// complex (its pivots are real), LL' or LDL', simplicial or supernodal. NaN
// or -inf when a pivot is not positive.
double logdet_from_factor(const cholmod_factor* factor);

// Successful Cholesky factorizations since the process started, of both
// value types.
int64_t chol_factorization_total();

// --- solve.cc ---------------------------------------------------------------

// Solves with `factor` in CHOLMOD mode 0..8 (not checked here) for an
// n x nrhs row-major right-hand side b, writing x in the same layout, through
// the solve workspaces of the value type's state. For complex factors the
// transposed modes (Lt, DLt) apply the conjugate transpose. x is untouched on
// failure. `scratch` is caller-owned and reused across calls.
Error solve_with_factor(CholPattern* pattern, cholmod_factor* factor, int mode, const double* b,
                        int64_t n, int64_t nrhs, double* x_out, std::vector<double>& scratch);
Error solve_with_factor(CholPattern* pattern, cholmod_factor* factor, int mode,
                        const complex128* b, int64_t n, int64_t nrhs, complex128* x_out,
                        std::vector<complex128>& scratch);

// --- tokens.cc --------------------------------------------------------------

// The held factor of `pattern` for these values, factorizing and copying the
// factor when no held entry has them yet. Null with `error` set on failure.
CholHeldFactor* hold_factor(CholPattern* pattern, const double* values, int64_t count,
                            std::string& error);
CholHeld<complex128>* hold_factor(CholPattern* pattern, const complex128* values, int64_t count,
                                  std::string& error);

// Registers the pattern for token lookup and writes its token for `held`:
// the pattern's id marked with the kind of factor (common/factor_kind.h),
// and the slot.
void issue_token(CholPattern* pattern, const CholHeldFactor* held, int64_t token[2]);
void issue_token(CholPattern* pattern, const CholHeld<complex128>* held, int64_t token[2]);

// Resolves a token to a held factor of value type T. Null with `error` set
// to one of the token messages. The result stays valid while the caller
// holds chol_mutex.
template <typename T>
CholHeld<T>* find_held(const int64_t token[2], CholPattern** pattern_out, std::string& error);

// find_held<double>, for velmora_cpp.
CholHeldFactor* find_held_factor(const int64_t token[2], CholPattern** pattern_out,
                                 std::string& error);

// Empties the token registry (part of clear_cache).
void clear_token_registry();

// --- selinv.cc --------------------------------------------------------------

// Makes pattern->ldl a simplicial LDL' copy of the current real factor,
// reusing it while the pattern has not been refactorized (complex values
// keep their own copy alike, in pattern->complex).
Error to_simplicial_ldl(CholPattern* pattern);

// out[e] = (A^-1)(Ai[e], Aj[e]) for every coordinate entry of the pattern,
// for the matrix of its last successful factorization, by the column
// recurrence on the LDL' copy. For complex values an entry and its mirror
// receive conjugate values and a diagonal entry a real one.
Error selected_inverse(CholPattern* pattern, int64_t count, double* out);
Error selected_inverse(CholPattern* pattern, int64_t count, complex128* out);

// --- updown.cc --------------------------------------------------------------

// Factorization of A + C C' (or A - C C' when downdate) in
// pattern->updown_factor, by a rank-k modification of a copy of the LDL'
// factor. C is n x k row-major. Writes log det(A +- C C') into *logdet.
Error apply_updown(CholPattern* pattern, const double* C, int64_t n, int64_t k, bool downdate,
                   double* logdet);

// --- chain.cc ---------------------------------------------------------------

// Input and output blocks of one right-hand side of a chained solve.
struct ChainBlock {
  const double* in;
  double* out;
  int64_t nrhs;
};

// Verifies a chain description before any engine work: every length >= 0
// and the lengths sum to at most the number of modes.
Error check_chain_lengths(const int64_t* chain_lens, int64_t count, int64_t mode_count);

// Applies each right-hand side's chain of solve modes with `factor`.
Error chain_solve(CholPattern* pattern, cholmod_factor* factor, int64_t n,
                  const std::vector<ChainBlock>& blocks, const int64_t* mode_chain,
                  const int64_t* chain_lens, std::vector<double>& scratch,
                  std::vector<double>& first, std::vector<double>& second);

}  // namespace velmora
