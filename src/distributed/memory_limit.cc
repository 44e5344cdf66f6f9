/*
 * Keeps the process-wide memory limit and the last factorization's memory report, which is read
 * under engine_mutex.
 */
#include "distributed/memory_limit.h"

#include <mutex>

#include "distributed/pattern_cache.h"

namespace velmora::dist {

std::atomic<int64_t> memory_limit_mb{0};

namespace {

MemoryReport& last() {
  static MemoryReport report;
  return report;
}

}  // namespace

MemoryReport last_memory_report() {
  std::lock_guard<std::mutex> lock(engine_mutex());
  return last();
}

// Takes no lock of its own; the caller holds engine_mutex, which last_memory_report also locks.
void record_memory_report(const MemoryReport& report) { last() = report; }

}  // namespace velmora::dist
