// Complex Cholesky factor tokens: (pattern id, -1 - slot) into the pattern's
// complex held list. Pattern ids are shared with real tokens (one registry),
// the sign of the second word tells the kinds apart.
#include <cstring>

#include "cholesky/complex.h"
#include "cholesky/hash.h"
#include "cholesky/limits.h"
#include "cholesky/workspace.h"

namespace velmora {

// Returns the held entry for these values, reusing one whose hash, count and bytes all match;
// otherwise it factorizes into the pattern's complex record and holds a copy of the factor. On
// failure it sets `error` and returns null.
CholComplexHeld* complex_hold_factor(CholPattern* pattern, const complex128* values, int64_t count,
                                     Error& error) {
  // The values are hashed as 2*count doubles, real and imaginary parts alike. A hash match alone
  // is not trusted, so the bytes are compared as well.
  const uint64_t h = values_hash(reinterpret_cast<const double*>(values), 2 * count);
  const size_t bytes = static_cast<size_t>(count) * sizeof(complex128);
  if (pattern->complex) {
    for (CholComplexHeld& entry : pattern->complex->held) {
      if (entry.values_hash == h && static_cast<int64_t>(entry.values.size()) == count &&
          (count == 0 || std::memcmp(entry.values.data(), values, bytes) == 0)) {
        return &entry;
      }
    }
  }
  // complex_factorize refactorizes the record's L in place, so a later complex call would
  // overwrite it; the held entry therefore keeps its own copy.
  if (Error e = complex_factorize(pattern, values, count); !e.ok()) {
    error = std::move(e);
    return nullptr;
  }
  CholComplexRecord& r = *pattern->complex;
  cholmod_common* cm = chol_common();
  cholmod_factor* copy = cholmod_copy_factor(r.L, cm);
  if (copy == nullptr) {
    error = internal_error("velmora: cholmod_copy_factor failed (status " +
                           std::to_string(cm->status) + ")");
    return nullptr;
  }
  CholComplexHeld entry;
  entry.values_hash = h;
  entry.values.assign(values, values + count);
  entry.factor_copy = copy;
  entry.logdet = r.logdet;
  // The serial gives creation order across patterns, and the held limit releases the smallest
  // serials first.
  entry.serial = next_held_serial();
  r.held.push_back(std::move(entry));
  // A held-factor limit may release older entries, of this pattern too; the
  // new one is the newest and always stays.
  chol_enforce_held_limit();
  return &r.held.back();
}

void complex_issue_token(CholPattern* pattern, const CholComplexHeld* held, int64_t token[2]) {
  {
    std::lock_guard<std::mutex> lock(chol_token_mutex);
    held_factors.emplace(pattern->id, pattern);
  }
  token[0] = pattern->id;
  // The slot is absolute: held_base plus the index in the list. With base 3 and index 2 the slot
  // is 5, so token[1] = -6. Slot 0 gives -1, so every complex token is negative.
  token[1] = -1 - (pattern->complex->held_base + static_cast<int64_t>(held - pattern->complex->held.data()));
}

CholComplexHeld* complex_find_held_factor(const int64_t token[2], CholPattern** pattern_out,
                                          std::string& error) {
  const int64_t id = token[0];
  if (id == 0) {
    error = "velmora: invalid factor token (empty)";
    return nullptr;
  }
  if (token[1] >= 0) {
    error = "velmora: factor token names a real factorization, not a complex one";
    return nullptr;
  }
  int64_t slot = -1 - token[1];
  std::lock_guard<std::mutex> lock(chol_token_mutex);
  auto it = held_factors.find(id);
  if (it == held_factors.end()) {
    error = "velmora: stale factor token (pattern cleared)";
    return nullptr;
  }
  CholPattern* pattern = it->second;
  // Slots below held_base belong to entries the held limit has already released.
  if (pattern->complex && slot < pattern->complex->held_base) {
    error = "velmora: stale factor token (slot released)";
    return nullptr;
  }
  // The absolute slot becomes a list index: slot 5 with base 3 is index 2.
  if (pattern->complex) slot -= pattern->complex->held_base;
  if (!pattern->complex || slot >= static_cast<int64_t>(pattern->complex->held.size())) {
    error = "velmora: stale factor token (slot out of range)";
    return nullptr;
  }
  if (pattern_out != nullptr) *pattern_out = pattern;
  return &pattern->complex->held[static_cast<size_t>(slot)];
}

}  // namespace velmora
