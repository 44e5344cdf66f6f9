// Factor tokens of both value types: (pattern id marked with the kind of
// factor, slot) into the held list of the value type's state. Pattern ids
// are shared by the kinds (one registry); the kind tells them apart.
#include "cholesky/calls.h"
#include "cholesky/hash.h"
#include "cholesky/limits.h"
#include "cholesky/pattern.h"
#include "cholesky/workspace.h"

namespace velmora {

namespace {

constexpr const char* kEmptyToken = "velmora: invalid factor token (empty)";
constexpr const char* kPatternCleared = "velmora: stale factor token (pattern cleared)";

template <typename T>
CholHeld<T>* hold(CholPattern* pattern, const T* values, int64_t count, std::string& error) {
  const uint64_t h = values_hash(values, count);
  if (CholNumeric<T>* numeric = numeric_of<T>(pattern)) {
    for (CholHeld<T>& entry : numeric->held) {
      if (entry.values_hash == h && static_cast<int64_t>(entry.values.size()) == count &&
          same_values(entry.values.data(), values, count)) {
        return &entry;
      }
    }
  }
  if (!factorize_numeric(pattern, values, count, error)) return nullptr;
  CholNumeric<T>& numeric = *numeric_of<T>(pattern);
  cholmod_common* cm = chol_common();
  cholmod_factor* copy = cholmod_copy_factor(numeric.L, cm);
  if (copy == nullptr) {
    error = "velmora: cholmod_copy_factor failed (status " + std::to_string(cm->status) + ")";
    return nullptr;
  }
  CholHeld<T> entry;
  entry.values_hash = h;
  entry.values.assign(values, values + count);
  entry.factor_copy = copy;
  entry.logdet = numeric.logdet;
  entry.serial = next_held_serial();
  numeric.held.push_back(std::move(entry));
  // A held-factor limit may release older entries, of this pattern too; the
  // new one is the newest and always stays.
  chol_enforce_held_limit();
  return &numeric.held.back();
}

template <typename T>
void issue(CholPattern* pattern, const CholHeld<T>* held, int64_t token[2]) {
  {
    std::lock_guard<std::mutex> lock(chol_token_mutex);
    held_factors.emplace(pattern->id, pattern);
  }
  const CholNumeric<T>& numeric = *numeric_of<T>(pattern);
  token[0] = token_word(CholCalls<T>::kKind, pattern->id);
  token[1] = numeric.held_base + static_cast<int64_t>(held - numeric.held.data());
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

CholHeldFactor* hold_factor(CholPattern* pattern, const double* values, int64_t count,
                            std::string& error) {
  return hold(pattern, values, count, error);
}

CholHeld<complex128>* hold_factor(CholPattern* pattern, const complex128* values, int64_t count,
                                  std::string& error) {
  return hold(pattern, values, count, error);
}

void issue_token(CholPattern* pattern, const CholHeldFactor* held, int64_t token[2]) {
  issue(pattern, held, token);
}

void issue_token(CholPattern* pattern, const CholHeld<complex128>* held, int64_t token[2]) {
  issue(pattern, held, token);
}

template <typename T>
CholHeld<T>* find_held(const int64_t token[2], CholPattern** pattern_out, std::string& error) {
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
  std::lock_guard<std::mutex> lock(chol_token_mutex);
  auto it = held_factors.find(token_id(word));
  if (it == held_factors.end()) {
    error = kPatternCleared;
    return nullptr;
  }
  CholPattern* pattern = it->second;
  CholNumeric<T>* numeric = numeric_of<T>(pattern);
  if (numeric != nullptr && slot < numeric->held_base) {
    error = "velmora: stale factor token (slot released)";
    return nullptr;
  }
  if (numeric != nullptr) slot -= numeric->held_base;
  if (numeric == nullptr || slot >= static_cast<int64_t>(numeric->held.size())) {
    error = "velmora: stale factor token (slot out of range)";
    return nullptr;
  }
  if (pattern_out != nullptr) *pattern_out = pattern;
  return &numeric->held[static_cast<size_t>(slot)];
}

template CholHeld<double>* find_held(const int64_t[2], CholPattern**, std::string&);
template CholHeld<complex128>* find_held(const int64_t[2], CholPattern**, std::string&);

CholHeldFactor* find_held_factor(const int64_t token[2], CholPattern** pattern_out,
                                 std::string& error) {
  return find_held<double>(token, pattern_out, error);
}

void clear_token_registry() {
  std::lock_guard<std::mutex> lock(chol_token_mutex);
  held_factors.clear();
}

}  // namespace velmora
