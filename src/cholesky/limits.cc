#include "cholesky/limits.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "cholesky/workspace.h"
#include "common/limit_values.h"

namespace velmora {

namespace {

// Both counters are guarded by chol_mutex.
uint64_t use_clock = 0;
uint64_t held_clock = 0;

struct Victim {
  uint64_t last_use;
  uint64_t key;
  CholPattern* record;
};

void drop_record(const Victim& v) {
  release_pattern(v.record);
  {
    std::lock_guard<std::mutex> lock(chol_token_mutex);
    held_factors.erase(v.record->id);
  }
  auto bucket = pattern_cache.find(v.key);
  auto& records = bucket->second;
  records.erase(std::find_if(records.begin(), records.end(),
                             [&](const auto& r) { return r.get() == v.record; }));
  if (records.empty()) pattern_cache.erase(bucket);
}

}  // namespace

void note_pattern_use(CholPattern* pattern) { pattern->last_use = ++use_clock; }

uint64_t next_held_serial() { return ++held_clock; }

void chol_enforce_pattern_limit() {
  const uint64_t limit = pattern_limit.load();
  if (limit == 0) return;
  uint64_t total = 0;
  std::vector<Victim> idle;
  const CholPattern* newest = nullptr;
  for (auto& [key, records] : pattern_cache) {
    for (auto& record : records) {
      ++total;
      if (newest == nullptr || record->last_use > newest->last_use) newest = record.get();
      if (!holds_factors(*record)) idle.push_back({record->last_use, key, record.get()});
    }
  }
  if (total <= limit) return;
  std::sort(idle.begin(), idle.end(),
            [](const Victim& a, const Victim& b) { return a.last_use < b.last_use; });
  for (const Victim& v : idle) {
    if (total <= limit) break;
    if (v.record == newest) continue;
    drop_record(v);
    --total;
  }
}

namespace {

// Releases the oldest held factors of value type T beyond `limit`. Each
// held list is in creation order, so the released entries are a prefix of it
// and held_base moves past them, keeping the other slots' numbers.
template <typename T>
void release_oldest_held(uint64_t limit) {
  std::vector<uint64_t> serials;
  for (const auto& [key, records] : pattern_cache) {
    for (const auto& record : records) {
      if (const CholNumeric<T>* numeric = numeric_of<T>(record.get())) {
        for (const auto& h : numeric->held) serials.push_back(h.serial);
      }
    }
  }
  if (serials.size() <= limit) return;
  const size_t excess = serials.size() - static_cast<size_t>(limit);
  std::nth_element(serials.begin(), serials.begin() + (excess - 1), serials.end());
  const uint64_t last_released = serials[excess - 1];
  cholmod_common* cm = chol_common();
  for (auto& [key, records] : pattern_cache) {
    for (auto& record : records) {
      CholNumeric<T>* numeric = numeric_of<T>(record.get());
      if (numeric == nullptr) continue;
      auto& held = numeric->held;
      size_t prefix = 0;
      while (prefix < held.size() && held[prefix].serial <= last_released) {
        if (held[prefix].factor_copy) cholmod_free_factor(&held[prefix].factor_copy, cm);
        ++prefix;
      }
      if (prefix == 0) continue;
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(prefix));
      numeric->held_base += static_cast<int64_t>(prefix);
    }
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
