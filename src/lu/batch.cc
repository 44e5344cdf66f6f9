// The parallel side of lu/batch.h.
#include "lu/batch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace velmora {
namespace {

// Lowers `first` to i (an atomic minimum).
void note_failure(std::atomic<int64_t>& first, int64_t i) {
  int64_t seen = first.load();
  while (i < seen && !first.compare_exchange_weak(seen, i)) {
  }
}

}  // namespace

template <typename T>
Error lu_parallel_factorizations(std::shared_ptr<KluPattern>& pattern, const T* Ax, int64_t nnz,
                                 int64_t batch, int workers, const LuElementUse<T>& use) {
  KluPattern& p = *pattern;
  struct Element {
    uint64_t hash = 0;
    std::shared_ptr<KluNumericHolder<T>> fresh;  // a new factorization, not yet cached
    Error error;
  };
  std::vector<Element> elements(static_cast<size_t>(batch));
  // The lowest failing element so far. Elements after it are skipped (the
  // serial loop never reaches them); every element before it still runs, so
  // the one reported is the first failing one in batch order.
  std::atomic<int64_t> first_failure{batch};

  run_parallel(batch, workers, [&](int, int64_t i) {
    if (i > first_failure.load()) return;
    Element& element = elements[static_cast<size_t>(i)];
    const T* values = Ax + i * nnz;
    element.hash = lu_values_hash(values, nnz);
    // Lookups see the ring as the batch found it: a cached factorization is
    // the one klu_factor would give again, so hit or miss never shows in
    // an answer.
    std::shared_ptr<KluNumericHolder<T>> holder =
        lu_cached_factorization(p, element.hash, values, nnz);
    if (!holder) {
      std::string err;
      holder = lu_new_factorization(p, values, nnz, err);
      if (!holder) {
        element.error = internal_error(std::move(err));
        note_failure(first_failure, i);
        return;
      }
      element.fresh = holder;
    }
    std::lock_guard<std::mutex> lock(holder->use_mutex);
    element.error = use(i, *holder);
    if (!element.error.ok()) note_failure(first_failure, i);
  });

  // New factorizations enter the ring in batch order, up to the failing
  // element (whose factorization, when it succeeded, the serial loop has
  // cached before using it).
  const int64_t failed = first_failure.load();
  const int64_t last = std::min(failed, batch - 1);
  for (int64_t i = 0; i <= last; ++i) {
    Element& element = elements[static_cast<size_t>(i)];
    if (element.fresh) lu_cache_factorization(p, element.hash, Ax + i * nnz, nnz, element.fresh);
  }
  if (failed < batch) return std::move(elements[static_cast<size_t>(failed)].error);
  return success();
}

template Error lu_parallel_factorizations(std::shared_ptr<KluPattern>&, const double*, int64_t,
                                          int64_t, int, const LuElementUse<double>&);
template Error lu_parallel_factorizations(std::shared_ptr<KluPattern>&, const complex128*,
                                          int64_t, int64_t, int, const LuElementUse<complex128>&);

}  // namespace velmora
