// Facts about this build and the libraries it runs on, for bug reports and
// benchmark headers: what was compiled in, and what the dynamic linker
// actually resolved at run time (the BLAS behind CHOLMOD is chosen by the
// system's alternatives, not by us).
#pragma once

#include <string>

namespace velmora {

struct BuildFacts {
  std::string velmora_version;
  std::string suitesparse_compiled;  // headers the engines were built with
  std::string suitesparse_runtime;   // the library loaded now
  std::string cholmod_compiled;
  std::string cholmod_runtime;
  std::string klu_compiled;
  int xla_ffi_api_major = 0;
  int xla_ffi_api_minor = 0;
  std::string xla_ffi_headers;  // the jaxlib release whose headers they came from
  std::string compiler;
  std::string cholmod_openmp;  // what became of CHOLMOD's OpenMP regions
  std::string cholmod_small_blas;  // who does CHOLMOD's small dense calls
};

struct BlasFacts {
  std::string library;  // real path of the library that provides dgemm_ to CHOLMOD
  std::string config;   // OpenBLAS's own description, when it is OpenBLAS
  int num_threads = -1; // -1 when the library cannot say
};

BuildFacts build_facts();
BlasFacts blas_facts();

}  // namespace velmora
