#include <cstring>
#include <memory>
#include <unordered_map>

#include "cholesky/hash.h"
#include "cholesky/limits.h"
#include "cholesky/pattern.h"
#include "cholesky/workspace.h"

namespace velmora {

namespace {

CholPattern* last_pattern = nullptr;

bool same_pattern(const CholPattern& p, const int32_t* Ai, const int32_t* Aj, int64_t nnz,
                  int64_t n) {
  if (p.n != n) return false;
  if (static_cast<int64_t>(p.Ai.size()) != nnz) return false;
  size_t bytes = static_cast<size_t>(nnz) * sizeof(int32_t);
  if (nnz > 0 && std::memcmp(p.Ai.data(), Ai, bytes) != 0) return false;
  return nnz == 0 || std::memcmp(p.Aj.data(), Aj, bytes) == 0;
}

}  // namespace

CholPattern* find_or_build_pattern(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n,
                                   std::string& error) {
  if (last_pattern != nullptr && same_pattern(*last_pattern, Ai, Aj, nnz, n)) {
    note_pattern_use(last_pattern);
    return last_pattern;
  }
  auto it = pattern_cache.find(coordinate_key(Ai, Aj, nnz, n));
  if (it != pattern_cache.end()) {
    for (auto& record : it->second) {
      if (same_pattern(*record, Ai, Aj, nnz, n)) {
        last_pattern = record.get();
        note_pattern_use(last_pattern);
        return last_pattern;
      }
    }
  }
  CholPattern* built = build_pattern(Ai, Aj, nnz, n, error);
  if (built != nullptr) {
    last_pattern = built;
    // The new record is now the most recently used, so a pattern limit
    // keeps it (and with it last_pattern) while releasing older ones.
    note_pattern_use(built);
    chol_enforce_pattern_limit();
  }
  return built;
}

void insert_pattern(uint64_t key, CholPattern* pattern) {
  pattern_cache[key].emplace_back(pattern);
}

void clear_patterns() {
  last_pattern = nullptr;
  if (!workspace_started()) return;
  for (auto& entry : pattern_cache) {
    for (auto& record : entry.second) release_pattern(record.get());
  }
  pattern_cache.clear();
}

uint64_t pattern_count() {
  uint64_t count = 0;
  for (const auto& entry : pattern_cache) count += entry.second.size();
  return count;
}

void trim_held_factors(uint64_t k) {
  for (auto& entry : pattern_cache) {
    for (auto& record : entry.second) {
      trim_held<double>(*record, k);
      if (record->complex) trim_held(*record->complex, k);
    }
  }
}

}  // namespace velmora
