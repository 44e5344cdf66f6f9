// LU factor tokens: word 0 names a held factor by a serial number, which is
// never issued twice in a process, so a token outlived by clear_cache can
// only be refused as stale, never resolve to another factorization. Each
// value type keeps its registry and its counter. Real tokens are the bare
// serial numbers 1, 2, ...; complex ones carry their kind in the top byte
// (common/factor_kind.h), so a token handed to the other value type's
// handlers finds nothing, and a real one handed to a complex handler is
// refused by its kind.
#include "common/factor_kind.h"
#include "lu/limits.h"
#include "lu/pattern.h"

namespace velmora {

std::mutex klu_token_mutex;
KluHeldFactorMap<complex128> klu_complex_held_factors;

namespace {

// The next serial number of each value type; guarded by klu_token_mutex.
template <typename T>
int64_t klu_next_token = 1;

// Word 0 of the token with serial number `id`.
template <typename T>
int64_t token_word_of(int64_t id) {
  return token_word(is_complex_v<T> ? FactorKind::kLuComplex : FactorKind::kLuReal, id);
}

// Why a nonzero word names no factor of value type T before any lookup, or
// nullptr when it may. A complex handler tells a real token by its kind;
// every other word is looked up, and anything not registered is stale.
template <typename T>
const char* refused_kind(int64_t word) {
  if constexpr (is_complex_v<T>) {
    if (word > 0 && token_kind(word) == FactorKind::kLuReal) {
      return "velmora(klu): factor token names a real factorization, not a complex one";
    }
  }
  (void)word;
  return nullptr;
}

}  // namespace

template <typename T>
int64_t klu_issue_token(const std::shared_ptr<KluPattern>& pattern,
                        const std::shared_ptr<KluNumericHolder<T>>& numeric) {
  std::lock_guard<std::mutex> lock(klu_token_mutex);
  const int64_t word = token_word_of<T>(klu_next_token<T>++);
  klu_held_factor_map<T>().emplace(word, KluHeldFactor<T>{pattern, numeric});
  klu_enforce_held_limit();  // the new serial is the highest, so it stays
  return word;
}

template <typename T>
std::shared_ptr<KluHeldFactor<T>> lu_find_held_factor(int64_t token_word, std::string& err) {
  if (token_word == 0) {
    err = "velmora(klu): invalid factor token (empty)";
    return nullptr;
  }
  if (const char* refused = refused_kind<T>(token_word)) {
    err = refused;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(klu_token_mutex);
  const KluHeldFactorMap<T>& held = klu_held_factor_map<T>();
  auto it = held.find(token_word);
  if (it == held.end()) {
    err = "velmora(klu): stale factor token (slot cleared)";
    return nullptr;
  }
  // The caller's own copy keeps the factorization and its pattern alive for
  // the rest of its call, even if clear_cache empties the registry meanwhile.
  return std::make_shared<KluHeldFactor<T>>(it->second);
}

template int64_t klu_issue_token(const std::shared_ptr<KluPattern>&,
                                 const std::shared_ptr<KluNumericHolder<double>>&);
template int64_t klu_issue_token(const std::shared_ptr<KluPattern>&,
                                 const std::shared_ptr<KluNumericHolder<complex128>>&);
template std::shared_ptr<KluHeldFactor<double>> lu_find_held_factor(int64_t, std::string&);
template std::shared_ptr<KluHeldFactor<complex128>> lu_find_held_factor(int64_t, std::string&);

std::shared_ptr<KluHeldFactor<double>> klu_find_held_factor(int64_t token_id, std::string& err) {
  return lu_find_held_factor<double>(token_id, err);
}

}  // namespace velmora
