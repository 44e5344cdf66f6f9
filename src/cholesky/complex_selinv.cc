// Selected inversion of the complex Hermitian factorization, by the same
// recurrences as the real engine's (supernodal_selinv.cc, selinv.cc).
#include <memory>
#include <string>
#include <vector>

#include "cholesky/complex.h"
#include "cholesky/supernodal_selinv.h"
#include "cholesky/workspace.h"

namespace velmora {

namespace {

struct FactorFree {
  void operator()(cholmod_factor* f) const { cholmod_free_factor(&f, chol_common()); }
};
using FactorPtr = std::unique_ptr<cholmod_factor, FactorFree>;

}  // namespace

Error complex_selected_inverse(CholPattern* pattern, int64_t count, complex128* out) {
  const CholComplexRecord* r = pattern->complex.get();
  if (r == nullptr || !r->has_values || r->L == nullptr || r->L->minor < r->L->n) {
    return internal_error("velmora: the pattern holds no complex numeric factorization");
  }
  const int32_t* Ai = pattern->Ai.data();
  const int32_t* Aj = pattern->Aj.data();
  if (r->L->is_super) {
    // Not zeroed: the recurrence writes every entry of every supernode's block.
    std::unique_ptr<complex128[]> z(new complex128[r->L->xsize]);
    if (Error e = supernodal_inverse_blocks(r->L, z.get()); !e.ok()) return e;
    supernodal_entries(r->L, z.get(), Ai, Aj, count, out);
    return success();
  }

  // The column recurrence needs D apart (LDL^H). The record's factor is
  // refactorized in place by the next complex call, so the copy is not kept:
  // unlike the real engine's, this one is made per call.
  cholmod_common* cm = chol_common();
  FactorPtr ldl(cholmod_copy_factor(r->L, cm));
  if (!ldl || !cholmod_change_factor(CHOLMOD_COMPLEX, /*to_ll=*/false, /*to_super=*/false,
                                     /*to_packed=*/true, /*to_monotonic=*/true, ldl.get(), cm)) {
    return internal_error("velmora: could not make the complex LDL' factor (status " +
                          std::to_string(cm->status) + ")");
  }
  const int* p = static_cast<const int*>(ldl->p);
  std::vector<complex128> Z(static_cast<size_t>(ldl->n > 0 ? p[ldl->n] : 0));
  simplicial_inverse(ldl.get(), Z.data());
  simplicial_entries(ldl.get(), Z.data(), Ai, Aj, count, out);
  return success();
}

}  // namespace velmora
