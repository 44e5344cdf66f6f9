// Factor tokens of both value types: (pattern id marked with the kind of
// factor, slot) into the held list of the value type. Pattern ids are shared
// by the kinds (one registry); the kind tells them apart.
#include "cholesky/calls.h"
#include "cholesky/hash.h"
#include "cholesky/limits.h"
#include "cholesky/pattern.h"
#include "cholesky/workspace.h"

namespace velmora {

namespace {

constexpr const char* kEmptyToken = "velmora: invalid factor token (empty)";
constexpr const char* kPatternCleared = "velmora: stale factor token (pattern cleared)";

// The entry of `list` for these values, or null. Requires chol_token_mutex.
template <typename T>
std::shared_ptr<CholHeld<T>> held_with(const CholHeldList<T>& list, uint64_t h, const T* values,
                                       int64_t count) {
  for (const auto& entry : list.entries) {
    if (entry->values_hash == h && static_cast<int64_t>(entry->values.size()) == count &&
        same_values(entry->values.data(), values, count)) {
      return entry;
    }
  }
  return nullptr;
}

template <typename T>
std::shared_ptr<CholHeld<T>> hold(CholPattern* pattern, const T* values, int64_t count,
                                  std::string& error) {
  const uint64_t h = values_hash(values, count);
  {
    std::lock_guard<std::mutex> lock(chol_token_mutex);
    if (auto entry = held_with(held_list<T>(*pattern), h, values, count)) return entry;
  }
  // Only the caller, holding the pattern's numeric_mutex, adds to its lists,
  // so no entry for these values can appear meanwhile.
  if (!factorize_numeric(pattern, values, count, error)) return nullptr;
  CholNumeric<T>& numeric = *numeric_of<T>(pattern);
  cholmod_common* cm = chol_common();
  auto entry = std::make_shared<CholHeld<T>>();
  entry->factor_copy = cholmod_copy_factor(numeric.L, cm);
  if (entry->factor_copy == nullptr) {
    error = "velmora: cholmod_copy_factor failed (status " + std::to_string(cm->status) + ")";
    return nullptr;
  }
  entry->values_hash = h;
  entry->values.assign(values, values + count);
  entry->logdet = numeric.logdet;
  std::lock_guard<std::mutex> lock(chol_token_mutex);
  CholHeldList<T>& list = held_list<T>(*pattern);
  entry->serial = next_held_serial();
  entry->slot = list.base + static_cast<int64_t>(list.entries.size());
  list.entries.push_back(entry);
  held_factors[pattern->id] = pattern->weak_from_this();
  // A held-factor limit may release older entries, of this pattern too; the
  // new one is the newest and always stays.
  chol_enforce_held_limit();
  return entry;
}

template <typename T>
void issue(const CholPattern* pattern, const CholHeld<T>& held, int64_t token[2]) {
  token[0] = token_word(CholCalls<T>::kKind, pattern->id);
  token[1] = held.slot;
}

// The answer to a token that names no factor of value type T: a complex
// handler says the factor is not complex; a real one answers a complex
// token as empty and any other as naming a pattern it does not hold, the
// answers velmora_cpp has always given them.
template <typename T>
const char* foreign_token_message(FactorKind kind) {
  if constexpr (ValueTraits<T>::kComplex) {
    (void)kind;
    return "velmora: factor token names a real factorization, not a complex one";
  } else {
    return kind == FactorKind::kCholeskyComplex ? kEmptyToken : kPatternCleared;
  }
}

}  // namespace

std::shared_ptr<CholHeldFactor> hold_factor(CholPattern* pattern, const double* values,
                                            int64_t count, std::string& error) {
  return hold(pattern, values, count, error);
}

std::shared_ptr<CholHeld<complex128>> hold_factor(CholPattern* pattern, const complex128* values,
                                                  int64_t count, std::string& error) {
  return hold(pattern, values, count, error);
}

void issue_token(const CholPattern* pattern, const CholHeldFactor& held, int64_t token[2]) {
  issue(pattern, held, token);
}

void issue_token(const CholPattern* pattern, const CholHeld<complex128>& held, int64_t token[2]) {
  issue(pattern, held, token);
}

template <typename T>
std::shared_ptr<CholHeld<T>> find_held(const int64_t token[2],
                                       std::shared_ptr<CholPattern>* pattern_out,
                                       std::string& error) {
  const int64_t word = token[0];
  int64_t slot = token[1];
  if (word == 0 || slot < 0) {
    error = kEmptyToken;
    return nullptr;
  }
  if (token_kind(word) != CholCalls<T>::kKind) {
    error = foreign_token_message<T>(token_kind(word));
    return nullptr;
  }
  std::shared_ptr<CholPattern> pattern;
  std::lock_guard<std::mutex> lock(chol_token_mutex);
  auto it = held_factors.find(token_id(word));
  if (it != held_factors.end()) pattern = it->second.lock();
  if (pattern == nullptr) {
    error = kPatternCleared;
    return nullptr;
  }
  const CholHeldList<T>& list = held_list<T>(*pattern);
  if (slot < list.base) {
    error = "velmora: stale factor token (slot released)";
    return nullptr;
  }
  slot -= list.base;
  if (slot >= static_cast<int64_t>(list.entries.size())) {
    error = "velmora: stale factor token (slot out of range)";
    return nullptr;
  }
  std::shared_ptr<CholHeld<T>> held = list.entries[static_cast<size_t>(slot)];
  if (pattern_out != nullptr) *pattern_out = std::move(pattern);
  return held;
}

template std::shared_ptr<CholHeld<double>> find_held(const int64_t[2],
                                                     std::shared_ptr<CholPattern>*, std::string&);
template std::shared_ptr<CholHeld<complex128>> find_held(const int64_t[2],
                                                         std::shared_ptr<CholPattern>*,
                                                         std::string&);

}  // namespace velmora
