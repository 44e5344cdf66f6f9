// CHOLMOD's OpenMP parallel regions, run on the calling thread.
//
// Debian's CHOLMOD is built with OpenMP: its supernodal factorization opens a
// parallel region for each supernode's clear and scatter and for each
// descendant's assembly, with a team size fixed at compile time (four
// threads above a size threshold, one below) that no OpenMP setting of ours
// can lower. Every region costs a team allocation and a futex wake even with
// one thread, and every calling thread owns a pool of three more. On a 2-D
// Laplacian of n = 10^4 these regions took two thirds of a factorization's
// time, and two threads factorizing side by side ran eight OpenMP threads on
// two cores. The regions only clear, scatter and assemble disjoint entries,
// so running each one whole on the calling thread is the arithmetic of a
// team of one: the same bits, no hidden threads, and the cores left to the
// batch workers and the BLAS, which velmora's thread policy accounts for.
#pragma once

namespace velmora {

enum class CholmodRegions {
  kInline,    // libcholmod's GOMP_parallel calls run the region inline
  kNoOpenmp,  // this CHOLMOD calls no GOMP_parallel: nothing to do
  kLibgomp,   // left to libgomp (the call could not be redirected here)
};

// What was done, once per process when the engine library was loaded.
CholmodRegions cholmod_regions();

// The text show_config prints for it.
const char* cholmod_regions_text(CholmodRegions regions);

}  // namespace velmora
