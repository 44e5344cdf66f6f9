// velmora._native: the package's own native functions beyond velmora_cpp.
// It links the same engine library as velmora_cpp, so both modules see one
// engine state (caches, held factors, settings). No engine starts at import.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "common/cache_limits.h"
#include "common/settings.h"
#include "lu/refine.h"
#include "module/capsule.h"
#include "native/handlers.h"
#include "native/narrow_handlers.h"
#include "native/build_facts.h"

namespace nb = nanobind;

// Each handler of this module is exported as "<handler>_capsule"; the Python
// package registers every such function with XLA as "velmora_<handler>".
#define VELMORA_NATIVE_HANDLER(m, name) \
  m.def(#name "_capsule", []() { return velmora::EntryCapsule{&velmora_##name}; })

// The narrow variants (native/narrow_handlers.h), registered as
// "velmora_<handler>_f32", and the token positions of each.
#define VELMORA_NARROW_CAPSULE(name, token_args, token_rets) \
  m.def(#name "_f32_capsule", []() { return velmora::EntryCapsule{&velmora_##name##_f32}; });
#define VELMORA_NARROW_ROLES(name, token_args, token_rets) \
  roles[#name] = nb::make_tuple(uint64_t{token_args}, uint64_t{token_rets});

NB_MODULE(_native, m) {
  m.doc() = "velmora's native extensions over the shared CHOLMOD/KLU engines";

  // Handlers (declared in native/handlers.h).
  VELMORA_NATIVE_HANDLER(m, logdet_selinv);
  VELMORA_NATIVE_HANDLER(m, lu_refined_solve);
  VELMORA_NATIVE_HANDLER(m, lu_refined_solve_batched);
  VELMORA_NATIVE_HANDLER(m, lu_refined_solve_factor);
  VELMORA_NATIVE_HANDLER(m, lu_refined_solve_factor_batched);
  VELMORA_NATIVE_HANDLER(m, lu_rcond);
  VELMORA_NATIVE_HANDLER(m, lu_rcond_factor);

  m.def("lu_fast_path_counts", []() {
    nb::dict d;
    d["refactorizations"] = velmora::lu_refactor_count.load();
    d["fallbacks"] = velmora::lu_fallback_count.load();
    d["full_factorizations"] = velmora::lu_fast_full_count.load();
    return d;
  }, "LU refactorization fast path since start: refactorizations kept, refactorizations "
     "rejected for a full factorization (fallbacks), and its own full factorizations.");

  // Complex LU and complex Hermitian Cholesky.
  VELMORA_NATIVE_HANDLER(m, complex_lu_solve);
  VELMORA_NATIVE_HANDLER(m, complex_lu_solve_batched);
  VELMORA_NATIVE_HANDLER(m, complex_lu_logdet);
  VELMORA_NATIVE_HANDLER(m, complex_lu_logdet_batched);
  VELMORA_NATIVE_HANDLER(m, complex_lu_factor);
  VELMORA_NATIVE_HANDLER(m, complex_lu_solve_factor);
  VELMORA_NATIVE_HANDLER(m, complex_lu_solve_factor_batched);
  VELMORA_NATIVE_HANDLER(m, complex_lu_logdet_factor);
  VELMORA_NATIVE_HANDLER(m, complex_lu_logdet_factor_batched);
  VELMORA_NATIVE_HANDLER(m, complex_lu_refined_solve);
  VELMORA_NATIVE_HANDLER(m, complex_lu_refined_solve_batched);
  VELMORA_NATIVE_HANDLER(m, complex_lu_refined_solve_factor);
  VELMORA_NATIVE_HANDLER(m, complex_lu_refined_solve_factor_batched);
  VELMORA_NATIVE_HANDLER(m, complex_chol_solve);
  VELMORA_NATIVE_HANDLER(m, complex_chol_solve_batched);
  VELMORA_NATIVE_HANDLER(m, complex_chol_logdet);
  VELMORA_NATIVE_HANDLER(m, complex_chol_logdet_batched);
  VELMORA_NATIVE_HANDLER(m, complex_chol_logdet_selinv);
  VELMORA_NATIVE_HANDLER(m, complex_chol_factor);
  VELMORA_NATIVE_HANDLER(m, complex_chol_solve_factor);
  VELMORA_NATIVE_HANDLER(m, complex_chol_solve_factor_batched);
  VELMORA_NATIVE_HANDLER(m, complex_chol_logdet_factor);
  VELMORA_NATIVE_HANDLER(m, complex_chol_logdet_factor_batched);

  // Non-raising forms of both engines (native/status.cc): failures as a status output.
  VELMORA_NATIVE_HANDLER(m, lu_factor_status);
  VELMORA_NATIVE_HANDLER(m, lu_solve_status);
  VELMORA_NATIVE_HANDLER(m, lu_solve_factor_status);
  VELMORA_NATIVE_HANDLER(m, lu_logdet_status);
  VELMORA_NATIVE_HANDLER(m, lu_logdet_factor_status);
  VELMORA_NATIVE_HANDLER(m, complex_lu_factor_status);
  VELMORA_NATIVE_HANDLER(m, complex_lu_solve_status);
  VELMORA_NATIVE_HANDLER(m, complex_lu_solve_factor_status);
  VELMORA_NATIVE_HANDLER(m, complex_lu_logdet_status);
  VELMORA_NATIVE_HANDLER(m, complex_lu_logdet_factor_status);
  VELMORA_NATIVE_HANDLER(m, chol_factor_status);
  VELMORA_NATIVE_HANDLER(m, chol_solve_status);
  VELMORA_NATIVE_HANDLER(m, chol_solve_factor_status);
  VELMORA_NATIVE_HANDLER(m, chol_logdet_status);
  VELMORA_NATIVE_HANDLER(m, chol_logdet_factor_status);
  VELMORA_NATIVE_HANDLER(m, complex_chol_factor_status);
  VELMORA_NATIVE_HANDLER(m, complex_chol_solve_status);
  VELMORA_NATIVE_HANDLER(m, complex_chol_solve_factor_status);
  VELMORA_NATIVE_HANDLER(m, complex_chol_logdet_status);
  VELMORA_NATIVE_HANDLER(m, complex_chol_logdet_factor_status);

  VELMORA_NARROW_HANDLERS(VELMORA_NARROW_CAPSULE)
  m.def("narrow_roles", []() {
    nb::dict roles;
    VELMORA_NARROW_HANDLERS(VELMORA_NARROW_ROLES)
    return roles;
  }, "Handler -> (token arguments, token results) of its narrow variant: bit i "
     "marks argument or result i as a factor token (int32[..., 4] there).");

  m.def("build_facts", []() {
    const velmora::BuildFacts f = velmora::build_facts();
    nb::dict d;
    d["velmora"] = f.velmora_version;
    d["suitesparse_compiled"] = f.suitesparse_compiled;
    d["suitesparse_runtime"] = f.suitesparse_runtime;
    d["cholmod_compiled"] = f.cholmod_compiled;
    d["cholmod_runtime"] = f.cholmod_runtime;
    d["klu_compiled"] = f.klu_compiled;
    d["xla_ffi_api"] = nb::make_tuple(f.xla_ffi_api_major, f.xla_ffi_api_minor);
    d["xla_ffi_headers"] = f.xla_ffi_headers;
    d["compiler"] = f.compiler;
    return d;
  }, "Versions the native code was compiled against and runs on.");

  m.def("blas_facts", []() {
    const velmora::BlasFacts f = velmora::blas_facts();
    nb::dict d;
    d["library"] = f.library;
    d["config"] = f.config;
    d["num_threads"] = f.num_threads;
    return d;
  }, "The BLAS library CHOLMOD resolved at run time and its thread count.");

  m.def("cache_info", []() {
    const velmora::CacheInfo c = velmora::cache_info();
    nb::dict d;
    d["cholesky_patterns"] = c.cholesky_patterns;
    d["cholesky_held_factors"] = c.cholesky_held_factors;
    d["lu_patterns"] = c.lu_patterns;
    d["lu_held_factors"] = c.lu_held_factors;
    d["factorizations"] = c.factorizations;
    return d;
  }, "What both engines hold now (patterns, held factors, factorizations computed).");

  m.def("set_cache_limits", [](uint64_t patterns, uint64_t held_factors) {
    velmora::set_cache_limits({patterns, held_factors});
  }, nb::arg("patterns"), nb::arg("held_factors"),
  "Capacities per engine for cached patterns and held factors (0 = unbounded); "
  "applied at once.");

  m.attr("DEFAULT_HELD_FACTORS") = velmora::kDefaultHeldFactors;

  m.def("cache_limits", []() {
    const velmora::CacheLimits c = velmora::cache_limits();
    return nb::make_tuple(c.patterns, c.held_factors);
  }, "The capacities (patterns, held_factors) in force; 0 = unbounded.");
}
