/*
 * Gathers build and runtime facts about the linked numeric libraries. It puts the versions their
 * headers were compiled with beside the versions the loaded libraries report, and adds the
 * compiler and CHOLMOD's OpenMP and small-BLAS handling. blas_facts separately asks the dynamic
 * linker which library supplies dgemm_ as seen from CHOLMOD's own shared object, and it queries
 * OpenBLAS-only entry points when they resolve.
 */
#include "native/build_facts.h"

#include "cholesky/openmp_regions.h"
#include "cholesky/small_blas.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

#include "SuiteSparse_config.h"
#include "cholmod.h"
#include "klu.h"
#include "xla/ffi/api/c_api.h"

namespace velmora {
namespace {

std::string dotted(int a, int b, int c) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// Resolves symlinks so the reported path is the file actually loaded; when realpath fails, the
// path is returned as given.
std::string real_path(const char* path) {
  char buffer[PATH_MAX];
  return realpath(path, buffer) ? std::string(buffer) : std::string(path);
}

}  // namespace

BuildFacts build_facts() {
  BuildFacts facts;
#ifdef VELMORA_VERSION
  facts.velmora_version = VELMORA_VERSION;
#endif
  facts.suitesparse_compiled =
      dotted(SUITESPARSE_MAIN_VERSION, SUITESPARSE_SUB_VERSION, SUITESPARSE_SUBSUB_VERSION);
  int v[3] = {0, 0, 0};
  SuiteSparse_version(v);
  facts.suitesparse_runtime = dotted(v[0], v[1], v[2]);
  facts.cholmod_compiled =
      dotted(CHOLMOD_MAIN_VERSION, CHOLMOD_SUB_VERSION, CHOLMOD_SUBSUB_VERSION);
  cholmod_version(v);
  facts.cholmod_runtime = dotted(v[0], v[1], v[2]);
  facts.klu_compiled = dotted(KLU_MAIN_VERSION, KLU_SUB_VERSION, KLU_SUBSUB_VERSION);
  facts.xla_ffi_api_major = XLA_FFI_API_MAJOR;
  facts.xla_ffi_api_minor = XLA_FFI_API_MINOR;
#ifdef VELMORA_FFI_JAXLIB_VERSION
  facts.xla_ffi_headers = "jaxlib " VELMORA_FFI_JAXLIB_VERSION;
#endif
#if defined(__clang__)
  facts.compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
  facts.compiler = "gcc " __VERSION__;
#endif
  facts.cholmod_openmp = cholmod_regions_text(cholmod_regions());
  facts.cholmod_small_blas = cholmod_small_blas_text(cholmod_small_blas());
  return facts;
}

BlasFacts blas_facts() {
  BlasFacts facts;
  // Look dgemm_ up from CHOLMOD's own handle, so the answer is the library
  // CHOLMOD's supernodal kernels call, whatever else the process has loaded.
  Dl_info info;
  // Any failed dynamic-linker step returns the defaults: an empty library and config, and
  // num_threads of -1.
  if (!dladdr(reinterpret_cast<void*>(&cholmod_start), &info) || !info.dli_fname) return facts;
  // RTLD_NOLOAD only finds an object that is already loaded and never loads one. The handle still
  // counts as a reference, which is why dlclose is called below.
  void* cholmod = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!cholmod) return facts;
  if (void* dgemm = dlsym(cholmod, "dgemm_"); dgemm && dladdr(dgemm, &info) && info.dli_fname) {
    facts.library = real_path(info.dli_fname);
  }
  using NumThreads = int (*)();
  using Config = char* (*)();
  // These symbols resolve only when OpenBLAS is reachable from CHOLMOD's object; otherwise the
  // fields keep their defaults.
  if (auto get = reinterpret_cast<NumThreads>(dlsym(cholmod, "openblas_get_num_threads"))) {
    facts.num_threads = get();
  }
  if (auto get = reinterpret_cast<Config>(dlsym(cholmod, "openblas_get_config"))) {
    if (const char* text = get()) facts.config = text;
  }
  dlclose(cholmod);
  return facts;
}

}  // namespace velmora
