/*
 * Works out CPU counts from three sources: the scheduler's affinity mask, the control group's
 * quota files and the CPU topology folders. The usable count is the size of the mask capped by the
 * smallest quota found, while the physical core count is independent of both. Unreadable quota
 * files just mean no limit from that place, but a failing affinity call throws.
 */
#include "infra/cpus.h"

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/file_io.h"

namespace vorn::infra {

namespace {

// The kernel rejects a mask buffer smaller than its own with EINVAL, and the fixed cpu_set_t ends
// at 1024 CPUs.
constexpr uint32_t kMaxCpus = 8192;

std::optional<std::string> try_read(const std::string& path) {
  try {
    return read_file(path);
  } catch (const IoError&) {
    return std::nullopt;
  }
}

// Whole CPUs of a quota, rounded up, at least 1.
uint64_t quota_cpus(CpuQuota q) {
  // The period must not be zero; callers check it. 150000/100000 gives 1 + 1 = 2, and 50000/100000
  // gives 0 + 1 = 1. Testing the remainder avoids the overflow that adding period - 1 to a huge
  // quota could cause.
  const uint64_t n = q.quota / q.period + (q.quota % q.period != 0 ? 1 : 0);
  return std::max<uint64_t>(n, 1);
}

void take_min(std::optional<uint64_t>& best, uint64_t v) {
  if (!best || v < *best) best = v;
}

// "/a/b" -> "/a/b", "/a", "" (the hierarchy's root).
std::vector<std::string> self_and_ancestors(std::string path) {
  std::vector<std::string> out;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Pushing before shortening puts the root's empty string in the list, last. A plain "/" has
  // already become empty and yields that one entry.
  for (;;) {
    out.push_back(path);
    if (path.empty()) break;
    size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
  return out;
}

}  // namespace

std::optional<CpuQuota> parse_cpu_max(std::string_view text) {
  const std::vector<std::string_view> words = split_space(text);
  if (words.size() != 2 || words[0] == "max") return std::nullopt;
  auto quota = parse_cgroup_u64(words[0]);
  auto period = parse_cgroup_u64(words[1]);
  if (!quota || !period) return std::nullopt;
  return CpuQuota{*quota, *period};
}

std::optional<uint64_t> cgroup_cpu_limit(const SysRoots& roots) {
  auto cgroup = try_read(roots.proc + "/self/cgroup");
  if (!cgroup) return std::nullopt;
  std::optional<uint64_t> best;
  for (const CgroupEntry& e : cgroup_entries(*cgroup)) {
    const std::string_view controllers = e.controllers;
    const std::string path(e.path);
    // An empty controller field marks the version 2 hierarchy. A parent's quota also binds its
    // children, so each level up to the root is read and the smallest wins.
    if (controllers.empty()) {
      for (const std::string& dir : self_and_ancestors(path)) {
        auto max = try_read(roots.sys + "/fs/cgroup" + dir + "/cpu.max");
        // A level without the file is skipped rather than ending the walk, since levels above it
        // may still set a quota.
        if (!max) continue;
        if (auto q = parse_cpu_max(*max); q && q->period != 0) take_min(best, quota_cpus(*q));
      }
    } else if (has_controller(controllers, "cpu")) {
      // Version 1 mounts the controller as "cpu" or "cpu,cpuacct"; a quota of -1 means none.
      for (std::string_view mount : {"/fs/cgroup/cpu", "/fs/cgroup/cpu,cpuacct"}) {
        std::string base = roots.sys + std::string(mount) + path;
        auto quota = try_read(base + "/cpu.cfs_quota_us");
        auto period = try_read(base + "/cpu.cfs_period_us");
        if (!quota || !period) continue;
        auto q = parse_cgroup_u64(*quota);
        auto p = parse_cgroup_u64(*period);
        if (q && p && *p != 0) take_min(best, quota_cpus({*q, *p}));
        // The first mount name with both files readable settles it, even when it sets no quota.
        break;
      }
    }
  }
  return best;
}

std::vector<uint32_t> thread_allowed_cpus() {
  std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(kMaxCpus), [](cpu_set_t* s) { CPU_FREE(s); });
  check(set != nullptr, "CPU_ALLOC failed");
  // The size in bytes, which the _S macros and the system call expect, not the number of CPUs.
  const size_t size = CPU_ALLOC_SIZE(kMaxCpus);
  CPU_ZERO_S(size, set.get());
  if (sched_getaffinity(0, size, set.get()) != 0) throw io_error_from_errno(errno, "sched_getaffinity");
  std::vector<uint32_t> out;
  for (uint32_t cpu = 0; cpu < kMaxCpus; ++cpu)
    if (CPU_ISSET_S(cpu, size, set.get())) out.push_back(cpu);
  return out;
}

uint64_t available_parallelism(const SysRoots& roots) {
  uint64_t n = std::max<uint64_t>(thread_allowed_cpus().size(), 1);
  if (auto limit = cgroup_cpu_limit(roots)) n = std::min(n, *limit);
  return n;
}

uint32_t physical_cores(const SysRoots& roots) {
  const std::string base = roots.sys + "/devices/system/cpu";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(base.c_str()), closedir);
  if (!dir) return 0;
  // Hyper-threads of one core share a pair and collapse here: four CPUs reading (0,0), (0,1),
  // (0,0), (0,1) count as 2.
  std::set<std::pair<uint64_t, uint64_t>> cores;
  bool any = false;
  while (dirent* e = readdir(dir.get())) {
    std::string_view name = e->d_name;
    // A bare "cpu" must be dropped here, because all_of is true for an empty range; names such as
    // "cpufreq" fail the digit test.
    if (!name.starts_with("cpu") || name.size() == 3) continue;
    if (!std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // An offline CPU has no topology; it is not counted.
    const std::string cpu = base + "/" + std::string(name);
    // A missing "online" file counts as online; CPUs that cannot be unplugged often have none.
    if (auto online = try_read(cpu + "/online"); online && trim_space(*online) == "0") continue;
    auto package = try_read(cpu + "/topology/physical_package_id");
    auto core = try_read(cpu + "/topology/core_id");
    if (!package || !core) return 0;
    // The package id reads -1 on some virtual machines: any stable text will do as a key.
    auto p = parse_cgroup_u64(*package);
    auto c = parse_cgroup_u64(*core);
    if (!c) return 0;
    cores.emplace(p.value_or(UINT64_MAX), *c);
    any = true;
  }
  if (!any) return 0;
  return static_cast<uint32_t>(cores.size());
}

}  // namespace vorn::infra
