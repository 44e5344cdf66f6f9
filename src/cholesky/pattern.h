// CholPattern: everything the Cholesky engine keeps for one sparsity pattern,
// and the engine operations over it. The operations on a record's numeric
// state require its numeric_mutex held (a CholPatternUse); those that work
// in the process-wide workspace (everything that does not take a context,
// cholesky/context.h) also require chol_mutex held and the workspace
// started. Functions that say otherwise take their own locks, in the order
// of cholesky/workspace.h.
//
// Coordinate convention: Ai rows, Aj columns, Ax values, zero-based, every
// index in 0..n-1 (checked for every entry). Only entries with Ai <= Aj (the
// upper triangle) enter the matrix; entries below the diagonal are accepted
// and ignored. Duplicate coordinates are summed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/record_use.h"
#include "common/value.h"
#include "cholmod.h"

namespace velmora {

// A numeric factorization kept alive for a factor token. factor_copy is a
// private copy; later refactorizations of the pattern never touch it, and
// nothing of an entry changes once it is in a held list. Entries are shared:
// a solve holding one keeps its factor alive while a held-factor limit or a
// clear_cache releases it from the list; the last owner frees the copy.
template <typename T>
struct CholHeld {
  CholHeld() = default;
  CholHeld(const CholHeld&) = delete;
  CholHeld& operator=(const CholHeld&) = delete;
  ~CholHeld();

  uint64_t values_hash = 0;
  std::vector<T> values;
  cholmod_factor* factor_copy = nullptr;
  double logdet = 0.0;
  // Creation order across all patterns, for the held-factor limit.
  uint64_t serial = 0;
  // The slot its tokens name.
  int64_t slot = 0;
};

using CholHeldFactor = CholHeld<double>;

// The held factors of one pattern and value type, in creation order.
// Guarded by chol_token_mutex.
template <typename T>
struct CholHeldList {
  std::vector<std::shared_ptr<CholHeld<T>>> entries;
  // Slot number of entries[0]. It stays 0 unless a held-factor limit has
  // released the oldest entries (state/cache_limits.h); tokens name slots,
  // so the remaining entries keep theirs.
  int64_t base = 0;
};

// The numeric side of a pattern for one value type: its matrix with values
// of type T, the factor refactorized in place, the one-entry value cache,
// solve workspaces and the LDL' copy selected inversion reads. Real and complex work on one pattern share the ordering and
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
};

// The record of one sparsity pattern. It is the real numeric state itself
// (A and L come from the analysis, so real values always have a place);
// complex values get theirs on first use. Records are shared: the table, and
// every call using one, own it; the last owner frees its CHOLMOD objects
// (with releasing_workspace()). What is set when the record is built (n,
// coordinates, slot_of, flops and the analysis inside L) is read-only
// afterwards and read without a lock.
struct CholPattern : CholNumeric<double>, std::enable_shared_from_this<CholPattern> {
  CholPattern() = default;
  CholPattern(const CholPattern&) = delete;
  CholPattern& operator=(const CholPattern&) = delete;
  ~CholPattern();

  // Guards the numeric state of both value types (this record's
  // CholNumeric<double> part, complex, updown_factor): held across a
  // factorization and everything that reads it.
  std::mutex numeric_mutex;
  int64_t n = 0;
  std::vector<int32_t> Ai;
  std::vector<int32_t> Aj;
  // For entry k: position of its value in A's value array, or -1 when the
  // entry lies below the diagonal. Duplicates share a position.
  std::vector<int64_t> slot_of;
  cholmod_factor* updown_factor = nullptr;  // last updated/downdated copy (real)
  // Recency for a pattern limit (see cholesky/limits.h). Guarded by
  // chol_cache_mutex.
  uint64_t last_use = 0;
  // Floating-point operations of one real factorization, as the analysis
  // counts them (cholmod_common::fl): how a batch decides between spreading
  // its elements over threads and threading the BLAS (cholesky/batch.h).
  double flops = 0.0;
  // Identity handed out in factor tokens: nonzero and never reused within
  // the process, so a token that outlives clear_cache can never resolve to a
  // record that happens to be allocated at the same address later. Given
  // when the record enters the table.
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
  // Held factors of each value type (guarded by chol_token_mutex).
  CholHeldList<double> held_real;
  CholHeldList<complex128> held_complex;
};

// A call's use of one record: shared ownership (the record outlives a
// clear_cache or an eviction meanwhile), its numeric_mutex held, and the
// workspace the call computes in (the process-wide one under chol_mutex, or
// the calling thread's own). It stands for the record wherever a
// CholPattern* is taken.
class CholPatternUse {
 public:
  CholPatternUse() = default;
  CholPatternUse(std::shared_ptr<CholPattern> record, cholmod_common* cm)
      : use_(std::move(record)), cm_(cm) {}

  CholPattern* get() const { return use_.get(); }
  operator CholPattern*() const { return use_.get(); }
  CholPattern* operator->() const { return use_.get(); }
  cholmod_common* workspace() const { return cm_; }

