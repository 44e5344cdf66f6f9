// The parallel side of lu/batch.h.
//
// Elements with equal values (byte for byte) form one group, factorized
// once. A group is one work item, so a worker owns every factorization it
// uses for the whole item, and no two workers ever solve with one numeric
// object (KLU's solves use the object's own workspace) or measure one
// holder's norms: distinct values never share a cache entry. The calling
// thread holds the pattern's numeric_mutex throughout, which keeps every
// other user of the pattern's ring and of its holders out (calls on other
// patterns go on meanwhile).
//
// The ring ends exactly as the serial loop leaves it, entry for entry and
// with the same next slot to replace: which values a later call finds
// cached decides whether a refined single solve takes the refactorization
// fast path, so it must not depend on the thread count. The caller replays
// the serial loop's lookups and insertions on a model of the ring (cheap:
// no values are copied) and installs the result.
#include "lu/batch.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <vector>

#include "common/value.h"

namespace velmora {
namespace {

// Lowers `first` to i (an atomic minimum).
void note_failure(std::atomic<int64_t>& first, int64_t i) {
  int64_t seen = first.load();
  while (i < seen && !first.compare_exchange_weak(seen, i)) {
  }
}

// The batch's elements by value: group_of[i] is element i's group, and
// members[g] the elements of group g in batch order. Groups are numbered in
// the order of their first elements.
struct ValueGroups {
  std::vector<size_t> group_of;
  std::vector<std::vector<int64_t>> members;
  int64_t head(size_t g) const { return members[g].front(); }
};

template <typename T>
ValueGroups group_by_values(const T* Ax, int64_t nnz, int64_t batch,
                            const std::vector<uint64_t>& hashes) {
  ValueGroups out;
  out.group_of.resize(static_cast<size_t>(batch));
  std::unordered_map<uint64_t, std::vector<size_t>> by_hash;
  for (int64_t i = 0; i < batch; ++i) {
    std::vector<size_t>& candidates = by_hash[hashes[static_cast<size_t>(i)]];
    size_t g = out.members.size();
    for (size_t c : candidates) {
      if (same_values(Ax + out.head(c) * nnz, Ax + i * nnz, nnz)) {
        g = c;
        break;
      }
    }
    if (g == out.members.size()) {
      candidates.push_back(g);
      out.members.emplace_back();
    }
    out.members[g].push_back(i);
    out.group_of[static_cast<size_t>(i)] = g;
  }
  return out;
}

// The ring as the serial loop would change it, without values: each slot
// holds an entry the batch found (by its index then) or a group's
// factorization.
struct RingModel {
  struct Slot {
    bool found;    // an entry the batch found in the ring
    size_t index;  // that entry's index, or the group
  };
  std::vector<Slot> slots;
  uint64_t next = 0;
  uint64_t capacity = 1;
  std::vector<char> found_alive;        // per found entry: still in the ring
  std::vector<char> group_in;           // per group: its factorization is in the ring
  std::vector<int64_t> found_of_group;  // per group: the found entry of its values, or -1

  bool holds(size_t g) const {
    const int64_t e = found_of_group[g];
    return group_in[g] || (e >= 0 && found_alive[static_cast<size_t>(e)]);
  }

