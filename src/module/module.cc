// velmora_cpp: registers the capsule getters, the settings functions and the
// NumPy functions, in this fixed order. No engine starts at import.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "ffi/handlers.h"
#include "module/capsule.h"
#include "module/numpy_functions.h"
#include "state/settings.h"

namespace nb = nanobind;

// One getter per velmora_cpp row of the handler table, named
// "<handler>_f64_capsule"; the other module's rows are not this module's.
#define VELMORA_CAPSULE_GETTER(name, token_args, token_rets) \
  m.def(#name "_f64_capsule", []() { return velmora::EntryCapsule{&velmora_##name}; });
#define VELMORA_NOT_HERE(name, token_args, token_rets)

NB_MODULE(velmora_cpp, m) {
  m.attr("__doc__") = "CHOLMOD sparse Cholesky as XLA FFI custom calls";

  VELMORA_HANDLER_TABLE(VELMORA_CAPSULE_GETTER, VELMORA_NOT_HERE, VELMORA_NOT_HERE)

  m.def("set_lu_cache_size", &velmora::set_lu_cache_size);
  m.def("set_num_cache_size", &velmora::set_num_cache_size);
  m.def("solve_np", &velmora::solve_np);
  m.def("logdet_np", &velmora::logdet_np);
  m.def("selinv_np", &velmora::selinv_np);
  m.def("factorization_count", &velmora::factorization_count);
  m.def("clear_cache", &velmora::clear_cache);
  m.def("cache_size", &velmora::cache_size);
  m.def("set_supernodal", &velmora::set_supernodal);
}
