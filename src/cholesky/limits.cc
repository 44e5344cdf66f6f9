#include "cholesky/limits.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "cholesky/workspace.h"
#include "common/limit_values.h"

namespace velmora {

namespace {

uint64_t use_clock = 0;   // guarded by chol_cache_mutex
uint64_t held_clock = 0;  // guarded by chol_token_mutex

struct Victim {
  uint64_t last_use;
  uint64_t key;
  CholPattern* record;
};

// Requires chol_cache_mutex and chol_token_mutex.
std::shared_ptr<CholPattern> take_record(const Victim& v) {
  held_factors.erase(v.record->id);
  forget_last_pattern(v.record);
  auto bucket = pattern_cache.find(v.key);
  auto& records = bucket->second;
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const auto& r) { return r.get() == v.record; });
  std::shared_ptr<CholPattern> taken = std::move(*it);
  records.erase(it);
  if (records.empty()) pattern_cache.erase(bucket);
  return taken;
}

}  // namespace

void note_pattern_use(CholPattern* pattern) { pattern->last_use = ++use_clock; }

uint64_t next_held_serial() { return ++held_clock; }

std::vector<std::shared_ptr<CholPattern>> chol_enforce_pattern_limit() {
  std::vector<std::shared_ptr<CholPattern>> taken;
  const uint64_t limit = pattern_limit.load();
  if (limit == 0) return taken;
  std::lock_guard<std::mutex> tokens(chol_token_mutex);
  uint64_t total = 0;
  std::vector<Victim> idle;
  const CholPattern* newest = nullptr;
  for (auto& [key, records] : pattern_cache) {
    for (auto& record : records) {
      ++total;
      if (newest == nullptr || record->last_use > newest->last_use) newest = record.get();
      // Only the table owns an idle record, and no call can start using it
      // without chol_cache_mutex, which the caller holds. A token lookup
      // can, but of a record without held factors it finds no factor; and
      // whoever holds a taken record keeps it alive anyway.
      if (record.use_count() == 1 && !holds_factors(*record)) {
        idle.push_back({record->last_use, key, record.get()});
      }
    }
  }
  if (total <= limit) return taken;
  std::sort(idle.begin(), idle.end(),
            [](const Victim& a, const Victim& b) { return a.last_use < b.last_use; });
  for (const Victim& v : idle) {
    if (total <= limit) break;
    if (v.record == newest) continue;
    taken.push_back(take_record(v));
    --total;
  }
  return taken;
}

namespace {

// Releases the oldest held factors of value type T beyond `limit`. Each
// held list is in creation order, so the released entries are a prefix of it
// and the list's base moves past them, keeping the other slots' numbers.
template <typename T>
void release_oldest_held(uint64_t limit) {
  std::vector<std::shared_ptr<CholPattern>> records;
  for (const auto& [id, weak] : held_factors) {
    if (auto record = weak.lock()) records.push_back(std::move(record));
  }
  std::vector<uint64_t> serials;
  for (const auto& record : records) {
    for (const auto& h : held_list<T>(*record).entries) serials.push_back(h->serial);
  }
  if (serials.size() <= limit) return;
  const size_t excess = serials.size() - static_cast<size_t>(limit);
  std::nth_element(serials.begin(), serials.begin() + (excess - 1), serials.end());
  const uint64_t last_released = serials[excess - 1];
  for (const auto& record : records) {
    CholHeldList<T>& list = held_list<T>(*record);
    auto& entries = list.entries;
    size_t prefix = 0;
    while (prefix < entries.size() && entries[prefix]->serial <= last_released) ++prefix;
    if (prefix == 0) continue;
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(prefix));
    list.base += static_cast<int64_t>(prefix);
  }
}

}  // namespace

// Real and complex held factors are limited separately: each kind keeps its
// `limit` newest.
void chol_enforce_held_limit() {
  const uint64_t limit = held_factor_limit.load();
  if (limit == 0) return;
  release_oldest_held<double>(limit);
  release_oldest_held<complex128>(limit);
}

}  // namespace velmora
