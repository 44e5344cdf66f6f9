// The condition estimate users can ask for, so that an ill-conditioned
// system is detected instead of trusted: KLU's 1-norm estimate (Hager's
// method as refined by Higham and Tisseur), a lower bound on cond1(A) that
// is rarely far below it.
#include <algorithm>
#include <cmath>

#include "lu/refine.h"

namespace velmora {

Error klu_reciprocal_condition(const KluPattern& p, KluNumericHolder<double>& holder,
                               double& rcond) {
  rcond = 0.0;
  if (p.n == 0) {
    rcond = 1.0;
    return success();
  }
  if (holder.values.size() < static_cast<size_t>(p.nnz_unique)) {
    return internal_error("velmora(klu): the factorization keeps no matrix values");
  }
  KluWorkspace& ws = klu_workspace();
  ws.common.status = KLU_OK;
  KluPattern& mp = const_cast<KluPattern&>(p);  // KLU takes non-const arrays it does not modify
  if (!klu_condest(mp.col_ptr.data(), holder.values.data(), p.symbolic, holder.numeric,
                   &ws.common)) {
    // KLU reports a zero pivot as singular; that is a condition number of
    // infinity, not a failure.
    if (ws.common.status == KLU_SINGULAR) return success();
    return internal_error("velmora(klu): klu_condest failed (status " +
                          std::to_string(ws.common.status) + ")");
  }
  // cond1(A) = ||A|| ||A^-1|| >= ||A A^-1|| = 1, but the estimate is a
  // product of rounded norms and can land just below 1 (|a| |1/a| for a
  // 1 x 1 matrix), which would put rcond above 1; it is kept in [0, 1].
  const double c = ws.common.condest;
  rcond = (std::isfinite(c) && c > 0.0) ? 1.0 / std::max(c, 1.0) : 0.0;
  return success();
}

}  // namespace velmora
