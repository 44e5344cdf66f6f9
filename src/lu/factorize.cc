// LU numeric factorization with a small per-pattern cache of each value type,
// keyed by the exact bytes of the values and replaced first-in first-out
// around a ring.
#include <algorithm>

#include "cholesky/hash.h"
#include "lu/pattern.h"

namespace velmora {

std::atomic<uint64_t> lu_cache_size{32};
std::atomic<uint64_t> lu_factorization_count{0};

namespace {

// The hash runs over the values' doubles: two per complex value.
template <typename T>
uint64_t hash_of(const T* Ax, int64_t nnz) {
  constexpr int64_t kDoubles = sizeof(T) / sizeof(double);
  return values_hash(reinterpret_cast<const double*>(Ax), kDoubles * nnz);
}

// A byte comparison after the hash: -0.0 differs from 0.0, and a NaN
// matches itself.
template <typename T>
bool same_entry(const KluCacheEntry<T>& entry, uint64_t h, const T* Ax, int64_t nnz) {
  return entry.values_hash == h && static_cast<int64_t>(entry.values.size()) == nnz &&
         same_values(entry.values.data(), Ax, nnz);
}

// Sums the coordinate values Ax into the pattern's compressed-column slots.
template <typename T>
void assemble_values(const KluPattern& p, const T* Ax, int64_t nnz, std::vector<T>& out) {
  out.assign(static_cast<size_t>(std::max<int64_t>(p.nnz_unique, 1)), T(0.0));
  for (int64_t k = 0; k < nnz; ++k) {
    out[static_cast<size_t>(p.slot_of[static_cast<size_t>(k)])] += Ax[k];
  }
}

}  // namespace

template <typename T>
uint64_t lu_values_hash(const T* Ax, int64_t nnz) {
  return hash_of(Ax, nnz);
}

template <typename T>
std::shared_ptr<KluNumericHolder<T>> lu_cached_factorization(KluPattern& p, uint64_t h,
                                                             const T* Ax, int64_t nnz) {
  std::lock_guard<std::mutex> lock(p.cache_mutex);
  for (const KluCacheEntry<T>& entry : p.values<T>().cache) {
    if (same_entry(entry, h, Ax, nnz)) return entry.holder;
  }
  return nullptr;
}

template <typename T>
std::shared_ptr<KluNumericHolder<T>> lu_new_factorization(KluPattern& p, const T* Ax, int64_t nnz,
                                                          std::string& err) {
  KluWorkspace& ws = klu_workspace();
  std::vector<T>& values = ws.buffers<T>().factor_values;
  assemble_values(p, Ax, nnz, values);
  ws.common.status = KLU_OK;
  // klu_factor only reads the pattern's Symbolic: threads with their own
  // common may factorize values of one pattern at once.
  klu_numeric* numeric = KluCalls<T>::factor(p.col_ptr.data(), p.row_idx.data(), values.data(),
                                              p.symbolic, &ws.common);
  if (numeric == nullptr || ws.common.status != KLU_OK) {
    const int status = ws.common.status;
    if (numeric != nullptr) KluCalls<T>::free_numeric(&numeric, &ws.common);
    err = std::string("velmora(klu): ") + KluCalls<T>::kFactorName + " failed (status " +
          std::to_string(status) + "; matrix may be singular)";
    return nullptr;
  }
  lu_factorization_count.fetch_add(1);
  auto holder = std::make_shared<KluNumericHolder<T>>();
  holder->numeric = numeric;
  holder->values = values;
  return holder;
}

template <typename T>
std::shared_ptr<KluNumericHolder<T>> lu_factorize_numeric(
    const std::shared_ptr<KluPattern>& pattern, const T* Ax, int64_t nnz, std::string& err) {
  KluPattern& p = *pattern;
  const uint64_t h = hash_of(Ax, nnz);
  if (auto hit = lu_cached_factorization(p, h, Ax, nnz)) return hit;
  // The cache lock is not held while KLU works; the pattern's numeric_mutex,
  // held by the caller, keeps other threads off this pattern's cache
  // meanwhile.
  std::shared_ptr<KluNumericHolder<T>> holder = lu_new_factorization(p, Ax, nnz, err);
  if (!holder) return nullptr;
  KluPatternValues<T>& cached = p.values<T>();
  std::lock_guard<std::mutex> lock(p.cache_mutex);
  const size_t slot = lu_ring_slot(cached.cache.size(),
                                   lu_cache_size.load(std::memory_order_relaxed), cached.cache_next);
  if (slot == cached.cache.size()) {
    cached.cache.push_back(KluCacheEntry<T>{h, std::vector<T>(Ax, Ax + nnz), holder});
  } else {
    KluCacheEntry<T>& victim = cached.cache[slot];
    victim.values_hash = h;
    victim.values.assign(Ax, Ax + nnz);  // keeps the victim's buffer
    victim.holder = holder;
  }
  return holder;
}

#define VELMORA_LU_FACTORIZE_PIECES(T)                                                          \
  template uint64_t lu_values_hash(const T*, int64_t);                                           \
  template std::shared_ptr<KluNumericHolder<T>> lu_cached_factorization(KluPattern&, uint64_t,   \
                                                                        const T*, int64_t);      \
  template std::shared_ptr<KluNumericHolder<T>> lu_new_factorization(KluPattern&, const T*,     \
                                                                     int64_t, std::string&);
VELMORA_LU_FACTORIZE_PIECES(double)
VELMORA_LU_FACTORIZE_PIECES(complex128)
#undef VELMORA_LU_FACTORIZE_PIECES

template std::shared_ptr<KluNumericHolder<double>> lu_factorize_numeric(
    const std::shared_ptr<KluPattern>&, const double*, int64_t, std::string&);
template std::shared_ptr<KluNumericHolder<complex128>> lu_factorize_numeric(
    const std::shared_ptr<KluPattern>&, const complex128*, int64_t, std::string&);

std::shared_ptr<KluNumericHolder<double>> klu_factorize_numeric(
    const std::shared_ptr<KluPattern>& pattern, const double* Ax, int64_t nnz, std::string& err) {
  return lu_factorize_numeric(pattern, Ax, nnz, err);
}

}  // namespace velmora
