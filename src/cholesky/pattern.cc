/*
 * Builds the symbolic record for one sparsity pattern and frees the CHOLMOD objects that records
 * own. build_pattern validates the indices and copies the coordinates. It then packs the upper
 * triangle into a zero-valued compressed-column matrix, runs cholmod_analyze and keeps the
 * analysis's flop count. The destructors free through releasing_workspace() and free nothing when
 * it returns null. release_pattern frees the real numeric state, the update factor and any complex
 * state, each value type through release_numeric.
 */
#include <algorithm>
#include <memory>

#include "cholesky/hash.h"
#include "cholesky/pattern.h"
#include "cholesky/workspace.h"
#include "common/triplets.h"

namespace velmora {

std::shared_ptr<CholPattern> build_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz,
                                           int64_t n, cholmod_common* cm, std::string& error) {
  if (!indices_in_range(Ai, Aj, nnz, n)) {
    error = index_range_message("velmora: ", n);
    return nullptr;
  }

  auto pattern = std::make_shared<CholPattern>();
  pattern->n = n;
  pattern->Ai.assign(Ai, Ai + nnz);
  pattern->Aj.assign(Aj, Aj + nnz);
  // Entries below the diagonal keep -1: they are read and ignored.
  pattern->slot_of.assign(static_cast<size_t>(nnz), -1);
  const SortedTriplets upper(Ai, Aj, nnz, /*upper_only=*/true);

  // A negative n cannot come with any entry (validation refuses them all) and
  // is refused here by CHOLMOD's own size checks.
  cholmod_sparse* A = cholmod_allocate_sparse(static_cast<size_t>(n), static_cast<size_t>(n),
                                              static_cast<size_t>(upper.unique()), 1, 1, 1,
                                              CHOLMOD_REAL, cm);
  if (A == nullptr) {
    error = "velmora: cholmod_allocate_sparse failed";
    return nullptr;
  }
  // fill writes the column pointers and row indices. For every input entry it also writes the
  // position of that entry's value into slot_of, which later factorizations use to scatter values.
  upper.fill(n, static_cast<int*>(A->p), static_cast<int*>(A->i), pattern->slot_of.data());
  double* x = static_cast<double*>(A->x);
  // Only unique() positions exist, since duplicates share one. The values are zeroed because the
  // analysis reads only the pattern.
  std::fill(x, x + upper.unique(), 0.0);

  pattern->A = A;
  pattern->L = cholmod_analyze(A, cm);
  if (pattern->L == nullptr || cm->status < 0) {
    error = "velmora: cholmod_analyze failed (status " + std::to_string(cm->status) + ")";
    // A is already attached to the record, so it is freed here too. cholmod_free_* nulls each
    // pointer, so the destructor later finds nothing left to free.
    release_pattern(pattern.get(), cm);
    return nullptr;
  }
  pattern->flops = cm->fl;
  return pattern;
}

CholPattern::~CholPattern() {
  if (cholmod_common* cm = releasing_workspace()) release_pattern(this, cm);
}

template <typename T>
CholHeld<T>::~CholHeld() {
  // A record with no copy returns before asking for the workspace.
  if (factor_copy == nullptr) return;
  if (cholmod_common* cm = releasing_workspace()) cholmod_free_factor(&factor_copy, cm);
}

template struct CholHeld<double>;
template struct CholHeld<complex128>;

void release_pattern(CholPattern* pattern, cholmod_common* cm) {
  release_numeric<double>(*pattern, cm);
  if (pattern->updown_factor) cholmod_free_factor(&pattern->updown_factor, cm);
  if (pattern->complex) {
    release_numeric(*pattern->complex, cm);
    pattern->complex.reset();
  }
}

template <typename T>
void release_numeric(CholNumeric<T>& numeric, cholmod_common* cm) {
  if (numeric.L) cholmod_free_factor(&numeric.L, cm);
  if (numeric.A) cholmod_free_sparse(&numeric.A, cm);
  if (numeric.X) cholmod_free_dense(&numeric.X, cm);
  if (numeric.Y) cholmod_free_dense(&numeric.Y, cm);
  if (numeric.E) cholmod_free_dense(&numeric.E, cm);
  if (numeric.ldl) cholmod_free_factor(&numeric.ldl, cm);
}

template void release_numeric(CholNumeric<double>&, cholmod_common*);
template void release_numeric(CholNumeric<complex128>&, cholmod_common*);

}  // namespace velmora
