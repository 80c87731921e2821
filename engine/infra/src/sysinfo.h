// What the process helpers read of the machine: the process table, the total memory and the
// own control group's memory limit. Every reader takes the roots of /proc and /sys so that
// tests can point it at a fixture tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::infra {

struct SysRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
};

enum class ProcessState : uint8_t {
  Idle,
  Runnable,
  Sleeping,
  Stopped,
  Zombie,
  Tracing,
  Dead,
  Wakekill,
  Waking,
  Parked,
  UninterruptibleDiskSleep,
  Unknown,
};

std::string_view process_state_name(ProcessState state);

struct ProcessInfo {
  uint32_t pid = 0;
  std::optional<uint32_t> ppid;  // none for parent 0 (the kernel's own roots)
  ProcessState state = ProcessState::Unknown;
  std::string name;              // raw bytes of the kernel's command name
};

// One "/proc/<pid>/stat" text: "<pid> (<name>) <state> <ppid> ...". The name runs to the
// last ')' because it may itself hold ") S 1". None when the text is malformed.
std::optional<ProcessInfo> parse_proc_stat(std::string_view text);

// Every process of <proc>/<pid>/stat, in directory order; processes that vanish or whose
// stat does not parse are left out.
std::vector<ProcessInfo> list_processes(const SysRoots& roots = {});

// "MemTotal:" of a meminfo text, in bytes.
std::optional<uint64_t> parse_meminfo_total(std::string_view text);

// The machine's total memory in bytes (0 when <proc>/meminfo is unreadable).
uint64_t total_memory(const SysRoots& roots = {});

// The memory limit of the own control group in bytes: version 2's memory.max or version 1's
// memory.limit_in_bytes of the paths in <proc>/self/cgroup. None when there is no limit
// ("max", version 1's near-2^63 "unlimited") or no file can be read.
std::optional<uint64_t> cgroup_memory_limit(const SysRoots& roots = {});

// A control-group number text: white space trimmed at both ends, an optional '+', then
// decimal digits only. None for anything else (empty, lone sign, overflow).
std::optional<uint64_t> parse_cgroup_u64(std::string_view text);

// One "<id>:<controllers>:<path>" line of a /proc/self/cgroup text; version 2 has no
// controllers. Views into the text.
struct CgroupEntry {
  std::string_view controllers;
  std::string_view path;
};
// Every line with three fields, in order; lines end with "\n" or "\r\n".
std::vector<CgroupEntry> cgroup_entries(std::string_view text);
// Whether a comma-separated controller list names `name`.
bool has_controller(std::string_view controllers, std::string_view name);

// The cgroup path of every version 2 ("<id>::<path>") line of a /proc/self/cgroup text, in
// order; lines end with "\n" or "\r\n".
std::vector<std::string> cgroup_v2_paths(std::string_view text);

// Text helpers of the readers above. ASCII white space trimmed at both ends:
std::string_view trim_space(std::string_view s);
// Takes the next line off `text` (without its "\n"; a "\r" before it stays); false once
// `text` is empty.
bool next_line(std::string_view& text, std::string_view& line);

// The words of a text separated by ASCII white space.
std::vector<std::string_view> split_space(std::string_view text);

}  // namespace vorn::infra
