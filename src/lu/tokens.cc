// LU factor tokens: serial numbers naming held factors. A number is never
// issued twice in a process, so a token outlived by clear_cache can only be
// refused as stale, never resolve to another factorization.
#include "lu/limits.h"
#include "lu/pattern.h"

namespace velmora {

std::mutex klu_token_mutex;

namespace {

int64_t klu_next_token = 1;

}  // namespace

int64_t klu_issue_token(const std::shared_ptr<KluPattern>& pattern,
                        const std::shared_ptr<KluNumericHolder>& numeric) {
  std::lock_guard<std::mutex> lock(klu_token_mutex);
  const int64_t id = klu_next_token++;
  klu_held_factors.emplace(id, KluHeldFactor{pattern, numeric});
  klu_enforce_held_limit();  // the new id is the highest, so it stays
  return id;
}

std::shared_ptr<KluHeldFactor> klu_find_held_factor(int64_t token_id, std::string& err) {
  if (token_id == 0) {
    err = "velmora(klu): invalid factor token (empty)";
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(klu_token_mutex);
  auto it = klu_held_factors.find(token_id);
  if (it == klu_held_factors.end()) {
    err = "velmora(klu): stale factor token (slot cleared)";
    return nullptr;
  }
  // The caller's own copy keeps the factorization and its pattern alive for
  // the rest of its call, even if clear_cache empties the registry meanwhile.
  return std::make_shared<KluHeldFactor>(it->second);
}

}  // namespace velmora
