// velmora_cpp: registers the capsule getters, the settings functions and the
// NumPy functions, in this fixed order. No engine starts at import.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "ffi/handlers.h"
#include "module/capsule.h"
#include "module/numpy_functions.h"
#include "common/settings.h"

namespace nb = nanobind;

#define VELMORA_CAPSULE_GETTER(m, name) \
  m.def(#name "_f64_capsule", []() { return velmora::EntryCapsule{&velmora_##name}; })

NB_MODULE(velmora_cpp, m) {
  m.attr("__doc__") = "CHOLMOD sparse Cholesky as XLA FFI custom calls";

  VELMORA_CAPSULE_GETTER(m, solve);
  VELMORA_CAPSULE_GETTER(m, solve_batched);
  VELMORA_CAPSULE_GETTER(m, logdet);
  VELMORA_CAPSULE_GETTER(m, selinv);
  VELMORA_CAPSULE_GETTER(m, updown_solve);
  VELMORA_CAPSULE_GETTER(m, factor_solve);
  VELMORA_CAPSULE_GETTER(m, factor_solve_batched);
  VELMORA_CAPSULE_GETTER(m, factor);
  VELMORA_CAPSULE_GETTER(m, solve_factor);
  VELMORA_CAPSULE_GETTER(m, solve_factor_batched);
  VELMORA_CAPSULE_GETTER(m, logdet_factor);
  VELMORA_CAPSULE_GETTER(m, logdet_factor_batched);
  VELMORA_CAPSULE_GETTER(m, lu_solve);
  VELMORA_CAPSULE_GETTER(m, lu_solve_batched);
  VELMORA_CAPSULE_GETTER(m, lu_factor);
  VELMORA_CAPSULE_GETTER(m, lu_solve_factor);
  VELMORA_CAPSULE_GETTER(m, lu_solve_factor_batched);
  VELMORA_CAPSULE_GETTER(m, lu_logdet);
  VELMORA_CAPSULE_GETTER(m, lu_logdet_batched);
  VELMORA_CAPSULE_GETTER(m, lu_logdet_factor);
  VELMORA_CAPSULE_GETTER(m, lu_logdet_factor_batched);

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
