// How many CPUs this process may use, the machine's physical cores, and the control group's
// CPU quota. Readers take the /proc and /sys roots so that tests run them on fixture trees.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "infra/sysinfo.h"

namespace vorn::infra {

// A "cpu.max" (version 2) or "cfs_quota_us"/"cfs_period_us" (version 1) quota.
struct CpuQuota {
  uint64_t quota = 0;
  uint64_t period = 0;
  friend bool operator==(const CpuQuota&, const CpuQuota&) = default;
};

// A cpu.max text: exactly two white-space separated words, both unsigned decimal numbers (a
// leading '+' allowed). None for "max", a sign, any other word count or a zero period.
std::optional<CpuQuota> parse_cpu_max(std::string_view text);

// The smallest CPU quota of the own control group and its ancestors (version 2 "cpu.max",
// version 1 "cpu" controller's cfs files), as whole CPUs rounded up and at least 1. None when
// no quota is set or nothing can be read.
std::optional<uint64_t> cgroup_cpu_limit(const SysRoots& roots = {});

// The CPUs in the calling thread's affinity mask, ascending. Throws IoError from the system
// call.
std::vector<uint32_t> thread_allowed_cpus();

// The CPUs the process may use: the affinity mask's count capped by the control group's
// CPU quota; at least 1. Throws IoError when the affinity mask cannot be read.
uint64_t available_parallelism(const SysRoots& roots = {});

// Distinct (package, core) pairs of <sys>/devices/system/cpu/cpu<N>/topology; 0 when the
// folder cannot be read or any online CPU lacks its topology files.
uint32_t physical_cores(const SysRoots& roots = {});

}  // namespace vorn::infra
