#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cholesky/hash.h"
#include "cholesky/limits.h"
#include "cholesky/pattern.h"
#include "cholesky/workspace.h"

namespace velmora {

namespace {

// Guarded by chol_cache_mutex, like the table it points into; reset whenever
// its record leaves the table.
CholPattern* last_pattern = nullptr;
int64_t next_pattern_id = 1;

bool same_pattern(const CholPattern& p, const int32_t* Ai, const int32_t* Aj, int64_t nnz,
                  int64_t n) {
  if (p.n != n) return false;
  if (static_cast<int64_t>(p.Ai.size()) != nnz) return false;
  size_t bytes = static_cast<size_t>(nnz) * sizeof(int32_t);
  if (nnz > 0 && std::memcmp(p.Ai.data(), Ai, bytes) != 0) return false;
  return nnz == 0 || std::memcmp(p.Aj.data(), Aj, bytes) == 0;
}

// The cached record of these coordinates, marked as used; null when there is
// none. Requires chol_cache_mutex.
std::shared_ptr<CholPattern> cached(uint64_t key, const int32_t* Ai, const int32_t* Aj,
                                    int64_t nnz, int64_t n) {
  if (last_pattern != nullptr && same_pattern(*last_pattern, Ai, Aj, nnz, n)) {
    note_pattern_use(last_pattern);
    return last_pattern->shared_from_this();
  }
  auto it = pattern_cache.find(key);
  if (it == pattern_cache.end()) return nullptr;
  for (auto& record : it->second) {
    if (same_pattern(*record, Ai, Aj, nnz, n)) {
      last_pattern = record.get();
      note_pattern_use(last_pattern);
      return record;
    }
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<CholPattern> find_or_build_pattern(const int32_t* Ai, const int32_t* Aj,
                                                   int64_t nnz, int64_t n, cholmod_common* cm,
                                                   std::string& error) {
  const uint64_t key = coordinate_key(Ai, Aj, nnz, n);
  {
    std::lock_guard<std::mutex> lock(chol_cache_mutex);
    if (auto record = cached(key, Ai, Aj, nnz, n)) return record;
  }
  // The analysis runs outside the lock, so other calls keep finding their
  // patterns meanwhile. Records released below are freed after the lock.
  std::shared_ptr<CholPattern> built = build_pattern(Ai, Aj, nnz, n, cm, error);
  if (built == nullptr) return nullptr;
  std::vector<std::shared_ptr<CholPattern>> released;
  std::lock_guard<std::mutex> lock(chol_cache_mutex);
  if (auto record = cached(key, Ai, Aj, nnz, n)) return record;
  built->id = next_pattern_id++;
  pattern_cache[key].push_back(built);
  last_pattern = built.get();
  // The new record is now the most recently used, so a pattern limit
  // keeps it (and with it last_pattern) while releasing older ones.
  note_pattern_use(built.get());
  released = chol_enforce_pattern_limit();
  return built;
}

void forget_last_pattern(const CholPattern* record) {
  if (last_pattern == record) last_pattern = nullptr;
}

void clear_patterns() {
  CholPatternCache dropped;
  {
    std::lock_guard<std::mutex> lock(chol_cache_mutex);
    last_pattern = nullptr;
    dropped.swap(pattern_cache);
    std::lock_guard<std::mutex> tokens(chol_token_mutex);
    held_factors.clear();
  }
  // The records nobody else holds are freed here, outside the locks.
}

uint64_t pattern_count() {
  std::lock_guard<std::mutex> lock(chol_cache_mutex);
  uint64_t count = 0;
  for (const auto& entry : pattern_cache) count += entry.second.size();
  return count;
}

void trim_held_factors(uint64_t k) {
  std::vector<std::shared_ptr<CholHeld<double>>> real;
  std::vector<std::shared_ptr<CholHeld<complex128>>> complex;
  std::lock_guard<std::mutex> lock(chol_token_mutex);
  for (auto& [id, weak] : held_factors) {
    std::shared_ptr<CholPattern> record = weak.lock();
    if (record == nullptr) continue;
    auto trim = [k](auto& list, auto& out) {
      auto& entries = list.entries;
      if (entries.size() <= k) return;
      out.insert(out.end(), entries.begin() + static_cast<std::ptrdiff_t>(k), entries.end());
      entries.resize(static_cast<size_t>(k));
    };
    trim(record->held_real, real);
    trim(record->held_complex, complex);
  }
}

}  // namespace velmora
