#include <cstring>

#include "cholesky/hash.h"
#include "cholesky/limits.h"
#include "cholesky/pattern.h"
#include "cholesky/workspace.h"

namespace velmora {

CholHeldFactor* hold_factor(CholPattern* pattern, const double* values, int64_t count,
                            std::string& error) {
  uint64_t h = values_hash(values, count);
  size_t bytes = static_cast<size_t>(count) * sizeof(double);
  for (CholHeldFactor& entry : pattern->held) {
    if (entry.values_hash == h && static_cast<int64_t>(entry.values.size()) == count &&
        (count == 0 || std::memcmp(entry.values.data(), values, bytes) == 0)) {
      return &entry;
    }
  }
  if (!factorize_numeric(pattern, values, count, error)) return nullptr;
  cholmod_common* cm = chol_common();
  cholmod_factor* copy = cholmod_copy_factor(pattern->L, cm);
  if (copy == nullptr) {
    error = "velmora: cholmod_copy_factor failed (status " + std::to_string(cm->status) + ")";
    return nullptr;
  }
  CholHeldFactor entry;
  entry.values_hash = h;
  entry.values.assign(values, values + count);
  entry.factor_copy = copy;
  entry.logdet = pattern->logdet;
  entry.serial = next_held_serial();
  pattern->held.push_back(std::move(entry));
  // A held-factor limit may release older entries, of this pattern too; the
  // new one is the newest and always stays.
  chol_enforce_held_limit();
  return &pattern->held.back();
}

void issue_token(CholPattern* pattern, const CholHeldFactor* held, int64_t token[2]) {
  {
    std::lock_guard<std::mutex> lock(chol_token_mutex);
    held_factors.emplace(pattern->id, pattern);
  }
  token[0] = pattern->id;
  token[1] = pattern->held_base + static_cast<int64_t>(held - pattern->held.data());
}

CholHeldFactor* find_held_factor(const int64_t token[2], CholPattern** pattern_out,
                                 std::string& error) {
  int64_t id = token[0], slot = token[1];
  if (id == 0 || slot < 0) {
    error = "velmora: invalid factor token (empty)";
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(chol_token_mutex);
  auto it = held_factors.find(id);
  if (it == held_factors.end()) {
    error = "velmora: stale factor token (pattern cleared)";
    return nullptr;
  }
  CholPattern* pattern = it->second;
  if (slot < pattern->held_base) {
    error = "velmora: stale factor token (slot released)";
    return nullptr;
  }
  slot -= pattern->held_base;
  if (slot >= static_cast<int64_t>(pattern->held.size())) {
    error = "velmora: stale factor token (slot out of range)";
    return nullptr;
  }
  if (pattern_out != nullptr) *pattern_out = pattern;
  return &pattern->held[static_cast<size_t>(slot)];
}

void clear_token_registry() {
  std::lock_guard<std::mutex> lock(chol_token_mutex);
  held_factors.clear();
}

}  // namespace velmora
