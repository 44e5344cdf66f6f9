#include "lu/limits.h"

#include <algorithm>
#include <vector>

#include "common/cache_limits.h"

namespace velmora {

namespace {

uint64_t klu_use_clock = 0;  // guarded by klu_pattern_mutex

struct IdleRecord {
  uint64_t last_use;
  uint64_t key;
  const KluPattern* record;
};

}  // namespace

void klu_note_use(KluPattern& pattern) { pattern.last_use = ++klu_use_clock; }

void klu_enforce_pattern_limit(const KluPattern* keep) {
  const uint64_t limit = pattern_limit.load();
  if (limit == 0) return;
  uint64_t total = 0;
  std::vector<IdleRecord> idle;
  for (const auto& [key, records] : klu_pattern_cache) {
    for (const auto& record : records) {
      ++total;
      // Every other owner copies its reference under klu_pattern_mutex (the
      // lookup) or from an owner that already counts (a held factor), so a
      // count of one cannot rise while this lock is held.
      if (record.get() != keep && record.use_count() == 1) {
        idle.push_back({record->last_use, key, record.get()});
      }
    }
  }
  if (total <= limit) return;
  std::sort(idle.begin(), idle.end(),
            [](const IdleRecord& a, const IdleRecord& b) { return a.last_use < b.last_use; });
  for (const IdleRecord& v : idle) {
    if (total <= limit) break;
    auto bucket = klu_pattern_cache.find(v.key);
    auto& records = bucket->second;
    records.erase(std::find_if(records.begin(), records.end(),
                               [&](const auto& r) { return r.get() == v.record; }));
    if (records.empty()) klu_pattern_cache.erase(bucket);
    --total;
  }
}

void klu_enforce_held_limit() {
  const uint64_t limit = held_factor_limit.load();
  if (limit == 0 || klu_held_factors.size() <= limit) return;
  std::vector<int64_t> ids;
  ids.reserve(klu_held_factors.size());
  for (const auto& entry : klu_held_factors) ids.push_back(entry.first);
  const size_t excess = ids.size() - static_cast<size_t>(limit);
  std::nth_element(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(excess - 1), ids.end());
  const int64_t last_released = ids[excess - 1];
  for (auto it = klu_held_factors.begin(); it != klu_held_factors.end();) {
    it = it->first <= last_released ? klu_held_factors.erase(it) : std::next(it);
  }
}

}  // namespace velmora
