#include "lu/limits.h"

#include <algorithm>
#include <vector>

#include "common/factor_kind.h"
#include "common/limit_values.h"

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
      // lookup) or from an owner that already counts (a held factor). A
      // thread's remembered pattern (lu/pattern_memo.cc) is a weak
      // reference, which may be locked meanwhile: that call then keeps the
      // record alive and finishes on it while the table forgets it, as
      // after clear_cache, so dropping an idle-looking record never frees
      // one in use.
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

namespace {

// Keeps the `limit` newest entries of a token registry, whose serial
// numbers grow in the order they are issued.
template <typename T>
void release_oldest(KluHeldFactorMap<T>& held, uint64_t limit) {
  if (held.size() <= limit) return;
  std::vector<int64_t> ages;
  ages.reserve(held.size());
  for (const auto& entry : held) ages.push_back(token_id(entry.first));
  const size_t excess = ages.size() - static_cast<size_t>(limit);
  std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(excess - 1), ages.end());
  const int64_t last_released = ages[excess - 1];
  for (auto it = held.begin(); it != held.end();) {
    it = token_id(it->first) <= last_released ? held.erase(it) : std::next(it);
  }
}

}  // namespace

void klu_enforce_held_limit() {
  const uint64_t limit = held_factor_limit.load();
  if (limit == 0) return;
  release_oldest(klu_held_factors, limit);
  release_oldest(klu_complex_held_factors, limit);
}

}  // namespace velmora
