// The LU pattern cache: coordinates in any order, duplicates allowed, every
// entry read (there is no triangle convention), converted once per distinct
// (n, Ai, Aj) to compressed columns and analysed by KLU.
#include <algorithm>
#include <cstring>

#include "cholesky/hash.h"
#include "common/int_range.h"
#include "common/triplets.h"
#include "lu/limits.h"
#include "lu/pattern.h"
#include "lu/refine.h"

namespace velmora {

std::mutex klu_pattern_mutex;
std::atomic<uint64_t> klu_pattern_generation{0};

bool klu_same_coordinates(const KluPattern& p, const int32_t* Ai, const int32_t* Aj, int64_t nnz,
                          int64_t n) {
  if (p.n != n || static_cast<int64_t>(p.Ai.size()) != nnz) return false;
  if (nnz == 0) return true;
  const size_t bytes = static_cast<size_t>(nnz) * sizeof(int32_t);
  return std::memcmp(p.Ai.data(), Ai, bytes) == 0 && std::memcmp(p.Aj.data(), Aj, bytes) == 0;
}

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
      if (klu_same_coordinates(*record, Ai, Aj, nnz, n)) {
        klu_note_use(*record);
        return record;
      }
    }
  }
  std::shared_ptr<KluPattern> built = klu_build_pattern(Ai, Aj, nnz, n, err);
  if (built) {
    klu_note_use(*built);
    klu_enforce_pattern_limit(built.get());
  }
  return built;
}

std::shared_ptr<KluPattern> klu_build_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz,
                                              int64_t n, std::string& err) {
  if (!indices_in_range(Ai, Aj, nnz, n)) {
    err = index_range_message("velmora(klu): ", n);
    return nullptr;
  }
  // Indices are int32, so with nnz > 0 only an n beyond KLU's int range gets
  // here; with nnz = 0 a negative n does too. Refused before anything is
  // allocated for it.
  if (!fits_int(n)) {
    err = "velmora(klu): matrix dimension " + std::to_string(n) + " is outside 0 to " +
          std::to_string(kIntMax);
    return nullptr;
  }
  if (!fits_int(nnz)) {
    err = "velmora(klu): " + std::to_string(nnz) + " entries exceed KLU's limit of " +
          std::to_string(kIntMax);
    return nullptr;
  }

  auto pattern = std::make_shared<KluPattern>();
  pattern->n = n;
  pattern->Ai.assign(Ai, Ai + nnz);
  pattern->Aj.assign(Aj, Aj + nnz);
  pattern->slot_of.assign(static_cast<size_t>(nnz), 0);
  // Every entry counts: there is no triangle convention.
  const SortedTriplets all(Ai, Aj, nnz, /*upper_only=*/false);
  pattern->nnz_unique = all.unique();
  pattern->col_ptr.assign(static_cast<size_t>(n) + 1, 0);
  pattern->row_idx.assign(static_cast<size_t>(std::max<int64_t>(all.unique(), 1)), 0);
  all.fill(n, pattern->col_ptr.data(), pattern->row_idx.data(), pattern->slot_of.data());
  pattern->residual_noise = klu_rounding_level(*pattern);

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
  klu_pattern_generation.fetch_add(1);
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
