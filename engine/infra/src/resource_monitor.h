// Usage samples of the own process (CPU, I/O, memory) for span and resource deltas, the
// peak memory of the own control group, and memory readers for the vassal and the worker.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "infra/sysinfo.h"

namespace vorn::infra {

struct ResourceSnapshot {
  std::chrono::steady_clock::time_point monotonic;
  rusage usage{};  // getrusage(RUSAGE_SELF), complete
  std::chrono::sys_time<std::chrono::nanoseconds> wall;
  int32_t pid = 0;
  // KiB from /proc/self/smaps_rollup; 0 without memory detail or when unreadable.
  int32_t rss_kb = 0;
  int32_t private_kb = 0;
  int32_t shared_kb = 0;
};

struct SmapsRollup {
  int32_t rss_kb = 0;
  int32_t private_kb = 0;  // Private_Clean + Private_Dirty
  int32_t shared_kb = 0;   // Shared_Clean + Shared_Dirty
};

// Sums the "Rss:", "Private_*:" and "Shared_*:" lines; numbers that do not parse add nothing.
SmapsRollup parse_smaps_rollup(std::string_view text);

class ResourceMonitor {
 public:
  static ResourceMonitor create(std::chrono::nanoseconds log_interval, SysRoots roots = {});

  // Safe from any thread at once; without memory detail: one getrusage and two clock reads.
  ResourceSnapshot snapshot(bool with_memory) const;

  // Raises the peak to the parsed value and logs once the next log time is reached.
  void update_peak_mem(std::string source, std::string value);
  // "Cgroup peak memory: {:.1} MB (read: {})"; the next log is one interval from now.
  void log(std::string source);
  // Reads the own cgroup's memory.peak (memory.current where there is no peak) into the peak.
  // Throws: the last I/O error met, or "Cannot parse cgroup memory" when no line had a path.
  void update_cgroup_peak_mem();

  uint64_t peak_mem() const { return peak_mem_; }
  uint64_t page_size_kb() const { return page_size_kb_; }

 private:
  ResourceMonitor(std::chrono::nanoseconds log_interval, SysRoots roots, uint64_t page_size_kb);

  std::chrono::steady_clock::time_point next_log_;
  std::chrono::nanoseconds log_interval_;
  uint64_t peak_mem_ = 0;
  uint64_t page_size_kb_;
  SysRoots roots_;
};

// The machine's total memory in bytes, or the own control group's limit when it has a
// non-zero one below that.
uint64_t get_max_memory(const SysRoots& roots = {});

// VmRSS of <proc>/<pid>/status in KiB.
uint64_t read_process_rss_kb(uint32_t pid, const SysRoots& roots = {});

// memory.current of the first own cgroup (version 2 line) that has a readable one, in bytes.
uint64_t read_cgroup_memory_current(const SysRoots& roots = {});

}  // namespace vorn::infra
