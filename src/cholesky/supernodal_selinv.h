// Selected inversion on CHOLMOD's factors, real and complex Hermitian: the
// block Takahashi recurrence with dense BLAS-3 blocks per supernode on a
// supernodal LL' factor, the column recurrence (selinv.cc) on a simplicial
// one.
//
// fast_selected_inverse requires chol_mutex held and the workspace started,
// and the pattern's numeric_mutex, like every function of pattern.h.
#pragma once

#include <cstdint>

#include "cholesky/pattern.h"
#include "common/error.h"

namespace velmora {

// out[e] = (A^-1)(Ai[e], Aj[e]) for the `count` coordinate entries of the
// pattern, for the matrix of its last successful factorization of the value
// type; an entry whose position lies outside the pattern of L receives 0.
// For complex values an entry and its mirror receive conjugate values and a
// diagonal entry a real one. Works directly on a supernodal factor; for a
// simplicial one it runs selected_inverse. An internal error, with out
// untouched, when the pattern holds no numeric factorization of the value
// type.
// True when every BLAS call fast_selected_inverse makes on the factor F runs
// on one thread (below kThreadedCallFlops; always for a simplicial factor,
// which makes none).
bool selinv_single_threaded(const cholmod_factor* F);

Error fast_selected_inverse(CholPattern* pattern, int64_t count, double* out);
Error fast_selected_inverse(CholPattern* pattern, int64_t count, complex128* out);

}  // namespace velmora
