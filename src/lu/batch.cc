// The parallel side of lu/batch.h.
//
// Elements with equal values (byte for byte) form one group, factorized
// once, as the serial loop's ring cache would have them: its second
// occurrence hits the entry the first one left. A group is one work item,
// so a worker owns every factorization it uses for the whole item, and no
// two workers ever solve with one numeric object (KLU's solves use the
// object's own workspace) or measure one holder's norms: distinct values
// never share a cache entry. The calling thread holds klu_numeric_mutex
// throughout, which keeps every other user of the cache and of its holders
// out.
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

// The elements of a batch by their values: group[g] lists, in batch order,
// the elements whose values equal those of its first one.
template <typename T>
std::vector<std::vector<int64_t>> equal_value_groups(const T* Ax, int64_t nnz, int64_t batch,
                                                     const std::vector<uint64_t>& hashes) {
  std::vector<std::vector<int64_t>> groups;
  std::unordered_map<uint64_t, std::vector<size_t>> by_hash;
  for (int64_t i = 0; i < batch; ++i) {
    std::vector<size_t>& candidates = by_hash[hashes[static_cast<size_t>(i)]];
    size_t g = groups.size();
    for (size_t c : candidates) {
      if (same_values(Ax + groups[c].front() * nnz, Ax + i * nnz, nnz)) {
        g = c;
        break;
      }
    }
    if (g == groups.size()) {
      candidates.push_back(g);
      groups.emplace_back();
    }
    groups[g].push_back(i);
  }
  return groups;
}

}  // namespace

template <typename T>
Error lu_parallel_factorizations(std::shared_ptr<KluPattern>& pattern, const T* Ax, int64_t nnz,
                                 int64_t batch, int workers, const LuElementUse<T>& use) {
  KluPattern& p = *pattern;
  std::vector<uint64_t> hashes(static_cast<size_t>(batch));
  run_parallel(batch, workers, [&](int, int64_t i) {
    hashes[static_cast<size_t>(i)] = lu_values_hash(Ax + i * nnz, nnz);
  });
  const std::vector<std::vector<int64_t>> groups = equal_value_groups(Ax, nnz, batch, hashes);

  // Per group: its new factorization (not yet cached); per element: its
  // error, if it failed.
  std::vector<std::shared_ptr<KluNumericHolder<T>>> fresh(groups.size());
  std::vector<Error> errors(static_cast<size_t>(batch));
  // The lowest failing element so far. Elements after it are skipped (the
  // serial loop never reaches them); every element before it still runs, so
  // the one reported is the first failing one in batch order.
  std::atomic<int64_t> first_failure{batch};

  run_parallel(static_cast<int64_t>(groups.size()), workers, [&](int, int64_t g) {
    const std::vector<int64_t>& members = groups[static_cast<size_t>(g)];
    const int64_t head = members.front();
    if (head > first_failure.load()) return;
    const T* values = Ax + head * nnz;
    // Lookups see the ring as the batch found it: a cached factorization is
    // the one klu_factor would give again, so hit or miss never shows in
    // an answer.
    std::shared_ptr<KluNumericHolder<T>> holder =
        lu_cached_factorization(p, hashes[static_cast<size_t>(head)], values, nnz);
    if (!holder) {
      std::string err;
      holder = lu_new_factorization(p, values, nnz, err);
      if (!holder) {
        errors[static_cast<size_t>(head)] = internal_error(std::move(err));
        note_failure(first_failure, head);
        return;
      }
      fresh[static_cast<size_t>(g)] = holder;
    }
    for (int64_t i : members) {
      if (i > first_failure.load()) return;
      Error e = use(i, *holder);
      if (!e.ok()) {
        errors[static_cast<size_t>(i)] = std::move(e);
        note_failure(first_failure, i);
        return;
      }
    }
  });

  // New factorizations enter the ring in the order the serial loop adds
  // them (each group at its first element), up to the failing element,
  // whose factorization, when it succeeded, the serial loop has cached
  // before using it.
  const int64_t failed = first_failure.load();
  for (size_t g = 0; g < groups.size(); ++g) {
    const int64_t head = groups[g].front();
    if (fresh[g] && head <= failed) {
      lu_cache_factorization(p, hashes[static_cast<size_t>(head)], Ax + head * nnz, nnz, fresh[g]);
    }
  }
  if (failed < batch) return std::move(errors[static_cast<size_t>(failed)]);
  return success();
}

template Error lu_parallel_factorizations(std::shared_ptr<KluPattern>&, const double*, int64_t,
                                          int64_t, int, const LuElementUse<double>&);
template Error lu_parallel_factorizations(std::shared_ptr<KluPattern>&, const complex128*,
                                          int64_t, int64_t, int, const LuElementUse<complex128>&);

}  // namespace velmora
