#include <algorithm>
#include <memory>

#include "cholesky/complex.h"
#include "cholesky/hash.h"
#include "cholesky/pattern.h"
#include "cholesky/workspace.h"

namespace velmora {

namespace {

struct KeptEntry {
  int32_t row;
  int32_t col;
  int64_t k;
};

int64_t next_pattern_id = 1;

}  // namespace

CholPattern* build_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n,
                           std::string& error) {
  for (int64_t k = 0; k < nnz; ++k) {
    int64_t r = Ai[k], c = Aj[k];
    if (r < 0 || r >= n || c < 0 || c >= n) {
      error = "velmora: COO index out of range for matrix dimension " + std::to_string(n);
      return nullptr;
    }
  }

  auto pattern = std::make_unique<CholPattern>();
  pattern->n = n;
  pattern->Ai.assign(Ai, Ai + nnz);
  pattern->Aj.assign(Aj, Aj + nnz);
  pattern->slot_of.assign(static_cast<size_t>(nnz), -1);

  std::vector<KeptEntry> kept;
  kept.reserve(static_cast<size_t>(nnz));
  for (int64_t k = 0; k < nnz; ++k) {
    if (Ai[k] <= Aj[k]) kept.push_back({Ai[k], Aj[k], k});
  }
  std::sort(kept.begin(), kept.end(), [](const KeptEntry& a, const KeptEntry& b) {
    return a.col != b.col ? a.col < b.col : a.row < b.row;
  });

  size_t nnz_unique = 0;
  for (size_t t = 0; t < kept.size(); ++t) {
    if (t == 0 || kept[t].row != kept[t - 1].row || kept[t].col != kept[t - 1].col) ++nnz_unique;
  }

  cholmod_common* cm = chol_common();
  // A negative n cannot come with any entry (validation refuses them all) and
  // is refused here by CHOLMOD's own size checks.
  cholmod_sparse* A = cholmod_allocate_sparse(static_cast<size_t>(n), static_cast<size_t>(n),
                                              nnz_unique, 1, 1, 1, CHOLMOD_REAL, cm);
  if (A == nullptr) {
    error = "velmora: cholmod_allocate_sparse failed";
    return nullptr;
  }
  int* p = static_cast<int*>(A->p);
  int* i = static_cast<int*>(A->i);
  double* x = static_cast<double*>(A->x);
  std::fill(p, p + n + 1, 0);
  int64_t j = -1;
  for (size_t t = 0; t < kept.size(); ++t) {
    if (t == 0 || kept[t].row != kept[t - 1].row || kept[t].col != kept[t - 1].col) {
      ++j;
      i[j] = kept[t].row;
      x[j] = 0.0;
      p[kept[t].col + 1] += 1;
    }
    pattern->slot_of[static_cast<size_t>(kept[t].k)] = j;
  }
  for (int64_t c = 0; c < n; ++c) p[c + 1] += p[c];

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
  release_complex_record(pattern);
}

}  // namespace velmora
