/*
 * Samples the process's own usage and memory, tracks a peak for its control group, and reads
 * memory figures of other processes. The parsers at the top accept whole decimal numbers only; the
 * readers open files below the SysRoots directories and feed them. update_cgroup_peak_mem looks
 * for the first path with a readable file and hands its text to update_peak_mem, which raises
 * peak_mem_ and calls log once next_log_ has come. Both members change without a lock, so
 * concurrent updates need outside locking, while snapshot changes no member.
 */
#include "infra/resource_monitor.h"

#include <unistd.h>

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/file_io.h"
#include "base/fmt_util.h"
#include "base/log.h"
#include "infra/process.h"

namespace vorn::infra {

namespace {

// Unsigned decimal with an optional '+'; throws the reason as an Error.
uint64_t parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) throw Error("cannot parse integer from empty string");
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Tested before the general failure, so 18446744073709551616, one past the maximum, is reported
  // as too large and not as an invalid digit.
  if (ec == std::errc::result_out_of_range) throw Error("number too large to fit in target type");
  // from_chars stops at the first character it cannot use: "12x" yields 12 with p at the x, and
  // the end check rejects it.
  if (ec != std::errc() || p != s.data() + s.size()) throw Error("invalid digit found in string");
  return v;
}

std::optional<int32_t> parse_i32(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // For signed types from_chars reads a minus itself, so without this test "+-5" would pass as
    // -5.
    if (s.starts_with('-')) return std::nullopt;
  }
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// 32-bit sums wrap like the kernel's counters would rather than being undefined.
void add_wrapping(int32_t& field, int32_t v) {
  // Unsigned addition is defined on overflow: 2147483647 plus 1 becomes -2147483648.
  field = static_cast<int32_t>(static_cast<uint32_t>(field) + static_cast<uint32_t>(v));
}

std::string read_self_cgroup(const SysRoots& roots) {
  try {
    return read_file(roots.proc + "/self/cgroup");
  } catch (const IoError&) {
    throw Error::wrap("Reading self cgroup");
  }
}

}  // namespace

SmapsRollup parse_smaps_rollup(std::string_view text) {
  SmapsRollup out;
  struct Key {
    std::string_view name;
    int32_t SmapsRollup::*field;
  };
  // Two keys may name the same field, so Private_Clean 8 and Private_Dirty 100 add up to 108. The
  // colon in each key keeps longer names with the same beginning from matching.
  static constexpr Key kKeys[] = {
      {"Rss:", &SmapsRollup::rss_kb},
      {"Private_Clean:", &SmapsRollup::private_kb},
      {"Private_Dirty:", &SmapsRollup::private_kb},
      {"Shared_Clean:", &SmapsRollup::shared_kb},
      {"Shared_Dirty:", &SmapsRollup::shared_kb},
  };
  for (std::string_view line; next_line(text, line);) {
    for (const Key& k : kKeys) {
      if (!line.starts_with(k.name)) continue;
      std::string_view rest = line.substr(k.name.size());
      while (rest.starts_with(' ')) rest.remove_prefix(1);
      // The number ends at the next space, which cuts off the unit: "120 kB" gives 120.
      if (auto v = parse_i32(rest.substr(0, rest.find(' ')))) add_wrapping(out.*k.field, *v);
      break;
    }
  }
  return out;
}

// next_log_ starts at the present, so the first update_peak_mem logs at once instead of after a
// full interval.
ResourceMonitor::ResourceMonitor(std::chrono::nanoseconds log_interval, SysRoots roots, uint64_t page_size_kb)
    : next_log_(std::chrono::steady_clock::now()),
      log_interval_(log_interval),
      page_size_kb_(page_size_kb),
      roots_(std::move(roots)) {}

ResourceMonitor ResourceMonitor::create(std::chrono::nanoseconds log_interval, SysRoots roots) {
  long page = sysconf(_SC_PAGESIZE);
  check(page > 0, "page size is not available");
  return ResourceMonitor(log_interval, std::move(roots), static_cast<uint64_t>(page) / 1024);
}

ResourceSnapshot ResourceMonitor::snapshot(bool with_memory) const {
  ResourceSnapshot s;
  s.monotonic = std::chrono::steady_clock::now();
  check(getrusage(RUSAGE_SELF, &s.usage) == 0, "getrusage failed");
  s.wall = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  s.pid = get_current_pid();
  // Read after both clocks and getrusage, so the cost of this file read does not show up in the
  // sample's own times.
  if (with_memory) {
    try {
      SmapsRollup m = parse_smaps_rollup(read_file(roots_.proc + "/self/smaps_rollup"));
      s.rss_kb = m.rss_kb;
      s.private_kb = m.private_kb;
      s.shared_kb = m.shared_kb;
    } catch (const IoError&) {
      // no memory detail (kernels before 4.14, restricted /proc): zeros, nothing reported
    }
  }
  return s;
}

