// The four process-wide maps of the two engines. They live in one
// translation unit so that their construction order at library load (and
// the reverse destruction order at exit) is fixed: the token registries
// first, the pattern caches last, and after them the mark whose destruction
// (the first at exit) tells the Cholesky records not to free through a
// workspace any more.
#include "cholesky/pattern.h"
#include "cholesky/workspace.h"
#include "lu/pattern.h"

namespace velmora {

CholTokenRegistry held_factors;
KluHeldFactors klu_held_factors;
KluPatternCache klu_pattern_cache;
CholPatternCache pattern_cache;

namespace {

struct EngineExit {
  ~EngineExit() { mark_engine_exit(); }
} engine_exit;

}  // namespace

}  // namespace velmora
