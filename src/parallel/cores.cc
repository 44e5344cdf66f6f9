#include "parallel/cores.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora {
namespace {

int affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// A quota of q microseconds per period p allows ceil(q / p) cores' worth of
// time; 0 means no quota was found.
int quota_from(double quota, double period) {
  if (quota <= 0.0 || period <= 0.0) return 0;
  return std::max(1, static_cast<int>(std::ceil(quota / period)));
}

int cgroup_quota_cores() {
  // cgroup v2: "max 100000" or "200000 100000" in the process's own group,
  // which inside a container is the root of its namespace.
  {
    std::ifstream f("/sys/fs/cgroup/cpu.max");
    std::string quota;
    double period = 0.0;
    if (f >> quota >> period && quota != "max") {
      try {
        return quota_from(std::stod(quota), period);
      } catch (...) {
        return 0;
      }
    }
  }
  // cgroup v1.
  std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  std::ifstream p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  double quota = -1.0, period = 0.0;
  if (q >> quota && p >> period) return quota_from(quota, period);
  return 0;
}

std::atomic<int> budget{0};  // 0: not set

}  // namespace

int available_cores() {
  int cores = affinity_cores();
  int quota = cgroup_quota_cores();
  return quota > 0 ? std::min(cores, quota) : cores;
}

int thread_budget() {
  int k = budget.load(std::memory_order_relaxed);
  if (k > 0) return k;
  static const int detected = available_cores();
  return detected;
}

void set_thread_budget(int k) { budget.store(std::max(0, k), std::memory_order_relaxed); }

}  // namespace velmora
