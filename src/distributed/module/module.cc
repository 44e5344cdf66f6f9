// velmora._distributed: the optional module of the distributed engine (MUMPS
// over MPI). It registers the DIST rows of the handler table and links the
// same engine library as the other modules, so the package's cache limits
// bound its caches too. Importing it does not start MPI; init() does.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>

#include "distributed/memory_limit.h"
#include "distributed/mpi_runtime.h"
#include "distributed/pattern_cache.h"
#include "ffi/handlers.h"
#include "module/capsule.h"

namespace nb = nanobind;

// For each handler-table row passed in the third column, defines a Python function
// "<name>_capsule" that returns an EntryCapsule wrapping the C handler velmora_<name>. The token
// columns are not used here.
#define VELMORA_DIST_CAPSULE(name, token_args, token_rets) \
  m.def(#name "_capsule", []() { return velmora::EntryCapsule{&velmora_##name}; });
// Expands to nothing, so the table rows meant for the other modules register nothing here.
#define VELMORA_NOT_HERE(name, token_args, token_rets)

NB_MODULE(_distributed, m) {
  m.doc() = "velmora's distributed engine: MUMPS over MPI";

  // Only the third column's rows (the DIST rows) produce capsules, because the first two columns
  // are given the macro that expands to nothing.
  VELMORA_HANDLER_TABLE(VELMORA_NOT_HERE, VELMORA_NOT_HERE, VELMORA_DIST_CAPSULE)

  m.def("init", []() {
    std::string message;
    // ensure_mpi fills message only when it fails, and the failure reaches Python as a
    // RuntimeError. A repeated init after success only checks the thread level again.
    if (!velmora::dist::ensure_mpi(message)) throw std::runtime_error(message);
  }, "Initialise MPI at MPI_THREAD_MULTIPLE unless it is already (then check the level).");
  // comm_rank and comm_size go through engine_comm, which duplicates MPI_COMM_WORLD on first use,
  // so init must have succeeded first.
  m.def("rank", []() { return velmora::dist::comm_rank(); }, "This process's rank.");
  m.def("size", []() { return velmora::dist::comm_size(); }, "The number of processes.");
  // The counters are atomics, so reading them takes no engine mutex and never waits for a running
  // operation.
  m.def("analysis_count", []() { return velmora::dist::analysis_count.load(); },
        "MUMPS analyses run by this process since start.");
  m.def("parallel_analysis_count", []() { return velmora::dist::parallel_analysis_count.load(); },
        "Of those, analyses ordered in parallel by PT-Scotch.");
  m.def("factorization_count", []() { return velmora::dist::factorization_count.load(); },
        "MUMPS numeric factorizations run by this process since start.");
  // cached_patterns and held_factors take the engine mutex, so they block while an operation is in
  // progress.
  m.def("cached_patterns", &velmora::dist::cached_patterns,
        "Patterns with a cached MUMPS instance.");
  m.def("held_factors", &velmora::dist::held_factors, "Held distributed factorizations.");
  m.def("set_memory_limit", [](int64_t mb) {
    // A value of 0 turns the limit off. For example, -1 or kMaxMemoryLimitMb + 1 raises ValueError
    // and leaves the stored limit unchanged.
    if (mb < 0 || mb > velmora::dist::kMaxMemoryLimitMb) {
      throw std::invalid_argument("velmora(distributed): the memory limit must be 0 (none) or 1.." +
                                  std::to_string(velmora::dist::kMaxMemoryLimitMb) + " MB");
    }
    // Each operation reads the limit once at its start. A call fails with a memory-limit fault
    // when this process's limit differs from process 0's, so every process must set the same
    // value.
    velmora::dist::memory_limit_mb.store(mb);
  }, "Set MUMPS's working memory limit per process for the next factorizations, in MB (0: none).");
  m.def("memory_limit", []() { return velmora::dist::memory_limit_mb.load(); },
        "The working memory limit per process in MB (0: none).");
  m.def("memory_report", []() {
    const velmora::dist::MemoryReport r = velmora::dist::last_memory_report();
    nb::dict d;
    // Before the first recorded factorization the result is an empty dict, not a dict of zeros.
    if (!r.recorded) return d;
    d["limit_mb"] = r.limit_mb;
    d["status"] = r.status;
    d["estimated_mb"] = r.estimated_mb;
    d["allocated_mb"] = r.allocated_mb;
    d["used_mb"] = r.used_mb;
    d["estimated_max_mb"] = r.estimated_max_mb;
    d["estimated_sum_mb"] = r.estimated_sum_mb;
    d["allocated_max_mb"] = r.allocated_max_mb;
    d["allocated_sum_mb"] = r.allocated_sum_mb;
    d["used_max_mb"] = r.used_max_mb;
    d["used_sum_mb"] = r.used_sum_mb;
    d["factor_entries"] = r.factor_entries;
    return d;
  }, "MUMPS's memory figures (MB) of this process's last factorization; empty before the first.");
  m.def("clear_cache", []() {
    // The GIL is released because clear_all may wait on the engine mutex and then on the other
    // processes.
    nb::gil_scoped_release release;
    velmora::dist::clear_all();
  }, "Destroy every MUMPS instance (collective: every process must call it).");
}
