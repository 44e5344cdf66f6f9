// Selected inversion on CHOLMOD's factors, real and complex Hermitian: the
// block Takahashi recurrence with dense BLAS-3 blocks per supernode on a
// supernodal LL' factor, the column recurrence on a simplicial LDL' one.
//
// Requires chol_mutex held and the workspace started, like every function of
// pattern.h.
#pragma once

#include <cstdint>

#include "cholesky/complex.h"
#include "cholesky/pattern.h"
#include "common/error.h"

namespace velmora {

// out[e] = (A^-1)(Ai[e], Aj[e]) for the `count` coordinate entries of the
// pattern, for the matrix of its last successful factorization; an entry
// whose position lies outside the pattern of L receives 0. Works directly on
// a supernodal factor; for a simplicial one it runs selected_inverse.
Error fast_selected_inverse(CholPattern* pattern, int64_t count, double* out);

// The same for the pattern's complex Hermitian factorization (complex.h):
// out[e] = (A^-1)(Ai[e], Aj[e]), so that an entry and its mirror receive
// conjugate values and a diagonal entry a real one. An internal error, with
// out untouched, when the pattern holds no complex numeric factorization or
// the simplicial LDL' copy cannot be made.
Error complex_selected_inverse(CholPattern* pattern, int64_t count, complex128* out);

// The same on a supernodal numeric LL' (LL^H) factor, writing A^-1 on the
// pattern of L: z must hold factor->xsize values of the factor's type and
// receives the layout of factor->x (each supernode's block column-major,
// lower part meaningful).
Error supernodal_inverse_blocks(const cholmod_factor* factor, double* z);
Error supernodal_inverse_blocks(const cholmod_factor* factor, complex128* z);

// out[e] = (A^-1)(Ai[e], Aj[e]) read from the blocks z of
// supernodal_inverse_blocks; 0 outside the pattern of L.
void supernodal_entries(const cholmod_factor* factor, const double* z, const int32_t* Ai,
                        const int32_t* Aj, int64_t count, double* out);
void supernodal_entries(const cholmod_factor* factor, const complex128* z, const int32_t* Ai,
                        const int32_t* Aj, int64_t count, complex128* out);

// The simplicial recurrence on an LDL' (LDL^H) factor: Z, of p[n] values of
// the factor's type, receives A^-1 on the pattern of L in the layout of
// ldl->x (the diagonal first in each column); and the entries at coordinates
// read from it, as supernodal_entries does.
void simplicial_inverse(const cholmod_factor* ldl, double* Z);
void simplicial_inverse(const cholmod_factor* ldl, complex128* Z);
void simplicial_entries(const cholmod_factor* ldl, const double* Z, const int32_t* Ai,
                        const int32_t* Aj, int64_t count, double* out);
void simplicial_entries(const cholmod_factor* ldl, const complex128* Z, const int32_t* Ai,
                        const int32_t* Aj, int64_t count, complex128* out);

}  // namespace velmora
