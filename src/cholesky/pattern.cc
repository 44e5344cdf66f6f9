#include <algorithm>
#include <memory>

#include "cholesky/hash.h"
#include "cholesky/pattern.h"
#include "cholesky/workspace.h"
#include "common/triplets.h"

namespace velmora {

namespace {

int64_t next_pattern_id = 1;

}  // namespace

CholPattern* build_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n,
                           std::string& error) {
  if (!indices_in_range(Ai, Aj, nnz, n)) {
    error = index_range_message("velmora: ", n);
    return nullptr;
  }

  auto pattern = std::make_unique<CholPattern>();
  pattern->n = n;
  pattern->Ai.assign(Ai, Ai + nnz);
  pattern->Aj.assign(Aj, Aj + nnz);
  // Entries below the diagonal keep -1: they are read and ignored.
  pattern->slot_of.assign(static_cast<size_t>(nnz), -1);
  const SortedTriplets upper(Ai, Aj, nnz, /*upper_only=*/true);

  cholmod_common* cm = chol_common();
  // A negative n cannot come with any entry (validation refuses them all) and
  // is refused here by CHOLMOD's own size checks.
  cholmod_sparse* A = cholmod_allocate_sparse(static_cast<size_t>(n), static_cast<size_t>(n),
                                              static_cast<size_t>(upper.unique()), 1, 1, 1,
                                              CHOLMOD_REAL, cm);
  if (A == nullptr) {
    error = "velmora: cholmod_allocate_sparse failed";
    return nullptr;
  }
  upper.fill(n, static_cast<int*>(A->p), static_cast<int*>(A->i), pattern->slot_of.data());
  double* x = static_cast<double*>(A->x);
  std::fill(x, x + upper.unique(), 0.0);

  pattern->A = A;
  pattern->L = cholmod_analyze(A, cm);
  if (pattern->L == nullptr || cm->status < 0) {
    error = "velmora: cholmod_analyze failed (status " + std::to_string(cm->status) + ")";
    release_pattern(pattern.get());
    return nullptr;
  }

  pattern->id = next_pattern_id++;
  CholPattern* record = pattern.release();
  insert_pattern(coordinate_key(Ai, Aj, nnz, n), record);
  return record;
}

void release_pattern(CholPattern* pattern) {
  cholmod_common* cm = chol_common();
  if (pattern->L) cholmod_free_factor(&pattern->L, cm);
  if (pattern->A) cholmod_free_sparse(&pattern->A, cm);
  if (pattern->X) cholmod_free_dense(&pattern->X, cm);
  if (pattern->Y) cholmod_free_dense(&pattern->Y, cm);
  if (pattern->E) cholmod_free_dense(&pattern->E, cm);
  if (pattern->ldl) cholmod_free_factor(&pattern->ldl, cm);
  if (pattern->updown_factor) cholmod_free_factor(&pattern->updown_factor, cm);
  for (CholHeldFactor& h : pattern->held) {
    if (h.factor_copy) cholmod_free_factor(&h.factor_copy, cm);
  }
  pattern->held.clear();
}

}  // namespace velmora
