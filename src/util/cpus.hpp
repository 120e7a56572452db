// How many CPUs the process may use: the CPUs it may run on, lowered to the
// CPU quota of its control group when there is one (a container's CPU limit),
// as Go's runtime sizes GOMAXPROCS. Read once at start-up to size thread pools.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orlan::cpus {

// The CPU quota of a cgroup v2 "cpu.max" text ("max 100000", "150000 100000"):
// quota divided by period, or nothing when unlimited or unreadable.
std::optional<double> ParseCpuMax(std::string_view text);

// The cgroup v1 quota from "cpu.cfs_quota_us" and "cpu.cfs_period_us" texts
// (a quota of -1 means unlimited).
std::optional<double> ParseCfsQuota(std::string_view quota, std::string_view period);

// The lowest CPU quota on the path from the process's own cgroup up to the
// root of the hierarchy mounted at `cgroup_root` ("/sys/fs/cgroup"), read from
// `proc_self_cgroup` ("/proc/self/cgroup"). Both cgroup v2 and the v1 "cpu"
// controller are understood. Nothing when no quota applies.
std::optional<double> CgroupCpuQuota(const std::string& cgroup_root = "/sys/fs/cgroup",
                                     const std::string& proc_self_cgroup = "/proc/self/cgroup");

// CPUs the process may run on (its affinity mask; the online count when the
// mask cannot be read), at least 1.
unsigned AffinityCpus();

// What the process may use: the affinity count, lowered to the quota rounded
// up (a quota of 1.5 CPUs gives 2), at least 1.
unsigned Usable(unsigned affinity, std::optional<double> quota);

// Usable(AffinityCpus(), CgroupCpuQuota()).
unsigned UsableCpus();

}  // namespace orlan::cpus
