// The distributed factorization's memory limit per process, and what MUMPS
// said about memory at this process's last factorization.
//
// The limit is MUMPS's ICNTL(23): the most working memory, in MB (millions
// of bytes), MUMPS may allocate on each process for a numeric
// factorization. It is process-wide and set from Python; every
// factorization reads it afresh (an instance analysed under one limit may be
// refactorized under another), and the processes agree on it before MUMPS
// is entered, since MUMPS expects the same setting everywhere.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

namespace velmora::dist {

// 0: no limit (MUMPS sizes its work space from the analysis's estimate).
extern std::atomic<int64_t> memory_limit_mb;
// ICNTL(23) is a Fortran default integer.
inline constexpr int64_t kMaxMemoryLimitMb = INT_MAX;

// MUMPS's memory figures of one factorization, in MB. The local ones are
// this process's; the max/sum ones are over all processes (the same on
// every process). Estimates come from the analysis (in-core, for the
// margin then in force); allocated and used from the factorization itself,
// and are 0 when it failed before allocating.
struct MemoryReport {
  int64_t limit_mb = 0;       // the limit the factorization ran under (0: none)
  int64_t estimated_mb = 0;   // INFO(15)
  int64_t allocated_mb = 0;   // INFO(16)
  int64_t used_mb = 0;        // INFO(22)
  int64_t estimated_max_mb = 0, estimated_sum_mb = 0;  // INFOG(16), INFOG(17)
  int64_t allocated_max_mb = 0, allocated_sum_mb = 0;  // INFOG(18), INFOG(19)
  int64_t used_max_mb = 0, used_sum_mb = 0;            // INFOG(21), INFOG(22)
  int64_t factor_entries = 0;  // INFOG(29), over all processes
  int64_t status = 0;         // INFOG(1): 0 or a warning when it succeeded
  bool recorded = false;      // false until this process has factorized
};

// The report of this process's last factorization (successful or not).
MemoryReport last_memory_report();
// Callers hold engine_mutex().
void record_memory_report(const MemoryReport& report);

}  // namespace velmora::dist
