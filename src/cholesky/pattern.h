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
#include "cholmod.h"

namespace velmora {

// A numeric factorization kept alive for a factor token. factor_copy is a
// private copy; later refactorizations of the pattern never touch it.
struct CholHeldFactor {
  uint64_t values_hash = 0;
  std::vector<double> values;
  cholmod_factor* factor_copy = nullptr;
  double logdet = 0.0;
};

struct CholPattern {
  int64_t n = 0;
  std::vector<int32_t> Ai;
  std::vector<int32_t> Aj;
  // For entry k: position of its value in A's value array, or -1 when the
  // entry lies below the diagonal. Duplicates share a position.
  std::vector<int64_t> slot_of;
  cholmod_sparse* A = nullptr;  // upper triangle, sorted, packed, stype 1
  cholmod_factor* L = nullptr;  // symbolic from cholmod_analyze, refactorized in place
  std::vector<double> last_values;
  double logdet = 0.0;
  bool has_values = false;
  cholmod_dense* X = nullptr;  // solve2 workspaces, kept between solves
  cholmod_dense* Y = nullptr;
  cholmod_dense* E = nullptr;
  cholmod_factor* ldl = nullptr;            // simplicial LDL' copy of L
  cholmod_factor* updown_factor = nullptr;  // last updated/downdated copy
  int64_t factor_count = 0;
  int64_t ldl_generation = -1;
  std::vector<CholHeldFactor> held;
  // Identity handed out in factor tokens: nonzero and never reused within
  // the process, so a token that outlives clear_cache can never resolve to a
  // record that happens to be allocated at the same address later.
  int64_t id = 0;
};

// Process-wide containers, defined together (in construction order) with the
// LU engine's in src/common/containers.cc.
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

// Numeric factorization of the pattern's matrix with values Ax (nnz of them,
// one per coordinate entry). Returns at once when Ax equals the values of the
// last successful factorization (byte comparison). On failure the pattern is
// left symbolic and `error` says why.
bool factorize_numeric(CholPattern* pattern, const double* Ax, int64_t nnz, std::string& error);

// log det of the matrix a numeric factor represents (LL' or LDL', simplicial
// or supernodal). NaN or -inf when a pivot is not positive.
double logdet_from_factor(const cholmod_factor* factor);

// Successful Cholesky factorizations since the process started.
int64_t chol_factorization_total();

// --- solve.cc ---------------------------------------------------------------

// Solves with `factor` in CHOLMOD mode 0..8 (not checked here) for an
// n x nrhs row-major right-hand side b, writing x in the same layout. x is
// untouched on failure. `scratch` is caller-owned and reused across calls.
Error solve_with_factor(CholPattern* pattern, cholmod_factor* factor, int mode, const double* b,
                        int64_t n, int64_t nrhs, double* x_out, std::vector<double>& scratch);

// --- tokens.cc --------------------------------------------------------------

// The held factor of `pattern` for these values, factorizing and copying the
// factor when no held entry has them yet. Null with `error` set on failure.
CholHeldFactor* hold_factor(CholPattern* pattern, const double* values, int64_t count,
                            std::string& error);

// Registers the pattern for token lookup and writes its token for `held`.
void issue_token(CholPattern* pattern, const CholHeldFactor* held, int64_t token[2]);

// Resolves a token. Null with `error` set to one of the token messages.
// The result stays valid while the caller holds chol_mutex.
CholHeldFactor* find_held_factor(const int64_t token[2], CholPattern** pattern_out,
                                 std::string& error);

// Empties the token registry (part of clear_cache).
void clear_token_registry();

// --- selinv.cc --------------------------------------------------------------

// Makes pattern->ldl a simplicial LDL' copy of the current factor, reusing it
// while the pattern has not been refactorized.
Error to_simplicial_ldl(CholPattern* pattern);

// out[e] = (A^-1)(Ai[e], Aj[e]) for every coordinate entry of the pattern,
// for the matrix of its last successful factorization.
Error selected_inverse(CholPattern* pattern, int64_t count, double* out);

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
