// LU numeric factorization with a small per-pattern cache keyed by the exact
// bytes of the values, replaced first-in first-out around a ring.
#include <algorithm>
#include <cstring>

#include "cholesky/hash.h"
#include "lu/pattern.h"

namespace velmora {

std::atomic<uint64_t> lu_cache_size{32};
std::atomic<uint64_t> lu_factorization_count{0};

KluNumericHolder::~KluNumericHolder() {
  if (numeric != nullptr) {
    klu_common common;
    klu_defaults(&common);
    klu_free_numeric(&numeric, &common);
  }
}

namespace {

// A byte comparison: -0.0 differs from 0.0, and a NaN matches itself.
bool same_values(const KluCacheEntry& entry, uint64_t h, const double* Ax, int64_t nnz) {
  return entry.values_hash == h && static_cast<int64_t>(entry.values.size()) == nnz &&
         (nnz == 0 ||
          std::memcmp(entry.values.data(), Ax, static_cast<size_t>(nnz) * sizeof(double)) == 0);
}

}  // namespace

std::shared_ptr<KluNumericHolder> klu_factorize_numeric(std::shared_ptr<KluPattern>& pattern,
                                                        const double* Ax, int64_t nnz,
                                                        std::string& err) {
  KluPattern& p = *pattern;
  const uint64_t h = values_hash(Ax, nnz);
  {
    std::lock_guard<std::mutex> lock(p.cache_mutex);
    for (const KluCacheEntry& entry : p.cache) {
      if (same_values(entry, h, Ax, nnz)) return entry.holder;
    }
  }

  // The cache lock is not held while KLU works; klu_numeric_mutex, held by
  // the caller, keeps other threads off this pattern's cache meanwhile.
  KluWorkspace& ws = klu_workspace();
  ws.factor_values.assign(static_cast<size_t>(std::max<int64_t>(p.nnz_unique, 1)), 0.0);
  for (int64_t k = 0; k < nnz; ++k) {
    ws.factor_values[static_cast<size_t>(p.slot_of[static_cast<size_t>(k)])] += Ax[k];
  }
  ws.common.status = KLU_OK;
  klu_numeric* numeric = klu_factor(p.col_ptr.data(), p.row_idx.data(), ws.factor_values.data(),
                                    p.symbolic, &ws.common);
  if (numeric == nullptr || ws.common.status != KLU_OK) {
    const int status = ws.common.status;
    if (numeric != nullptr) klu_free_numeric(&numeric, &ws.common);
    err = "velmora(klu): klu_factor failed (status " + std::to_string(status) +
          "; matrix may be singular)";
    return nullptr;
  }
  lu_factorization_count.fetch_add(1);
  auto holder = std::make_shared<KluNumericHolder>();
  holder->numeric = numeric;

  std::lock_guard<std::mutex> lock(p.cache_mutex);
  if (p.cache.size() < lu_cache_size.load(std::memory_order_relaxed)) {
    p.cache.push_back(KluCacheEntry{h, std::vector<double>(Ax, Ax + nnz), holder});
  } else {
    // A lowered capacity never shrinks the cache: the ring runs over every
    // entry there is.
    KluCacheEntry& victim = p.cache[static_cast<size_t>(p.cache_next)];
    victim.values_hash = h;
    victim.values.assign(Ax, Ax + nnz);
    victim.holder = holder;
    p.cache_next = (p.cache_next + 1) % p.cache.size();
  }
  return holder;
}

}  // namespace velmora