void ResourceMonitor::update_peak_mem(std::string source, std::string value) {
  // Text that is not a number counts as 0: it leaves the peak as it is, but a due log line is
  // still written.
  uint64_t v = parse_cgroup_u64(value).value_or(0);
  if (v > peak_mem_) peak_mem_ = v;
  if (std::chrono::steady_clock::now() >= next_log_) log(std::move(source));
}

void ResourceMonitor::log(std::string source) {
  // The method's own name does not get in the way here, because a name before "::" is looked up
  // among namespaces and types, not functions. A peak of 1572864 bytes prints as 1.5 MB.
  log::info("infra", "Cgroup peak memory: {:.1f} MB (read: {})", static_cast<double>(peak_mem_) / 1048576.0, source);
  next_log_ = std::chrono::steady_clock::now() + log_interval_;
}

void ResourceMonitor::update_cgroup_peak_mem() {
  std::string cgroup = read_self_cgroup(roots_);
  std::optional<IoError> last;
  for (const std::string& path : cgroup_v2_paths(cgroup)) {
    std::string dir = roots_.sys + "/fs/cgroup" + path;
    std::string peak = dir + "/memory.peak";
    try {
      std::string value = read_file(peak);
      update_peak_mem(peak, std::move(value));
      return;
    } catch (const IoError& e) {
      // Only a missing memory.peak leads on to memory.current in the same directory; any other
      // error is remembered and the next path is tried.
      if (e.code() != IoErrorKind::NotFound) {
        last = e;
        continue;
      }
    }
    std::string current = dir + "/memory.current";
    try {
      std::string value = read_file(current);
      update_peak_mem(current, std::move(value));
      return;
    } catch (const IoError& e) {
      last = e;
    }
  }
  // Reached only when no path gave a value, so an error from an earlier path is dropped once a
  // later one succeeds.
  if (last) throw *last;
  throw Error("Cannot parse cgroup memory");
}

uint64_t get_max_memory(const SysRoots& roots) {
  uint64_t total = total_memory(roots);
  std::optional<uint64_t> limit = cgroup_memory_limit(roots);
  // On a machine with 8 GiB, a limit of 2 GiB is returned, while one of 16 GiB gives way to the 8
  // GiB total.
  if (limit && *limit != 0 && *limit < total) return *limit;
  return total;
}

uint64_t read_process_rss_kb(uint32_t pid, const SysRoots& roots) {
  std::string status;
  try {
    status = read_file(fmt::format("{}/{}/status", roots.proc, pid));
  } catch (const IoError&) {
    throw Error::wrap(fmt::format("reading /proc/{}/status", pid));
  }
  std::string_view text = status;
  for (std::string_view line; next_line(text, line);) {
    if (!line.starts_with("VmRSS:")) continue;
    // "VmRSS:", a tab and "1234 kB" become "1234 kB" here, then "1234", since parse_u64 accepts
    // neither blanks nor a unit.
    std::string_view v = trim_space(line.substr(6));
    while (v.ends_with(" kB")) v.remove_suffix(3);
    v = trim_space(v);
    try {
      return parse_u64(v);
    } catch (const Error&) {
      throw Error::wrap(fmt::format("parsing VmRSS of pid {}: {}", pid, debug_str(v)));
    }
  }
  // Kernel threads have no VmRSS line, so asking for one ends here.
  throw Error(fmt::format("no VmRSS in /proc/{}/status", pid));
}

uint64_t read_cgroup_memory_current(const SysRoots& roots) {
  std::string cgroup = read_self_cgroup(roots);
  for (const std::string& path : cgroup_v2_paths(cgroup)) {
    std::string value;
    try {
      value = read_file(roots.sys + "/fs/cgroup" + path + "/memory.current");
    } catch (const IoError&) {
      continue;
    }
    // Parsing has its own try block: an unreadable file moves on to the next path, but the first
    // readable one decides, even if its text is not a number.
    try {
      return parse_u64(trim_space(value));
    } catch (const Error&) {
      throw Error::wrap("parsing memory.current");
    }
  }
  throw Error("no readable memory.current for self cgroup");
}

}  // namespace vorn::infra
