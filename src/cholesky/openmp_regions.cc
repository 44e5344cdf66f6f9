#include "cholesky/openmp_regions.h"

#include "cholesky/cholmod_imports.h"

namespace velmora {
namespace {

using Region = void (*)(void*);
using Parallel = void (*)(Region, void*, unsigned, unsigned);
using TeamSize = int (*)();

// libgomp's own entry points, as libcholmod would reach them.
Parallel libgomp_parallel = nullptr;
TeamSize libgomp_team_size = nullptr;

// What libcholmod calls in place of GOMP_parallel. GCC outlines each region
// of `#pragma omp parallel for` into `fn`, which divides the loop by
// omp_get_num_threads() and omp_get_thread_num(): outside any team they are
// 1 and 0, so `fn` runs every iteration, exactly as a team of one would.
// Inside a caller's own team of several threads they are not, and only
// libgomp can give the region a team of its own.
void run_region(Region fn, void* data, unsigned num_threads, unsigned flags) {
  if (libgomp_team_size() != 1) {
    libgomp_parallel(fn, data, num_threads, flags);
    return;
  }
  fn(data);
}

CholmodRegions redirect_regions() {
  libgomp_team_size = reinterpret_cast<TeamSize>(cholmod_dependency_symbol("omp_get_num_threads"));
  // Without libgomp's team size the inline runner could not tell a call from
  // inside a caller's team: then only look.
  CholmodImport parallel;
  parallel.name = "GOMP_parallel";
  parallel.replacement = libgomp_team_size ? reinterpret_cast<void*>(&run_region) : nullptr;
  if (!redirect_cholmod_imports(&parallel, 1)) return CholmodRegions::kLibgomp;
  libgomp_parallel = reinterpret_cast<Parallel>(parallel.original);
  if (!parallel.imported) return CholmodRegions::kNoOpenmp;
  return parallel.redirected ? CholmodRegions::kInline : CholmodRegions::kLibgomp;
}

// Done while the engine library loads, before any thread can be inside
// CHOLMOD through it.
const CholmodRegions regions_at_load = redirect_regions();

}  // namespace

CholmodRegions cholmod_regions() { return regions_at_load; }

const char* cholmod_regions_text(CholmodRegions regions) {
  switch (regions) {
    case CholmodRegions::kInline: return "run on the calling thread";
    case CholmodRegions::kNoOpenmp: return "none (CHOLMOD built without OpenMP)";
    case CholmodRegions::kLibgomp: return "left to libgomp";
  }
  return "unknown";
}

}  // namespace velmora