 private:
  RecordUse<CholPattern> use_;
  cholmod_common* cm_ = nullptr;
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

// The held list of value type T. Requires chol_token_mutex.
template <typename T>
CholHeldList<T>& held_list(CholPattern& pattern) {
  if constexpr (ValueTraits<T>::kComplex) {
    return pattern.held_complex;
  } else {
    return pattern.held_real;
  }
}

// True when the pattern holds factors for tokens, of either value type.
// Requires chol_token_mutex.
inline bool holds_factors(const CholPattern& pattern) {
  return !pattern.held_real.entries.empty() || !pattern.held_complex.entries.empty();
}

// Process-wide containers, defined together (in construction order) with the
// LU engine's in src/state/containers.cc.
//
// pattern_cache maps a pattern hash to the records built under it (several
// only when hashes collide). Guarded by chol_cache_mutex. At process exit it
// deletes the records without releasing their CHOLMOD objects
// (releasing_workspace), which the process reclaims.
using CholPatternCache = std::unordered_map<uint64_t, std::vector<std::shared_ptr<CholPattern>>>;
extern CholPatternCache pattern_cache;

// Token registry: pattern id -> record, for every record that has held
// factors (registered when its first one is made). It does not own them: a
// record dropped from the table lives on only while a call uses it, and its
// tokens then read as "pattern cleared". Guarded by chol_token_mutex.
using CholTokenRegistry = std::unordered_map<int64_t, std::weak_ptr<CholPattern>>;
extern CholTokenRegistry held_factors;

// --- pattern.cc -------------------------------------------------------------

// Validates, converts the upper triangle to compressed-column form and runs
// cholmod_analyze with `cm` (a workspace configured like the global one, so
// the analysis is the same whichever thread runs it). Returns the record,
// not yet in the table and without an id, or null with `error` set. Takes
// no lock.
std::shared_ptr<CholPattern> build_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz,
                                           int64_t n, cholmod_common* cm, std::string& error);

// Frees the record's CHOLMOD objects (not its held factors, which free
// their own) with `cm`.
void release_pattern(CholPattern* pattern, cholmod_common* cm);

// Frees the CHOLMOD objects of one value type's state with `cm`.
template <typename T>
void release_numeric(CholNumeric<T>& numeric, cholmod_common* cm);

// --- pattern_cache.cc -------------------------------------------------------

// The record for these coordinates: the last one used if identical, else a
// cached one, else a newly built one (analysed with `cm`, outside every
// lock; when another thread has inserted the same pattern meanwhile, its
// record is the answer). Null with `error` set on failure. Takes
// chol_cache_mutex for the lookup and the insertion; requires no
// numeric_mutex held.
std::shared_ptr<CholPattern> find_or_build_pattern(const int32_t* Ai, const int32_t* Aj,
                                                   int64_t nnz, int64_t n, cholmod_common* cm,
                                                   std::string& error);

// Drops every record from the table and the token registry (and with them
// every held factor not in use). Records that calls are using live until
// those calls end. Takes chol_cache_mutex and chol_token_mutex.
void clear_patterns();

// Number of cached records. Takes chol_cache_mutex.
uint64_t pattern_count();

// Trims every pattern's held lists to at most k entries. Takes
// chol_token_mutex.
void trim_held_factors(uint64_t k);

// --- factorize.cc -----------------------------------------------------------
//
// The engine's operations come in two overloads, for real (double) and
// complex Hermitian (complex128) values, both the one body over T; the real
// ones are velmora_cpp's. A complex operation works on pattern->complex,
// which its first factorization creates.

// Numeric factorization of the pattern's matrix with values Ax (nnz of them,
// one per coordinate entry), in the process-wide workspace. Returns at once
// when Ax equals the values of the last successful factorization of the
// value type (byte comparison). On failure the value type's state is left
// symbolic and `error` says why.
bool factorize_numeric(CholPattern* pattern, const double* Ax, int64_t nnz, std::string& error);
bool factorize_numeric(CholPattern* pattern, const complex128* Ax, int64_t nnz,
                       std::string& error);

// log det of the (Hermitian) matrix a numeric factor represents, real or
// complex (its pivots are real), LL' or LDL', simplicial or supernodal. NaN
// or -inf when a pivot is not positive.
double logdet_from_factor(const cholmod_factor* factor);

// Successful Cholesky factorizations since the process started, of both
// value types. Needs no lock.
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
// factor when no held entry has them yet; a new entry registers the pattern
// for token lookup and applies the held-factor limit (taking
// chol_token_mutex). Null with `error` set on failure.
std::shared_ptr<CholHeldFactor> hold_factor(CholPattern* pattern, const double* values,
                                            int64_t count, std::string& error);
std::shared_ptr<CholHeld<complex128>> hold_factor(CholPattern* pattern, const complex128* values,
                                                  int64_t count, std::string& error);

// Writes the token for `held` of `pattern`: the pattern's id marked with the
// kind of factor (common/factor_kind.h), and the slot. Needs no lock.
void issue_token(const CholPattern* pattern, const CholHeldFactor& held, int64_t token[2]);
void issue_token(const CholPattern* pattern, const CholHeld<complex128>& held, int64_t token[2]);

// Resolves a token to a held factor of value type T and, when `pattern_out`
// is given, its record. Null with `error` set to one of the token messages.
// Takes chol_token_mutex; both results are owned, so they stay valid
// whatever happens to the caches meanwhile. Solving with the factor uses the
// record's solve workspaces: lock it (CholPatternUse) first.
template <typename T>
std::shared_ptr<CholHeld<T>> find_held(const int64_t token[2],
                                       std::shared_ptr<CholPattern>* pattern_out,
                                       std::string& error);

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
