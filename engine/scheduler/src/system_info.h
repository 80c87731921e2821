// The block of machine facts every master and vassal log starts with: parallelism, system,
// user, identity, cloud, CPUs, cgroup limits, memory, network interfaces, disks and which
// probes were slow. No probe failure escapes: unknown values print as text or leave a line out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "infra/sysinfo.h"
#include "scheduler/cloud.h"
#include "scheduler/parallel.h"

namespace vorn::scheduler {

inline constexpr std::string_view kSystemInfoTarget = "vorn_scheduler::system_info";

struct NetInterface {
  std::string name;
  std::optional<std::array<uint8_t, 6>> mac;
  std::vector<std::string> ips;  // IPv4 and IPv6 texts, no prefix lengths
};

struct DiskInfo {
  std::string device;
  std::string mount_point;
  std::string file_system;  // as read; shown lossily decoded
  uint64_t total_bytes = 0;
};

// Where the facts come from; the defaults read this machine.
struct SystemInfoSources {
  infra::SysRoots roots;
  std::string etc = "/etc";
  std::optional<CloudProbe> cloud = CloudProbe{};  // none: no cloud probe
  // Monotonic time of the section timer.
  std::function<std::chrono::nanoseconds()> clock;
  std::function<std::optional<std::string>(const char*)> getenv;
  std::function<std::string()> hostname;
  std::function<std::vector<NetInterface>()> interfaces;
  std::function<std::vector<DiskInfo>()> disks;
  // Machine identity lines (boot id, container id, pod uid); empty values are left out.
  std::function<std::array<std::string, 3>()> identity;
};

// The sources of this machine: the real files, clock, environment, host name, interfaces,
// disks and identity.
SystemInfoSources machine_system_info_sources();

// Interfaces in the order getifaddrs yields them (MAC from AF_PACKET).
std::vector<NetInterface> list_interfaces();
// <proc>/self/mounts entries whose file system reports a size above zero.
std::vector<DiskInfo> list_disks(const infra::SysRoots& roots = {});
// The interface that carries the default route in a /proc/net/route text, if any.
std::optional<std::string> default_route_interface(std::string_view route_text);
// The "CPU features" words of a /proc/cpuinfo text, joined by blanks.
std::string cpu_features(std::string_view cpuinfo);

// The whole block, without emitting it.
std::string system_info_block(const ParallelConfig& config, const SystemInfoSources& sources);
// Writes the block as one info event of target "vorn_scheduler::system_info".
void log_system_info(const ParallelConfig& config);

}  // namespace vorn::scheduler
