// CHOLMOD's small dense calls, done by velmora's own kernels.
//
// A supernodal factorization makes a dense BLAS call per supernode and per
// descendant update: thousands per factorization of a 2-D problem of
// n = 10^4, most of them on blocks of a few rows. Debian's OpenBLAS (0.3.21,
// threaded build) takes one process-wide mutex around the work buffer of
// every such call (blas_memory_alloc/free), so factorizations running side
// by side on a batch's workers queue on it: two workers were no faster than
// one (0.7-1.2x). libcholmod's calls of dsyrk_, dgemm_, dtrsm_ and dpotrf_
// (and zherk_, zgemm_, ztrsm_, zpotrf_ for complex values) therefore come here, through the same import redirection as
// its OpenMP regions; the shapes CHOLMOD's factorization uses, up to
// kSmallCallWork multiply-adds, run plain loops that share nothing, and
// every other call goes on to the BLAS. The choice depends on the call's
// shape alone, so a factorization gives the same bits in turn, beside other
// calls, on a batch's workers and whatever the BLAS's thread count. The
// supernodal solve's dtrsv_ and dgemv_ (ztrsv_, zgemv_) with one
// right-hand side come here at every size, for the same bits: the threaded
// BLAS splits a large product's sum by its thread count.
#pragma once

namespace velmora {

// Multiply-adds of the largest factorization call the kernels take (32^3).
inline constexpr long kSmallCallWork = 32768;

enum class CholmodSmallBlas {
  kOwnKernels,  // libcholmod's small calls of both value types run velmora's kernels
  kBlas,        // all of them go to the BLAS (not redirected here)
};

// What was done, once per process when the engine library was loaded.
CholmodSmallBlas cholmod_small_blas();

// The text show_config prints for it.
const char* cholmod_small_blas_text(CholmodSmallBlas state);

}  // namespace velmora
