/*
 * Describes the machine as one indented text block for the log. system_info_block collects the
 * facts in a fixed order, partly from files below the given roots and partly through the functions
 * in SystemInfoSources, which machine_system_info_sources binds to the real machine. The small
 * parsers work on text already read, so they need no file access of their own. A file that cannot
 * be read does not stop the block: its value becomes "unknown", "?" or zero, or its line is left
 * out. Sections that may be slow run through SectionTimer, and the slow ones are named at the end.
 */
#include "scheduler/system_info.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/error.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/utf8.h"
#include "infra/cpus.h"
#include "tracer/machine_id.h"

namespace vorn::scheduler {

namespace {

// Only IoError means "no value" here; other exceptions still reach the caller.
std::optional<std::string> try_read(const std::string& path) {
  try {
    return read_file(path);
  } catch (const IoError&) {
    return std::nullopt;
  }
}

// Value of `key` in an os-release text, unquoted.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  for (std::string_view line; infra::next_line(text, line);) {
    line = infra::trim_space(line);
    // The key must be followed directly by '=', so looking up VERSION does not stop at
    // VERSION_ID="22.04". The size check keeps the index within the line.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view v = line.substr(key.size() + 1);
    // Only a matching pair of quotes is removed, and the length check keeps a lone quote from
    // being taken for a pair.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

// The value after the ':' of the first cpuinfo line whose key is `key`.
std::optional<std::string> cpuinfo_value(std::string_view text, std::string_view key) {
  for (std::string_view line; infra::next_line(text, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The kernel pads keys with tabs before the colon, so the key is trimmed before the exact
    // comparison: "model name\t: X" gives "X".
    if (infra::trim_space(line.substr(0, colon)) == key) return std::string(infra::trim_space(line.substr(colon + 1)));
  }
  return std::nullopt;
}

// Counts logical CPUs, as the kernel writes one "processor" line for each.
size_t cpuinfo_count(std::string_view text) {
  size_t n = 0;
  for (std::string_view line; infra::next_line(text, line);) {
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && infra::trim_space(line.substr(0, colon)) == "processor") ++n;
  }
  return n;
}

// The result stays in the file's unit: "MemTotal:  16384 kB" gives 16384. Callers multiply by 1024
// for bytes or divide by 1024 for MB.
std::optional<uint64_t> meminfo_kb(std::string_view text, std::string_view key) {
  for (std::string_view line; infra::next_line(text, line);) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view v = infra::trim_space(line.substr(key.size() + 1));
    if (v.ends_with("kB")) v = infra::trim_space(v.substr(0, v.size() - 2));
    return infra::parse_cgroup_u64(v);
  }
  return std::nullopt;
}

// The own version 2 cgroup folder, when there is one.
std::optional<std::string> cgroup_v2_dir(const infra::SysRoots& roots) {
  auto text = try_read(roots.proc + "/self/cgroup");
  if (!text) return std::nullopt;
  // The version 2 hierarchy is the entry with an empty controller list: "0::/user.slice" leads to
  // /fs/cgroup/user.slice below the sys root. Version 1 entries name their controllers and are
  // passed over.
  for (const auto& e : infra::cgroup_entries(*text))
    if (e.controllers.empty()) return roots.sys + "/fs/cgroup" + std::string(e.path);
  return std::nullopt;
}

std::optional<uint64_t> read_u64(const std::string& path) {
  auto t = try_read(path);
  return t ? infra::parse_cgroup_u64(*t) : std::nullopt;
}

// Measures named sections and remembers the slow ones. It keeps a reference to the clock and views
// of the names, so both must outlive it; the callers pass string literals.
class SectionTimer {
 public:
  explicit SectionTimer(const std::function<std::chrono::nanoseconds()>& clock) : clock_(clock) {}
  template <class F>
  void time(std::string_view name, F&& f) {
    const auto t0 = clock_();
    f();
    const auto took = clock_() - t0;
    // Sections under 100 ms are not recorded, so an ordinary run adds no line. One that took 1300
    // ms appears as name=1.3s.
    if (took >= std::chrono::milliseconds(100)) slow_.emplace_back(name, took);
  }
  std::string line() const {
    std::string out;
    for (const auto& [name, took] : slow_) {
      if (!out.empty()) out += ", ";
      out += fmt::format("{}={:.1f}s", name, std::chrono::duration<double>(took).count());
    }
    return out;
  }

