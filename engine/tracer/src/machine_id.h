// Where the process runs: the kernel boot id, the container id and the Kubernetes pod uid,
// read once per process (empty when not found).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "infra/sysinfo.h"

namespace vorn::tracer::machine_id {

// The process-wide identity, computed on the first call of any of the three.
const std::string& boot_id();
const std::string& container_id();
const std::string& pod_uid();

// "<proc>/sys/kernel/random/boot_id" without surrounding white space; empty when unreadable.
std::string read_boot_id(const infra::SysRoots& roots = {});

struct ContainerAndPod {
  std::string container_id;
  std::string pod_uid;
  bool complete() const { return !container_id.empty() && !pod_uid.empty(); }
};

// From <proc>/self/cgroup, then <proc>/self/mountinfo, then the host name.
ContainerAndPod read_container_and_pod(const infra::SysRoots& roots = {});

// The search itself: the cgroup text, then (only while a value is missing) the mount table,
// then (only while the container id is missing) the host name. The first value found wins.
ContainerAndPod find_container_and_pod(std::string_view cgroup, const std::function<std::string()>& mountinfo,
                                       const std::function<std::string()>& hostname);

// The single steps, adding only values still missing.
void scan_cgroup(std::string_view text, ContainerAndPod& out);
void scan_mountinfo(std::string_view text, ContainerAndPod& out);

}  // namespace vorn::tracer::machine_id
