/*
 * Turns the text of files under the proc and sys roots into process records, memory sizes and
 * control group limits. The functions that open files pass their text to parsers that work on the
 * text alone, and most of those walk it with next_line and convert numbers with parse_decimal. An
 * IoError while reading does not reach the caller: it becomes an empty optional, a zero or a
 * skipped entry. Nothing is kept between calls.
 */
#include "infra/sysinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/error.h"
#include "base/file_io.h"

namespace vorn::infra {

namespace {

// The whole view must be the number: "12 " and "12x" fail, as does a value too large for T. For
// unsigned types a sign fails too.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Letter case matters: 'T' is a stopped process, 't' one stopped by a tracer.
ProcessState state_of(char c) {
  switch (c) {
    case 'R': return ProcessState::Runnable;
    case 'S': return ProcessState::Sleeping;
    case 'D': return ProcessState::UninterruptibleDiskSleep;
    case 'Z': return ProcessState::Zombie;
    case 'T': return ProcessState::Stopped;
    case 't': return ProcessState::Tracing;
    case 'X':
    case 'x': return ProcessState::Dead;
    case 'K': return ProcessState::Wakekill;
    case 'W': return ProcessState::Waking;
    case 'P': return ProcessState::Parked;
    case 'I': return ProcessState::Idle;
    default: return ProcessState::Unknown;
  }
}

// Version 1 reports "no limit" as the largest page-aligned signed 64-bit count.
constexpr uint64_t kV1Unlimited = uint64_t{1} << 62;

// An empty result means no limit, and text that does not parse is treated the same way. The
// version 1 value 9223372036854771712 lies above 2^62 and so also counts as unlimited.
std::optional<uint64_t> limit_from(std::string_view text) {
  if (trim_space(text) == "max") return std::nullopt;
  auto v = parse_cgroup_u64(text);
  if (!v || *v >= kV1Unlimited) return std::nullopt;
  return v;
}

}  // namespace

std::string_view process_state_name(ProcessState state) {
  // There is no default case, so compilers can warn when an enumerator is added but not named
  // here. The return after the switch covers values outside the enumeration.
  switch (state) {
    case ProcessState::Idle: return "Idle";
    case ProcessState::Runnable: return "Runnable";
    case ProcessState::Sleeping: return "Sleeping";
    case ProcessState::Stopped: return "Stopped";
    case ProcessState::Zombie: return "Zombie";
    case ProcessState::Tracing: return "Tracing";
    case ProcessState::Dead: return "Dead";
    case ProcessState::Wakekill: return "Wakekill";
    case ProcessState::Waking: return "Waking";
    case ProcessState::Parked: return "Parked";
    case ProcessState::UninterruptibleDiskSleep: return "UninterruptibleDiskSleep";
    case ProcessState::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::optional<ProcessInfo> parse_proc_stat(std::string_view text) {
  // The name may itself hold spaces and parentheses, so it runs from the first " (" to the last
  // ')'. "42 (a) b) S 1 ..." gives pid 42, name "a) b", state S and parent 1.
  size_t open = text.find(" (");
  size_t close = text.rfind(')');
  // The last test keeps the name's length, close - open - 2, from wrapping below zero; an empty
  // name "()" still passes.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
  auto pid = parse_decimal<uint32_t>(text.substr(0, open));
  if (!pid) return std::nullopt;
  ProcessInfo info;
  info.pid = *pid;
  info.name = std::string(text.substr(open + 2, close - open - 2));
  std::string_view rest = text.substr(close + 1);  // " S 1 ..."
  if (rest.size() < 3 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  info.state = state_of(rest[1]);
  rest.remove_prefix(3);
  auto ppid = parse_decimal<uint32_t>(rest.substr(0, rest.find(' ')));
  if (!ppid) return std::nullopt;
  // Parent 0 means there is none, so info.ppid keeps its default.
  if (*ppid != 0) info.ppid = *ppid;
  return info;
}

std::vector<ProcessInfo> list_processes(const SysRoots& roots) {
  std::vector<ProcessInfo> out;
  DIR* dir = opendir(roots.proc.c_str());
  // An unreadable directory gives an empty list, which looks the same as finding no processes.
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    // Only all-digit names are process directories; this skips ".", "self", "meminfo" and the
    // like.
    if (!parse_decimal<uint32_t>(name)) continue;
    std::string text;
    try {
      text = read_file(roots.proc + "/" + std::string(name) + "/stat");
    } catch (const IoError&) {
      continue;  // the process ended meanwhile
    }
    if (auto info = parse_proc_stat(text)) out.push_back(std::move(*info));
  }
  closedir(dir);
  return out;
}

std::optional<uint64_t> parse_meminfo_total(std::string_view text) {
  for (std::string_view line; next_line(text, line);) {
    if (!line.starts_with("MemTotal:")) continue;
    std::string_view v = trim_space(line.substr(9));
    if (v.ends_with(" kB")) v = trim_space(v.substr(0, v.size() - 3));
    auto kb = parse_decimal<uint64_t>(v);
    // Checked before multiplying, because the product would wrap silently. "MemTotal: 16384 kB"
    // gives 16777216 bytes.
    if (!kb || *kb > UINT64_MAX / 1024) return std::nullopt;
    return *kb * 1024;
  }
  return std::nullopt;
}

uint64_t total_memory(const SysRoots& roots) {
  try {
    // Zero stands for a total that could not be parsed, just as it does below for a file that
    // could not be read.
    return parse_meminfo_total(read_file(roots.proc + "/meminfo")).value_or(0);
  } catch (const IoError&) {
    return 0;
  }
}

std::optional<uint64_t> parse_cgroup_u64(std::string_view text) {
  text = trim_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal<uint64_t>(text);  // from_chars takes no sign, so "-1" and "++1" fail
}

std::vector<CgroupEntry> cgroup_entries(std::string_view text) {
  std::vector<CgroupEntry> out;
  for (std::string_view line; next_line(text, line);) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t c1 = line.find(':');
    // Only the first two colons separate fields, so the path may contain more: "4:cpu,memory:/a:b"
    // gives controllers "cpu,memory" and path "/a:b".
    const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    out.push_back({line.substr(c1 + 1, c2 - c1 - 1), line.substr(c2 + 1)});
  }
  return out;
}

bool has_controller(std::string_view controllers, std::string_view name) {
  while (!controllers.empty()) {
    const size_t comma = controllers.find(',');
    // Compares whole list items, so "memory" is not found in "cpu,memory2". Without a comma,
    // substr takes all that remains.
    if (controllers.substr(0, comma) == name) return true;
    controllers = comma == std::string_view::npos ? std::string_view() : controllers.substr(comma + 1);
  }
  return false;
}

std::vector<std::string> cgroup_v2_paths(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line; next_line(text, line);) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t sep = line.find("::");
    // Version 2 lines have an empty controller field: "0::/a" gives "/a". The paths are copied
    // into strings, so they may outlive the text.
    if (sep != std::string_view::npos) out.emplace_back(line.substr(sep + 2));
  }
  return out;
}