 private:
  const std::function<std::chrono::nanoseconds()>& clock_;
  std::vector<std::pair<std::string_view, std::chrono::nanoseconds>> slow_;
};

// A filter only: the output follows the order of the cpuinfo line, not of this table.
constexpr std::string_view kFlags[] = {"avx",  "aes",    "fma",    "cqm",    "tsx",    "smx",     "avx2",     "bmi1",    "bmi2",
                                       "sse4_2", "sha_ni", "popcnt", "rdrand", "rdseed", "avx512f", "avx512bw", "avx512vl"};

// Compared with the whole type name. These are kernel views, memory-backed mounts, layers and
// packed images, whose sizes say nothing about a disk.
constexpr std::string_view kSkippedFs[] = {"proc", "tmpfs", "sysfs", "overlay", "cgroup2", "devtmpfs", "squashfs"};

}  // namespace

// Uses the first "flags" line and stops there, since each CPU has its own such line. "flags : fpu
// aes avx2" gives "aes avx2", because fpu is not in the table.
std::string cpu_features(std::string_view cpuinfo) {
  for (std::string_view line; infra::next_line(cpuinfo, line);) {
    if (!line.starts_with("flags") || line.size() < 5) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view rest = line.substr(colon + 1);
    rest = rest.substr(0, rest.find(':'));
    std::string out;
    for (std::string_view w : infra::split_space(rest)) {
      if (std::find(std::begin(kFlags), std::end(kFlags), w) == std::end(kFlags)) continue;
      if (!out.empty()) out += ' ';
      out += w;
    }
    return out;
  }
  return {};
}

std::optional<std::string> default_route_interface(std::string_view text) {
  std::string_view line;
  if (!infra::next_line(text, line)) return std::nullopt;  // the header
  while (infra::next_line(text, line)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto w = infra::split_space(line);
    // The second column is the destination in hexadecimal, and all zeros marks the default route.
    // With several default routes the first one listed wins.
    if (w.size() >= 2 && w[1] == "00000000") return std::string(w[0]);
  }
  return std::nullopt;
}

// getifaddrs gives a separate entry for each address, so entries are merged by name. An interface
// with a hardware, an IPv4 and an IPv6 address arrives as three entries and leaves as one with two
// ips. A failed call gives an empty list.
std::vector<NetInterface> list_interfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& n) { return n.name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back({a->ifa_name, std::nullopt, {}});
      it = out.end() - 1;
    }
    // The address may be null. The check comes after the interface was added, so one without
    // addresses is still listed.
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    switch (a->ifa_addr->sa_family) {
      case AF_INET:
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
        it->ips.emplace_back(buf);
        break;
      case AF_INET6:
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
        it->ips.emplace_back(buf);
        break;
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
        // mac holds exactly six bytes; hardware addresses of other lengths are left out rather
        // than cut short.
        if (ll->sll_halen == 6) {
          std::array<uint8_t, 6> mac;
          std::copy(ll->sll_addr, ll->sll_addr + 6, mac.begin());
          it->mac = mac;
        }
        break;
      }
      default: break;
    }
  }
  // Names and addresses were copied above, so nothing in the result points into the freed list.
  freeifaddrs(list);
  return out;
}

std::vector<DiskInfo> list_disks(const infra::SysRoots& roots) {
  std::vector<DiskInfo> out;
  auto text = try_read(roots.proc + "/self/mounts");
  if (!text) return out;
  std::string_view rest = *text;
  for (std::string_view line; infra::next_line(rest, line);) {
    const auto w = infra::split_space(line);
    if (w.size() < 3) continue;
    const std::string mount(w[1]);
    struct statvfs st {};
    if (statvfs(mount.c_str(), &st) != 0) continue;
    // f_blocks counts units of f_frsize, not f_bsize. It is widened first so that the product is
    // computed in 64 bits: 262144 blocks of 4096 bytes make 1 GiB.
    const uint64_t total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    // Pseudo file systems report no blocks and drop out here, whatever their type is called.
    if (total == 0) continue;
    out.push_back({std::string(w[0]), mount, std::string(w[2]), total});
  }
  return out;
}

