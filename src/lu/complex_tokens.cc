// Complex LU factor tokens. Their ids count down from -1 and are never
// reused, so a complex token outlived by clear_cache is refused as stale and a
// token of either kind handed to the other kind's handlers finds nothing.
#include "lu/complex.h"
#include "lu/limits.h"

namespace velmora {

KluComplexHeldFactors klu_complex_held_factors;

namespace {

int64_t klu_next_complex_token = -1;

}  // namespace

int64_t klu_complex_issue_token(const std::shared_ptr<KluPattern>& pattern,
                                const std::shared_ptr<KluNumericHolder>& numeric) {
  std::lock_guard<std::mutex> lock(klu_token_mutex);
  const int64_t id = klu_next_complex_token--;
  klu_complex_held_factors.emplace(id, KluComplexHeldFactor{pattern, numeric});
  klu_enforce_held_limit();  // the new id is the newest, so it stays
  return id;
}

std::shared_ptr<KluComplexHeldFactor> klu_complex_find_held_factor(int64_t token_id,
                                                                   std::string& err) {
  if (token_id == 0) {
    err = "velmora(klu): invalid factor token (empty)";
    return nullptr;
  }
  if (token_id > 0) {
    err = "velmora(klu): factor token names a real factorization, not a complex one";
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(klu_token_mutex);
  auto it = klu_complex_held_factors.find(token_id);
  if (it == klu_complex_held_factors.end()) {
    err = "velmora(klu): stale factor token (slot cleared)";
    return nullptr;
  }
  return std::make_shared<KluComplexHeldFactor>(it->second);
}

}  // namespace velmora