std::optional<uint64_t> cgroup_memory_limit(const SysRoots& roots) {
  std::string cgroup;
  try {
    cgroup = read_file(roots.proc + "/self/cgroup");
  } catch (const IoError&) {
    return std::nullopt;
  }
  // Lines are tried in file order and the first real limit wins. A line whose file is missing or
  // says "max" does not end the search.
  for (const CgroupEntry& e : cgroup_entries(cgroup)) {
    const std::string path(e.path);
    std::string file;
    // An empty controller list marks version 2, with one shared tree; version 1 keeps memory in a
    // tree of its own and names the file differently.
    if (e.controllers.empty()) {
      file = roots.sys + "/fs/cgroup" + path + "/memory.max";
    } else {
      if (!has_controller(e.controllers, "memory")) continue;
      file = roots.sys + "/fs/cgroup/memory" + path + "/memory.limit_in_bytes";
    }
    try {
      if (auto limit = limit_from(read_file(file))) return limit;
    } catch (const IoError&) {
      // hybrid hierarchies list an empty "0::/" whose memory files do not exist
    }
  }
  return std::nullopt;
}

std::string_view trim_space(std::string_view s) {
  // Unlike std::isspace, this does not depend on the locale and is defined for negative char
  // values.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of blanks make no empty items: " a  b " gives "a" and "b". The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> split_space(std::string_view text) {
  std::vector<std::string_view> out;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // The word is empty only when the text ends in blanks.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Takes one line off the front of text, so callers loop until it returns false. "a", an empty line
// and "b" come out as three lines, but a final line break adds no empty one. A '\r' stays in the
// line.
bool next_line(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  size_t nl = text.find('\n');
  line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return true;
}

}  // namespace vorn::infra
