// velmora._native: the package's own native functions beyond velmora_cpp.
// It links the same engine library as velmora_cpp, so both modules see one
// engine state (caches, held factors, settings). No engine starts at import.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <iterator>

#include "state/cache_limits.h"
#include "state/settings.h"
#include "lu/refine.h"
#include "module/capsule.h"
#include "ffi/handlers.h"
#include "native/build_facts.h"
#include "parallel/cores.h"
#include "parallel/pool.h"

namespace nb = nanobind;

// Each NATIVE row of the handler table is exported as "<handler>_capsule";
// the Python package registers every such function with XLA as
// "velmora_<handler>".
#define VELMORA_NATIVE_CAPSULE(name, token_args, token_rets) \
  m.def(#name "_capsule", []() { return velmora::EntryCapsule{&velmora_##name}; });
// Expands to nothing, dropping the rows that belong to another module.
#define VELMORA_NOT_HERE(name, token_args, token_rets)
// Expands a row to its quoted name and a comma, making the table usable as an array initializer.
#define VELMORA_ROW_NAME(name, token_args, token_rets) #name,

namespace {

// The handler table's names, per module, for the Python side.
const char* const kCppHandlers[] = {
    VELMORA_HANDLER_TABLE(VELMORA_ROW_NAME, VELMORA_NOT_HERE, VELMORA_NOT_HERE)};
// The table macro takes one callback per module; the position of VELMORA_ROW_NAME selects which
// module's rows are listed.
const char* const kNativeHandlers[] = {
    VELMORA_HANDLER_TABLE(VELMORA_NOT_HERE, VELMORA_ROW_NAME, VELMORA_NOT_HERE)};
// The optional distributed module's rows, listed whether or not it was built.
const char* const kDistHandlers[] = {
    VELMORA_HANDLER_TABLE(VELMORA_NOT_HERE, VELMORA_NOT_HERE, VELMORA_ROW_NAME)};

// Copies count C strings, in order, into an immutable Python tuple.
nb::tuple names(const char* const* first, size_t count) {
  nb::list out;
  for (size_t i = 0; i < count; ++i) out.append(nb::str(first[i]));
  return nb::tuple(out);
}

}  // namespace

// The narrow variants of every row of both modules, registered as
// "velmora_<handler>_f32", and the token positions of each.
#define VELMORA_NARROW_CAPSULE(name, token_args, token_rets) \
  m.def(#name "_f32_capsule", []() { return velmora::EntryCapsule{&velmora_##name##_f32}; });
#define VELMORA_NARROW_ROLES(name, token_args, token_rets) \
  roles[#name] = nb::make_tuple(uint64_t{token_args}, uint64_t{token_rets});

NB_MODULE(_native, m) {
  m.doc() = "velmora's native extensions over the shared CHOLMOD/KLU engines";

  // Only this module's own rows get a capsule function here; velmora_cpp and the distributed
  // module export theirs themselves.
  VELMORA_HANDLER_TABLE(VELMORA_NOT_HERE, VELMORA_NATIVE_CAPSULE, VELMORA_NOT_HERE)
  nb::dict table;
  table["velmora_cpp"] = names(kCppHandlers, std::size(kCppHandlers));
  table["velmora._native"] = names(kNativeHandlers, std::size(kNativeHandlers));
  table["velmora._distributed"] = names(kDistHandlers, std::size(kDistHandlers));
  // HANDLERS maps each module name to the tuple of its handler names.
  m.attr("HANDLERS") = table;

  // Each counter is loaded atomically but separately, so the three values may come from slightly
  // different moments.
  m.def("lu_fast_path_counts", []() {
    nb::dict d;
    d["refactorizations"] = velmora::lu_refactor_count.load();
    d["fallbacks"] = velmora::lu_fallback_count.load();
    d["full_factorizations"] = velmora::lu_fast_full_count.load();
    return d;
  }, "LU refactorization fast path since start: refactorizations kept, refactorizations "
     "rejected for a full factorization (fallbacks), and its own full factorizations.");



  // Narrow capsules are exported here for the rows of both velmora_cpp and this module, but not
  // for distributed rows.
  VELMORA_HANDLER_TABLE(VELMORA_NARROW_CAPSULE, VELMORA_NARROW_CAPSULE, VELMORA_NOT_HERE)
  m.def("narrow_roles", []() {
    nb::dict roles;
    // Each entry holds two bitmasks: token_args of 5, for example, marks arguments 0 and 2 as
    // tokens.
    VELMORA_HANDLER_TABLE(VELMORA_NARROW_ROLES, VELMORA_NARROW_ROLES, VELMORA_NOT_HERE)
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
    // The FFI API version is reported as a (major, minor) tuple.
    d["xla_ffi_api"] = nb::make_tuple(f.xla_ffi_api_major, f.xla_ffi_api_minor);
    d["xla_ffi_headers"] = f.xla_ffi_headers;
    d["compiler"] = f.compiler;
    d["cholmod_openmp"] = f.cholmod_openmp;
    d["cholmod_small_blas"] = f.cholmod_small_blas;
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
    // Both limits are replaced together; a 0 lifts that limit.
    velmora::set_cache_limits({patterns, held_factors});
  }, nb::arg("patterns"), nb::arg("held_factors"),
  "Capacities per engine for cached patterns and held factors (0 = unbounded); "
  "applied at once.");

  // Exposes the constant 128 that the Python package applies as its held-factor default.
  m.attr("DEFAULT_HELD_FACTORS") = velmora::kDefaultHeldFactors;

  m.def("set_threads", [](int k) {
    // Negative k is rejected as a ValueError here before it reaches set_thread_budget.
    if (k < 0) throw nb::value_error("velmora: set_threads needs k >= 1, or 0 for the default");
    velmora::set_thread_budget(k);
  }, nb::arg("k"), "Threads the parallel batches may use (0: the cores this process may use).");
  m.def("threads", []() { return velmora::thread_budget(); },
        "Threads the parallel batches may use now.");
  // The value is recomputed on each call, unlike the default budget, which is read once.
  m.def("available_cores", []() { return velmora::available_cores(); },
        "Cores this process may run on: affinity mask and cgroup CPU quota.");
  m.def("pool_threads", []() { return velmora::pool_threads(); },
        "Worker threads the pool has started so far.");

  m.def("cache_limits", []() {
    const velmora::CacheLimits c = velmora::cache_limits();
    // Returns the stored values, not what the engines currently hold; cache_info reports those.
    return nb::make_tuple(c.patterns, c.held_factors);
  }, "The capacities (patterns, held_factors) in force; 0 = unbounded.");
}