  void insert(size_t g) {
    const size_t slot = lu_ring_slot(slots.size(), capacity, next);
    if (slot == slots.size()) {
      slots.push_back({false, g});
    } else {
      const Slot old = slots[slot];
      (old.found ? found_alive : group_in)[old.index] = 0;
      slots[slot] = {false, g};
    }
    group_in[g] = 1;
  }
};

// Replays the serial loop's lookups and insertions for elements 0 .. last;
// `last_inserts` is false when the last one's factorization failed.
void replay(RingModel& ring, const ValueGroups& groups, int64_t last, bool last_inserts) {
  for (int64_t i = 0; i <= last; ++i) {
    const size_t g = groups.group_of[static_cast<size_t>(i)];
    if (ring.holds(g) || (i == last && !last_inserts)) continue;
    ring.insert(g);
  }
}

}  // namespace

template <typename T>
Error lu_parallel_factorizations(const std::shared_ptr<KluPattern>& pattern, const T* Ax,
                                 int64_t nnz, int64_t batch, int workers,
                                 const LuElementUse<T>& use) {
  KluPattern& p = *pattern;
  KluPatternValues<T>& cached = p.values<T>();
  std::vector<uint64_t> hashes(static_cast<size_t>(batch));
  run_parallel(batch, workers, [&](int, int64_t i) {
    hashes[static_cast<size_t>(i)] = lu_values_hash(Ax + i * nnz, nnz);
  });
  const ValueGroups groups = group_by_values(Ax, nnz, batch, hashes);
  const size_t group_count = groups.members.size();

  // The ring as the batch found it, and which of its entries holds each
  // group's values. A found factorization is the one klu_factor would give
  // again, so hit or miss never shows in an answer.
  RingModel start;
  std::vector<std::shared_ptr<KluNumericHolder<T>>> holders(group_count);
  {
    std::lock_guard<std::mutex> lock(p.cache_mutex);
    const size_t size = cached.cache.size();
    start.next = cached.cache_next;
    start.capacity = lu_cache_size.load(std::memory_order_relaxed);
    start.found_alive.assign(size, 1);
    start.group_in.assign(group_count, 0);
    start.found_of_group.assign(group_count, -1);
    for (size_t e = 0; e < size; ++e) start.slots.push_back({true, e});
    for (size_t g = 0; g < group_count; ++g) {
      const int64_t head = groups.head(g);
      const uint64_t h = hashes[static_cast<size_t>(head)];
      for (size_t e = 0; e < size; ++e) {
        const KluCacheEntry<T>& entry = cached.cache[e];
        if (entry.values_hash == h && static_cast<int64_t>(entry.values.size()) == nnz &&
            same_values(entry.values.data(), Ax + head * nnz, nnz)) {
          start.found_of_group[g] = static_cast<int64_t>(e);
          holders[g] = entry.holder;
          break;
        }
      }
    }
  }

  // The groups whose factorizations the ring keeps when every element
  // succeeds. Those of the others are freed as soon as their elements are
  // done, so a batch holds at most a ring's worth of factorizations more
  // than the serial loop does.
  std::vector<char> keep(group_count, 0);
  {
    RingModel ring = start;
    replay(ring, groups, batch - 1, true);
    for (size_t g = 0; g < group_count; ++g) keep[g] = ring.group_in[g];
  }

  std::vector<Error> errors(static_cast<size_t>(batch));
  std::vector<char> factor_failed(group_count, 0);
  // The lowest failing element so far. Elements after it are skipped (the
  // serial loop never reaches them); every element before it still runs, so
  // the one reported is the first failing one in batch order.
  std::atomic<int64_t> first_failure{batch};

  run_parallel(static_cast<int64_t>(group_count), workers, [&](int, int64_t item) {
    const size_t g = static_cast<size_t>(item);
    const int64_t head = groups.head(g);
    if (head > first_failure.load()) return;
    std::shared_ptr<KluNumericHolder<T>> holder = holders[g];
    if (!holder) {
      std::string err;
      holder = lu_new_factorization(p, Ax + head * nnz, nnz, err);
      if (!holder) {
        errors[static_cast<size_t>(head)] = internal_error(std::move(err));
        factor_failed[g] = 1;
        note_failure(first_failure, head);
        return;
      }
      if (keep[g]) holders[g] = holder;
    }
    for (int64_t i : groups.members[g]) {
      if (i > first_failure.load()) return;
      Error e = use(i, *holder);
      if (!e.ok()) {
        errors[static_cast<size_t>(i)] = std::move(e);
        note_failure(first_failure, i);
        return;
      }
    }
  });

  // The ring as the serial loop leaves it: up to the failing element, whose
  // factorization, when it succeeded, the loop has cached before using it.
  const int64_t failed = first_failure.load();
  const int64_t last = std::min(failed, batch - 1);
  RingModel ring = start;
  const bool last_inserts =
      failed == batch || !factor_failed[groups.group_of[static_cast<size_t>(last)]];
  replay(ring, groups, last, last_inserts);
  // After a failure the ring may keep a group whose factorization was freed
  // above (it was replaced in the full batch); it is factorized again.
  for (size_t g = 0; g < group_count; ++g) {
    if (ring.group_in[g] && !holders[g]) {
      std::string err;
      holders[g] = lu_new_factorization(p, Ax + groups.head(g) * nnz, nnz, err);
      if (!holders[g]) return internal_error(std::move(err));
    }
  }
  {
    std::lock_guard<std::mutex> lock(p.cache_mutex);
    std::vector<KluCacheEntry<T>> found = std::move(cached.cache);
    cached.cache.clear();
    cached.cache.reserve(ring.slots.size());
    for (const RingModel::Slot& slot : ring.slots) {
      if (slot.found) {
        cached.cache.push_back(std::move(found[slot.index]));
        continue;
      }
      const int64_t head = groups.head(slot.index);
      cached.cache.push_back(KluCacheEntry<T>{hashes[static_cast<size_t>(head)],
                                              std::vector<T>(Ax + head * nnz, Ax + (head + 1) * nnz),
                                              holders[slot.index]});
    }
    cached.cache_next = ring.next;
  }
  if (failed < batch) return std::move(errors[static_cast<size_t>(failed)]);
  return success();
}

template Error lu_parallel_factorizations(const std::shared_ptr<KluPattern>&, const double*,
                                          int64_t, int64_t, int, const LuElementUse<double>&);
template Error lu_parallel_factorizations(const std::shared_ptr<KluPattern>&, const complex128*,
                                          int64_t, int64_t, int,
                                          const LuElementUse<complex128>&);

}  // namespace velmora
