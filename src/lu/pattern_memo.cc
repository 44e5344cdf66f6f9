// Each thread remembers the last LU pattern it looked up. A jitted loop
// calls with the same coordinates every time, and comparing them with the
// remembered record's (one memcmp) is several times cheaper than hashing
// them for the cache; a different pattern costs one early-exiting memcmp
// more than the cache lookup alone.
#include <mutex>

#include "common/limit_values.h"
#include "lu/limits.h"
#include "lu/refine.h"

namespace velmora {
namespace {

struct PatternMemo {
  std::weak_ptr<KluPattern> pattern;
  uint64_t generation = 0;
};

}  // namespace

std::shared_ptr<KluPattern> klu_find_pattern_remembered(const int32_t* Ai, const int32_t* Aj,
                                                        int64_t nnz, int64_t n, std::string& err) {
  thread_local PatternMemo memo;
  const uint64_t generation = klu_pattern_generation.load();
  if (memo.generation == generation) {
    if (auto p = memo.pattern.lock(); p && klu_same_coordinates(*p, Ai, Aj, nnz, n)) {
      // A pattern limit releases the least recently used patterns, so a hit
      // here must count as a use, or a pattern in constant use would look idle.
      if (pattern_limit.load() != 0) {
        std::lock_guard<std::mutex> lock(klu_pattern_mutex);
        klu_note_use(*p);
      }
      return p;
    }
  }
  auto p = klu_find_or_build_pattern(Ai, Aj, nnz, n, err);
  // The generation read before the lookup: a clear in between makes the
  // next call look up again rather than trust this record.
  if (p) memo = PatternMemo{p, generation};
  return p;
}

}  // namespace velmora
