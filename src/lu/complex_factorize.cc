// Complex LU numeric factorization over the real engine's symbolic analysis,
// with a per-pattern cache of complex factorizations keyed by the exact bytes
// of the values.
#include <algorithm>
#include <cstring>

#include "cholesky/hash.h"
#include "lu/complex.h"

namespace velmora {

namespace {

// A byte comparison: -0.0 differs from 0.0, and a NaN matches itself.
bool same_values(const KluComplexEntry& entry, uint64_t h, const complex128* Ax, int64_t nnz) {
  return entry.values_hash == h && static_cast<int64_t>(entry.values.size()) == nnz &&
         (nnz == 0 ||
          std::memcmp(entry.values.data(), Ax, static_cast<size_t>(nnz) * sizeof(complex128)) == 0);
}

}  // namespace

std::shared_ptr<KluNumericHolder> klu_complex_factorize(std::shared_ptr<KluPattern>& pattern,
                                                        const complex128* Ax, int64_t nnz,
                                                        std::string& err) {
  KluPattern& p = *pattern;
  // The hash runs over the interleaved doubles: 2 nnz of them.
  const uint64_t h = values_hash(reinterpret_cast<const double*>(Ax), 2 * nnz);
  {
    std::lock_guard<std::mutex> lock(p.cache_mutex);
    if (p.complex_cache) {
      for (const KluComplexEntry& entry : p.complex_cache->entries) {
        if (same_values(entry, h, Ax, nnz)) return entry.holder;
      }
    }
  }

  // The thread's KLU workspace is scratch only; its buffers hold doubles, so
  // a complex value takes two.
  KluWorkspace& ws = klu_workspace();
  const size_t slots = static_cast<size_t>(std::max<int64_t>(p.nnz_unique, 1));
  ws.factor_values.assign(2 * slots, 0.0);
  complex128* values = reinterpret_cast<complex128*>(ws.factor_values.data());
  for (int64_t k = 0; k < nnz; ++k) values[p.slot_of[static_cast<size_t>(k)]] += Ax[k];
  ws.common.status = KLU_OK;
  klu_numeric* numeric = klu_z_factor(p.col_ptr.data(), p.row_idx.data(),
                                      ws.factor_values.data(), p.symbolic, &ws.common);
  if (numeric == nullptr || ws.common.status != KLU_OK) {
    const int status = ws.common.status;
    if (numeric != nullptr) klu_z_free_numeric(&numeric, &ws.common);
    err = "velmora(klu): klu_z_factor failed (status " + std::to_string(status) +
          "; matrix may be singular)";
    return nullptr;
  }
  lu_factorization_count.fetch_add(1);
  auto holder = std::make_shared<KluNumericHolder>();
  holder->numeric = numeric;
  // The matrix read, as (re, im) pairs: the residuals of refined solves.
  holder->values.assign(ws.factor_values.begin(), ws.factor_values.begin() + 2 * slots);

  std::lock_guard<std::mutex> lock(p.cache_mutex);
  if (!p.complex_cache) p.complex_cache = std::make_shared<KluComplexCache>();
  KluComplexCache& cache = *p.complex_cache;
  if (cache.entries.size() < lu_cache_size.load(std::memory_order_relaxed)) {
    cache.entries.push_back(KluComplexEntry{h, std::vector<complex128>(Ax, Ax + nnz), holder});
  } else {
    KluComplexEntry& victim = cache.entries[static_cast<size_t>(cache.next)];
    victim.values_hash = h;
    victim.values.assign(Ax, Ax + nnz);
    victim.holder = holder;
    cache.next = (cache.next + 1) % cache.entries.size();
  }
  return holder;
}

}  // namespace velmora
