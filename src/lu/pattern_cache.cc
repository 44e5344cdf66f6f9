// The LU pattern cache: coordinates in any order, duplicates allowed, every
// entry read (there is no triangle convention), converted once per distinct
// (n, Ai, Aj) to compressed columns and analysed by KLU.
#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

#include "cholesky/hash.h"
#include "lu/complex.h"
#include "lu/pattern.h"

namespace velmora {

std::mutex klu_pattern_mutex;

namespace {

constexpr int64_t kKluIndexMax = std::numeric_limits<int>::max();

bool same_coordinates(const KluPattern& p, const int32_t* Ai, const int32_t* Aj, int64_t nnz,
                      int64_t n) {
  if (p.n != n || static_cast<int64_t>(p.Ai.size()) != nnz) return false;
  if (nnz == 0) return true;
  const size_t bytes = static_cast<size_t>(nnz) * sizeof(int32_t);
  return std::memcmp(p.Ai.data(), Ai, bytes) == 0 && std::memcmp(p.Aj.data(), Aj, bytes) == 0;
}

// One input entry during the conversion: its coordinates and its position.
struct Triple {
  int32_t row;
  int32_t col;
  int64_t k;
};

}  // namespace

KluPattern::~KluPattern() {
  if (symbolic != nullptr) {
    klu_common common;
    klu_defaults(&common);
    klu_free_symbolic(&symbolic, &common);
  }
}

std::shared_ptr<KluPattern> klu_find_or_build_pattern(const int32_t* Ai, const int32_t* Aj,
                                                      int64_t nnz, int64_t n, std::string& err) {
  std::lock_guard<std::mutex> lock(klu_pattern_mutex);
  auto it = klu_pattern_cache.find(coordinate_key(Ai, Aj, nnz, n));
  if (it != klu_pattern_cache.end()) {
    for (const auto& record : it->second) {
      if (same_coordinates(*record, Ai, Aj, nnz, n)) return record;
    }
  }
  return klu_build_pattern(Ai, Aj, nnz, n, err);
}

std::shared_ptr<KluPattern> klu_build_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz,
                                              int64_t n, std::string& err) {
  for (int64_t k = 0; k < nnz; ++k) {
    const int64_t i = Ai[k], j = Aj[k];
    if (i < 0 || i >= n || j < 0 || j >= n) {
      err = "velmora(klu): COO index out of range for matrix dimension " + std::to_string(n);
      return nullptr;
    }
  }
  // Indices are int32, so with nnz > 0 only an n beyond KLU's int range gets
  // here; with nnz = 0 a negative n does too. Refused before anything is
  // allocated for it.
  if (n < 0 || n > kKluIndexMax) {
    err = "velmora(klu): matrix dimension " + std::to_string(n) + " is outside 0 to " +
          std::to_string(kKluIndexMax);
    return nullptr;
  }
  if (nnz > kKluIndexMax) {
    err = "velmora(klu): " + std::to_string(nnz) + " entries exceed KLU's limit of " +
          std::to_string(kKluIndexMax);
    return nullptr;
  }

  auto pattern = std::make_shared<KluPattern>();
  pattern->n = n;
  pattern->Ai.assign(Ai, Ai + nnz);
  pattern->Aj.assign(Aj, Aj + nnz);
  pattern->slot_of.assign(static_cast<size_t>(nnz), 0);

  std::vector<Triple> triples(static_cast<size_t>(nnz));
  for (int64_t k = 0; k < nnz; ++k) triples[static_cast<size_t>(k)] = {Ai[k], Aj[k], k};
  std::sort(triples.begin(), triples.end(), [](const Triple& a, const Triple& b) {
    return std::tie(a.col, a.row) < std::tie(b.col, b.row);
  });

  int64_t unique = 0;
  for (size_t t = 0; t < triples.size(); ++t) {
    if (t == 0 || triples[t].row != triples[t - 1].row || triples[t].col != triples[t - 1].col) {
      ++unique;
    }
  }
  pattern->nnz_unique = unique;
  pattern->col_ptr.assign(static_cast<size_t>(n) + 1, 0);
  pattern->row_idx.assign(static_cast<size_t>(std::max<int64_t>(unique, 1)), 0);

  // Duplicate coordinates share one slot; their values are summed there.
  int64_t slot = -1;
  for (size_t t = 0; t < triples.size(); ++t) {
    const Triple& e = triples[t];
    if (t == 0 || e.row != triples[t - 1].row || e.col != triples[t - 1].col) {
      ++slot;
      pattern->row_idx[static_cast<size_t>(slot)] = e.row;
      pattern->col_ptr[static_cast<size_t>(e.col) + 1] += 1;
    }
    pattern->slot_of[static_cast<size_t>(e.k)] = slot;
  }
  for (int64_t c = 0; c < n; ++c) {
    pattern->col_ptr[static_cast<size_t>(c) + 1] += pattern->col_ptr[static_cast<size_t>(c)];
  }

  klu_common common;
  klu_defaults(&common);
  pattern->symbolic = klu_analyze(static_cast<int>(n), pattern->col_ptr.data(),
                                  pattern->row_idx.data(), &common);
  if (pattern->symbolic == nullptr || common.status != KLU_OK) {
    // The record's destructor frees a symbolic object KLU may have returned.
    err = "velmora(klu): klu_analyze failed (status " + std::to_string(common.status) + ")";
    return nullptr;
  }
  klu_pattern_cache[coordinate_key(Ai, Aj, nnz, n)].push_back(pattern);
  return pattern;
}

void klu_clear_caches() {
  std::lock_guard<std::mutex> pattern_lock(klu_pattern_mutex);
  klu_pattern_cache.clear();
  std::lock_guard<std::mutex> token_lock(klu_token_mutex);
  klu_held_factors.clear();
  klu_complex_held_factors.clear();
}

uint64_t klu_pattern_count() {
  std::lock_guard<std::mutex> lock(klu_pattern_mutex);
  uint64_t count = 0;
  for (const auto& entry : klu_pattern_cache) count += entry.second.size();
  return count;
}

}  // namespace velmora