std::string system_info_block(const ParallelConfig& config, const SystemInfoSources& s) {
  const infra::SysRoots& roots = s.roots;
  std::string b = "=== Session System Info ===";
  // The line break goes in front of each line, so the block ends without one.
  auto line = [&b](const std::string& text) {
    b += "\n  ";
    b += text;
  };
  SectionTimer timer(s.clock);
  line(fmt::format("workers_per_node={}, num_cores={}, total_nodes={}, total_workers={}", config.workers_per_node,
                   config.num_cores, config.node_count, config.workers_per_node * config.node_count));

  timer.time("os_info", [&] {
    const auto release = try_read(s.etc + "/os-release");
    auto os = [&](std::string_view key) {
      // An absent key, an empty value and an unreadable file all end up as "unknown".
      auto v = release ? os_release_value(*release, key) : std::nullopt;
      return v && !v->empty() ? *v : std::string("unknown");
    };
    utsname u{};
    const bool have_uname = uname(&u) == 0;
    std::string host = s.hostname();
    line(fmt::format("System: {} {} kernel={} arch={} host={}", os("NAME"), os("VERSION_ID"),
                     have_uname ? u.release : "unknown", have_uname ? u.machine : "unknown",
                     host.empty() ? "unknown" : host));
  });

  std::string user = "unknown";
  // USER is preferred, and LOGNAME is asked only when USER has no value.
  for (const char* name : {"USER", "LOGNAME"}) {
    if (auto v = s.getenv(name)) {
      user = *v;
      break;
    }
  }
  line(fmt::format("User: {}", user));
  for (const char* name : {"VIRTUAL_ENV", "CONDA_DEFAULT_ENV", "DOCKER_HOST"})
    if (auto v = s.getenv(name)) line(fmt::format("Env: {}={}", name, *v));
  // The positions matter: boot, container, pod, as filled in by the identity source.
  const auto ids = s.identity();
  if (!ids[0].empty()) line(fmt::format("Boot ID: {}", ids[0]));
  if (!ids[1].empty()) line(fmt::format("Container ID: {}", ids[1]));
  if (!ids[2].empty()) line(fmt::format("Pod UID: {}", ids[2]));

  // Without a cloud source there is no probing. A probe that throws costs one explanatory line,
  // and the rest of the block is still built.
  timer.time("cloud_metadata", [&] {
    if (!s.cloud) return;
    try {
      if (auto vm = detect_cloud(*s.cloud)) line(fmt::format("Cloud: {}", vm->to_string()));
    } catch (const vorn::Error& e) {
      line(fmt::format("Cloud metadata unavailable: {:#}", e));
    } catch (const std::exception& e) {
      line(fmt::format("Cloud metadata unavailable: {}", e.what()));
    }
  });

  std::optional<std::string> cpuinfo;
  uint32_t physical = 0;
  std::optional<std::string> meminfo;
  // Both texts are read once and kept outside the lambda, because the CPU, feature and memory
  // lines below all parse them.
  timer.time("sysinfo_init", [&] {
    cpuinfo = try_read(roots.proc + "/cpuinfo");
    physical = infra::physical_cores(roots);
    meminfo = try_read(roots.proc + "/meminfo");
  });
  {
    // An unreadable cpuinfo becomes empty text, which gives zero logical cores and an "unknown"
    // brand.
    const std::string_view ci = cpuinfo ? std::string_view(*cpuinfo) : std::string_view();
    const size_t logical = cpuinfo_count(ci);
    const std::string brand = logical == 0 ? "unknown" : cpuinfo_value(ci, "model name").value_or("unknown");
    uint64_t mhz = 0;
    // strtod gives 0 for text that is not a number, and the max keeps a negative value away from
    // the unsigned cast. "2400.123" becomes 2400.
    if (logical > 0)
      if (auto f = cpuinfo_value(ci, "cpu MHz")) mhz = static_cast<uint64_t>(std::max(0.0, std::strtod(f->c_str(), nullptr)));
    // Inferred from the counts: 8 physical and 16 logical cores give ON, 8 and 8 give OFF. Without
    // a physical count nothing can be concluded.
    const std::string ht = physical == 0 ? "unknown" : (logical > physical ? "ON" : "OFF");
    line(fmt::format("CPU: {} | physical_cores={}, logical_cores={}, freq={} MHz, hyperthreading={}", brand,
                     physical == 0 ? std::string("unknown") : std::to_string(physical), logical, mhz, ht));
  }

  timer.time("cpu_cache", [&] {
    std::string caches;
    for (int i = 0; i < 4; ++i) {
      const std::string dir = fmt::format("{}/devices/system/cpu/cpu0/cache/index{}", roots.sys, i);
      auto size = try_read(dir + "/size");
      auto level = try_read(dir + "/level");
      auto type = try_read(dir + "/type");
      // An index is shown only when all three files were read, so a CPU with fewer cache entries
      // just gives a shorter list, such as L1(Data)=32K.
      if (!size || !level || !type) continue;
      if (!caches.empty()) caches += ", ";
      caches += fmt::format("L{}({})={}", infra::trim_space(*level), infra::trim_space(*type), infra::trim_space(*size));
    }
    if (!caches.empty()) line(fmt::format("CPU cache: {}", caches));
  });

  timer.time("cpu_features", [&] {
    if (!cpuinfo) return;
    const std::string f = cpu_features(*cpuinfo);
    if (!f.empty()) line(fmt::format("CPU features: {}", f));
  });

  // The quota is CPU time per period: "200000 100000" prints as 2.0 cores. Without a parsed quota
  // there is no line.
  if (auto max = try_read(roots.sys + "/fs/cgroup/cpu.max")) {
    if (auto q = infra::parse_cpu_max(*max))
      line(fmt::format("cgroup CPU limit: {:.1f} cores (quota={}, period={})",
                       static_cast<double>(q->quota) / static_cast<double>(q->period), q->quota, q->period));
  }

  const std::string_view mi = meminfo ? std::string_view(*meminfo) : std::string_view();
  if (auto limit = infra::cgroup_memory_limit(roots)) {
    const auto dir = cgroup_v2_dir(roots);
    const uint64_t current = dir ? read_u64(*dir + "/memory.current").value_or(0) : 0;
    // Starts as the cgroup's whole usage and is replaced by the "anon" figure when memory.stat has
    // one, which leaves out the page cache. The blank in the "anon " prefix keeps keys such as
    // anon_thp from matching.
    uint64_t rss = current;
    if (dir)
      if (auto stat = try_read(*dir + "/memory.stat"))
        for (std::string_view rest = *stat, l; infra::next_line(rest, l);)
          if (l.starts_with("anon ")) rss = infra::parse_cgroup_u64(l.substr(5)).value_or(rss);
    // meminfo counts in kB and the cgroup files in bytes, so this is converted before the two are
    // compared below.
    uint64_t free_swap = meminfo_kb(mi, "SwapFree").value_or(0) * 1024;
    if (dir) {
      auto swap_max = read_u64(*dir + "/memory.swap.max");
      auto swap_cur = read_u64(*dir + "/memory.swap.current");
      // Free swap is the smaller of what the machine has left and what the cgroup still allows.
      // With 4096 MB free, a limit of 1024 MB and 256 MB in use, 768 MB remain. Usage above the
      // limit gives 0 instead of wrapping around.
      if (swap_max && swap_cur) free_swap = std::min(free_swap, *swap_max > *swap_cur ? *swap_max - *swap_cur : 0);
    }
    constexpr uint64_t kMb = 1048576;
    line(fmt::format("cgroup memory: total={} MB, free={} MB, rss={} MB, free_swap={} MB", *limit / kMb,
                     (*limit > current ? *limit - current : 0) / kMb, rss / kMb, free_swap / kMb));
  }
  line(fmt::format("Memory: total={} MB, swap={} MB", meminfo_kb(mi, "MemTotal").value_or(0) / 1024,
                   meminfo_kb(mi, "SwapTotal").value_or(0) / 1024));

  std::optional<std::string> default_if;
  if (auto route = try_read(roots.proc + "/net/route")) default_if = default_route_interface(*route);
  timer.time("network", [&] {
    std::vector<NetInterface> list = s.interfaces();
    // Loopback and the virtual links of containers and virtual machines are dropped.
    std::erase_if(list, [](const NetInterface& n) {
      return n.name == "lo" || n.name.starts_with("veth") || n.name.starts_with("virbr");
    });
    // Moves the default route's interface to the front while the others keep their order.
    if (default_if)
      std::stable_partition(list.begin(), list.end(), [&](const NetInterface& n) { return n.name == *default_if; });
    for (const NetInterface& n : list) {
      if (n.ips.empty()) continue;
      std::string mac = "00:00:00:00:00:00";
      // The format applies to each joined byte, so every one has two digits, as in 0a:1b.
      if (n.mac) mac = fmt::format("{:02x}", fmt::join(*n.mac, ":"));
      const std::string dir = fmt::format("{}/class/net/{}", roots.sys, n.name);
      auto mtu = try_read(dir + "/mtu");
      // Reading the speed can fail for an interface that is down or virtual; it then shows as "?".
      auto speed = try_read(dir + "/speed");
      line(fmt::format("Net: {} mac={} mtu={} speed={} ips=[{}]{}", n.name, mac,
                       mtu ? std::string(infra::trim_space(*mtu)) : "?",
                       speed ? fmt::format("{} Mbps", infra::trim_space(*speed)) : "?", fmt::join(n.ips, ", "),
                       default_if && n.name == *default_if ? " [default]" : ""));
    }
  });

  timer.time("disks", [&] {
    for (const DiskInfo& d : s.disks()) {
      if (std::find(std::begin(kSkippedFs), std::end(kSkippedFs), d.file_system) != std::end(kSkippedFs)) continue;
      // Loop devices are files mounted as disks, so their space is already part of another disk.
      if (d.device.starts_with("/dev/loop")) continue;
      line(fmt::format("Disk: {} on {} ({}) total={} GB", d.device, d.mount_point, utf8_lossy(d.file_system),
                       d.total_bytes / 1073741824));
    }
  });

  // Has to follow all the timed sections, since the timer only knows those that have finished.
  if (const std::string slow = timer.line(); !slow.empty()) line(fmt::format("Slow sections: {}", slow));
  return b;
}

SystemInfoSources machine_system_info_sources() {
  SystemInfoSources s;
  // A steady clock, so that setting the system time cannot distort a section's duration.
  s.clock = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
  s.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // A value that is not valid UTF-8 is treated as unset, which keeps such bytes out of the log
    // text.
    if (v == nullptr || !utf8_valid(std::string_view(v))) return std::nullopt;
    return std::string(v);
  };
  s.hostname = [] {
    char name[256] = {};
    // One byte less than the zeroed buffer is offered, so the name stays terminated even if it was
    // cut.
    if (gethostname(name, sizeof name - 1) != 0) return std::string();
    return utf8_lossy(std::string_view(name));
  };
  s.interfaces = list_interfaces;
  // Wrapped in a lambda because the default argument of list_disks is not part of its function
  // type.
  s.disks = [] { return list_disks(); };
  s.identity = [] {
    return std::array<std::string, 3>{tracer::machine_id::boot_id(), tracer::machine_id::container_id(),
                                      tracer::machine_id::pod_uid()};
  };
  return s;
}

void log_system_info(const ParallelConfig& config) {
  log::info(kSystemInfoTarget, "{}", system_info_block(config, machine_system_info_sources()));
}

}  // namespace vorn::scheduler
