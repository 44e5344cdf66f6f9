// The Cholesky engine's numeric operations with the place of their work made
// explicit: a CHOLMOD workspace and the numeric state (A with values, L, the
// solve workspaces, the LDL' copy) of one value type. The pattern passed
// alongside is only read: its coordinates, slot_of and symbolic analysis.
//
// The operations of pattern.h are these with the process-wide workspace and
// the pattern's own state, under chol_mutex. A call that runs beside others
// works in its thread's own workspace on the pattern's state, under the
// pattern's numeric_mutex (use_context). A parallel batch
// (cholesky/batch.h) gives every other worker thread a context of its own,
// so no two threads ever share a cholmod_common or anything of a numeric
// state; since every workspace is configured alike and every step is the
// same call sequence on the same data, an answer does not depend on which
// context computed it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cholesky/pattern.h"
#include "cholmod.h"
#include "common/error.h"

namespace velmora {

template <typename T>
struct CholContext {
  cholmod_common* cm = nullptr;
  CholNumeric<T>* numeric = nullptr;
  // True when the caller keeps the BLAS thread count fixed for the whole
  // call (a parallel batch, blas_threads.h): the factorization then leaves
  // the count alone.
  bool blas_kept = false;
};

// The pattern's numeric state for T, created with `cm` for complex values on
// first use (a complex copy of A and a factor copied from the analysis).
// Null with `error` set when CHOLMOD cannot make it. Requires the pattern's
// numeric_mutex.
template <typename T>
CholNumeric<T>* numeric_for(CholPattern* pattern, cholmod_common* cm, std::string& error);

// The pattern's own context for T: the process-wide workspace and the
// pattern's state (which must exist). Requires chol_mutex and the pattern's
// numeric_mutex.
template <typename T>
CholContext<T> pattern_context(CholPattern* pattern);

// The context of a call's use of a pattern: the workspace it computes in and
// the pattern's state for T (which must exist).
template <typename T>
CholContext<T> use_context(const CholPatternUse& use);

// A copy of `L` with its analysis only (ordering, column counts, supernodes)
// and no values, made with `cm`. Null when CHOLMOD cannot make it.
cholmod_factor* symbolic_copy(const cholmod_factor* L, cholmod_common* cm);

// Numeric factorization of the pattern's matrix with values Ax (nnz, one
// per coordinate entry) into ctx.numeric. Returns at once when `may_reuse`
// and Ax equals the values of the state's last successful factorization
// (byte comparison); else counts the factorization in
// ctx.numeric->factor_count but not in the process-wide counters
// (add_factorizations does). On failure the state is
// marked as holding no values and `error` says why.
template <typename T>
bool factorize_in(const CholPattern& pattern, const CholContext<T>& ctx, const T* Ax, int64_t nnz,
                  std::string& error, bool may_reuse = true);

// factorize_numeric (pattern.h) in the workspace `cm` (the process-wide one
// under chol_mutex, or the calling thread's own): the pattern's numeric
// state of T made if need be, then factorize_in, counted. Requires the
// pattern's numeric_mutex.
template <typename T>
bool factorize_numeric_in(CholPattern* pattern, cholmod_common* cm, const T* Ax, int64_t nnz,
                          std::string& error);

// Adds k successful factorizations of value type T to the process-wide
// counter. Needs no lock.
template <typename T>
void add_factorizations(int64_t k);

// solve_with_factor (pattern.h) through the context's workspace and solve
// workspaces.
template <typename T>
Error solve_in(const CholContext<T>& ctx, cholmod_factor* factor, int mode, const T* b, int64_t n,
               int64_t nrhs, T* x_out, std::vector<T>& scratch);

// selected_inverse (pattern.h) on the context's state: the column recurrence
// on its LDL' copy, made again only after a refactorization.
template <typename T>
Error selected_inverse_in(const CholPattern& pattern, const CholContext<T>& ctx, int64_t count,
                          T* out);

// fast_selected_inverse (supernodal_selinv.h) on the context's state. With
// ctx.blas_kept (a batch running it on several workers) the recurrence
// leaves the BLAS thread count alone.
template <typename T>
Error fast_selected_inverse_in(const CholPattern& pattern, const CholContext<T>& ctx,
                               int64_t count, T* out);

}  // namespace velmora
