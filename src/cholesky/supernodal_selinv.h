// Selected inversion on CHOLMOD's supernodal LL' factor, by the block
// Takahashi recurrence with dense BLAS-3 blocks per supernode.
//
// Requires chol_mutex held and the workspace started, like every function of
// pattern.h.
#pragma once

#include <cstdint>

#include "cholesky/pattern.h"
#include "common/error.h"

namespace velmora {

// out[e] = (A^-1)(Ai[e], Aj[e]) for the `count` coordinate entries of the
// pattern, for the matrix of its last successful factorization; an entry
// whose position lies outside the pattern of L receives 0. Works directly on
// a supernodal factor; for a simplicial one it runs selected_inverse.
Error fast_selected_inverse(CholPattern* pattern, int64_t count, double* out);

// The same on a supernodal numeric LL' factor, writing A^-1 on the pattern
// of L: z must hold factor->xsize doubles and receives the layout of
// factor->x (each supernode's block column-major, lower part meaningful).
Error supernodal_inverse_blocks(const cholmod_factor* factor, double* z);

}  // namespace velmora
