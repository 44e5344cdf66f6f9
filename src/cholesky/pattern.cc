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

  pattern->flops = cm->fl;
  pattern->id = next_pattern_id++;
  CholPattern* record = pattern.release();
  insert_pattern(coordinate_key(Ai, Aj, nnz, n), record);
  return record;
}

void release_pattern(CholPattern* pattern) {
  release_numeric<double>(*pattern);
  if (pattern->updown_factor) cholmod_free_factor(&pattern->updown_factor, chol_common());
  if (pattern->complex) {
    release_numeric(*pattern->complex);
    pattern->complex.reset();
  }
}

template <typename T>
void release_numeric(CholNumeric<T>& numeric) {
  cholmod_common* cm = chol_common();
  if (numeric.L) cholmod_free_factor(&numeric.L, cm);
  if (numeric.A) cholmod_free_sparse(&numeric.A, cm);
  if (numeric.X) cholmod_free_dense(&numeric.X, cm);
  if (numeric.Y) cholmod_free_dense(&numeric.Y, cm);
  if (numeric.E) cholmod_free_dense(&numeric.E, cm);
  if (numeric.ldl) cholmod_free_factor(&numeric.ldl, cm);
  trim_held(numeric, 0);
}

template <typename T>
void trim_held(CholNumeric<T>& numeric, uint64_t k) {
  auto& held = numeric.held;
  if (held.size() <= k) return;
  cholmod_common* cm = chol_common();
  for (size_t s = static_cast<size_t>(k); s < held.size(); ++s) {
    if (held[s].factor_copy) cholmod_free_factor(&held[s].factor_copy, cm);
  }
  held.resize(static_cast<size_t>(k));
}

template void release_numeric(CholNumeric<double>&);
template void release_numeric(CholNumeric<complex128>&);
template void trim_held(CholNumeric<double>&, uint64_t);
template void trim_held(CholNumeric<complex128>&, uint64_t);

}  // namespace velmora
