// How many threads the engines' parallel paths may use.
//
// The default is the number of cores this process may actually run on: its
// CPU affinity mask, further limited by a cgroup CPU quota (a container given
// 2 CPUs of a 64-core host must not start 64 workers). set_threads overrides
// it for the whole process.
#pragma once

namespace velmora {

// Cores the process may use now: affinity mask and cgroup quota (v2
// cpu.max or v1 cfs_quota_us/cfs_period_us), at least 1.
int available_cores();

// The thread budget of a parallel batch: set_threads' value, or
// available_cores() (read once) when none was set.
int thread_budget();

// k >= 1 sets the budget; k == 0 returns to the default.
void set_thread_budget(int k);

}  // namespace velmora
